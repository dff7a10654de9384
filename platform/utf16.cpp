#include "platform/utf16.h"

#include <cstddef>
#include <cstdint>

namespace qvn {
namespace {

bool IsHighSurrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// One code point (or lone surrogate) decoded from the front of `text`; length 0 when the bytes
// there are not a well-formed sequence.
struct Decoded {
  std::uint32_t code = 0;
  std::size_t length = 0;
};

Decoded DecodeOne(std::string_view text) {
  auto byte = static_cast<std::uint8_t>(text[0]);
  std::uint32_t code = 0;
  std::size_t length = 0;
  std::uint32_t minimum = 0;
  if (byte < 0x80) {
    return {byte, 1};
  } else if ((byte & 0xE0) == 0xC0) {
    code = byte & 0x1F, length = 2, minimum = 0x80;
  } else if ((byte & 0xF0) == 0xE0) {
    code = byte & 0x0F, length = 3, minimum = 0x800;
  } else if ((byte & 0xF8) == 0xF0) {
    code = byte & 0x07, length = 4, minimum = 0x10000;
  } else {
    return {};
  }
  if (length > text.size()) return {};
  for (std::size_t k = 1; k < length; ++k) {
    auto next = static_cast<std::uint8_t>(text[k]);
    if ((next & 0xC0) != 0x80) return {};
    code = (code << 6) | (next & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF) return {};
  return {code, length};
}

void AppendUtf16(std::u16string& out, std::uint32_t code) {
  if (code >= 0x10000) {
    code -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(code));
  }
}

// Decodes WTF-8. `lenient`: malformed bytes become U+FFFD and split pairs are joined, instead
// of failing.
std::optional<std::u16string> Decode(std::string_view text, bool lenient) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    Decoded decoded = DecodeOne(text.substr(i));
    if (decoded.length == 0) {
      if (!lenient) return std::nullopt;
      out.push_back(u'\xFFFD');
      ++i;
      continue;
    }
    // A high surrogate as the last unit so far came from a 3-byte form. A low one right after
    // it would read back as a pair, which Utf16ToWtf8 writes as one 4-byte form: two 3-byte
    // forms are not the form of any 16-bit sequence.
    if (!lenient && IsLowSurrogate(decoded.code) && !out.empty() && IsHighSurrogate(out.back())) {
      return std::nullopt;
    }
    AppendUtf16(out, decoded.code);
    i += decoded.length;
  }
  return out;
}

}  // namespace

std::string Utf16ToWtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t code = text[i];
    if (IsHighSurrogate(code) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    // An unpaired surrogate falls through to the 3-byte form of its value.
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

std::optional<std::u16string> Wtf8ToUtf16(std::string_view text) { return Decode(text, false); }

std::u16string Wtf8ToUtf16Lenient(std::string_view text) { return *Decode(text, true); }

}  // namespace qvn
