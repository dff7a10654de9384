// The acceptance test of a range answer's Content-Range header against an independent
// formatting of the one text it may accept: HonoursRange(header, a, b, n) holds exactly when the
// header equals "bytes %lld-%lld/%lld" written by snprintf.
#include <fuzzer/FuzzedDataProvider.h>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "update/content_range.h"

namespace {

std::string Formatted(std::int64_t first, std::int64_t last, std::int64_t length) {
  char text[96];
  int n = std::snprintf(text, sizeof text, "bytes %" PRId64 "-%" PRId64 "/%" PRId64, first, last,
                        length);
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto first = input.ConsumeIntegral<std::int64_t>();
  const auto last = input.ConsumeIntegral<std::int64_t>();
  const auto length = input.ConsumeIntegral<std::int64_t>();
  const std::string exact = Formatted(first, last, length);

  std::optional<std::string> header;
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:  // absent
      break;
    case 1:  // the exact text
      header = exact;
      break;
    case 2: {  // the exact text with one byte changed, dropped or added
      header = exact;
      const std::size_t at = input.ConsumeIntegralInRange<std::size_t>(0, header->size());
      const char byte = input.ConsumeIntegral<char>();
      switch (input.ConsumeIntegralInRange(0, 2)) {
        case 0:
          if (at < header->size()) (*header)[at] = byte;
          break;
        case 1:
          if (at < header->size()) header->erase(at, 1);
          break;
        default:
          header->insert(at, 1, byte);
      }
      break;
    }
    default:  // anything at all
      header = input.ConsumeRemainingBytesAsString();
  }

  std::optional<std::string_view> view;
  if (header) view = *header;
  const bool accepted = qvn::update::HonoursRange(view, first, last, length);
  qvn::fuzzing::Require(accepted == (header && *header == exact),
                        "Content-Range accepted unless it is exactly the asked range");
  return 0;
}
