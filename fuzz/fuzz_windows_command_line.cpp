// The Windows command line round trip: any argument list, quoted by BuildWindowsCommandLine and
// split again by the Microsoft C runtime's rules (SplitWindowsCommandLine), comes back unchanged;
// and an argument that needs no quotes is left as it is.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/windows_command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<std::string> arguments;
  while (input.remaining_bytes() > 0 && arguments.size() < 64) {
    std::string argument = input.ConsumeRandomLengthString(256);
    // A Windows command line is a NUL-terminated string: no argument can hold a NUL.
    std::erase(argument, '\0');
    arguments.push_back(std::move(argument));
  }

  const std::string line = qvn::BuildWindowsCommandLine(arguments);
  qvn::fuzzing::Require(qvn::SplitWindowsCommandLine(line) == arguments,
                        "the command line does not split back into its arguments");
  for (const std::string& argument : arguments) {
    const bool plain =
        !argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos;
    if (plain) {
      qvn::fuzzing::Require(qvn::QuoteWindowsArgument(argument) == argument,
                            "a plain argument was quoted");
    }
  }
  return 0;
}
