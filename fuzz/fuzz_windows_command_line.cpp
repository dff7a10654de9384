// The Windows command line round trips: any argument list, quoted by BuildWindowsCommandLine and
// split again by the Microsoft C runtime's rules (SplitWindowsCommandLine), comes back unchanged;
// any command line, split, quoted again and split again, gives the same arguments; and an
// argument that needs no quotes is left as it is.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/windows_command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A Windows command line is a NUL-terminated string: no argument can hold a NUL.
  std::string raw(reinterpret_cast<const char*>(data), size);
  std::erase(raw, '\0');
  const std::vector<std::string> split = qvn::SplitWindowsCommandLine(raw);
  qvn::fuzzing::Require(qvn::SplitWindowsCommandLine(qvn::BuildWindowsCommandLine(split)) == split,
                        "a split command line, quoted again, splits differently");

  FuzzedDataProvider input(data, size);
  std::vector<std::string> arguments;
  while (input.remaining_bytes() > 0 && arguments.size() < 64) {
    std::string argument = input.ConsumeRandomLengthString(256);
    std::erase(argument, '\0');
    // The program name comes first; no quote can be written in it (no file name holds one).
    if (arguments.empty()) std::erase(argument, '"');
    arguments.push_back(std::move(argument));
  }
  if (arguments.empty()) return 0;

  const std::string line = qvn::BuildWindowsCommandLine(arguments);
  qvn::fuzzing::Require(qvn::SplitWindowsCommandLine(line) == arguments,
                        "the command line does not split back into its arguments");
  for (std::size_t k = 1; k < arguments.size(); ++k) {
    const std::string& argument = arguments[k];
    const bool plain =
        !argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos;
    if (plain) {
      qvn::fuzzing::Require(qvn::QuoteWindowsArgument(argument) == argument,
                            "a plain argument was quoted");
    }
  }
  return 0;
}
