/*
 * Finds elements by searching XML for their tags as plain text, and converts element text to and
 * from its escaped form. XmlElements returns views into the caller's buffer, which must outlive
 * them; each view can be searched again for child elements. XmlText passes the first match through
 * XmlUnescape and returns an owned string. Malformed input raises no error: a search stops at an
 * unfinished element and keeps what it found before.
 */
#include "cmd/qvn-release/s3_xml.h"

#include <charconv>
#include <cstdint>

namespace qvn::release_tool {
namespace {

// Does no range check: DecodeEntity has already refused zero, surrogates and values above
// 0x10FFFF. For 0xE9 the two-byte branch gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void AppendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The decoded character reference `entity` (between '&' and ';'), or false.
bool DecodeEntity(std::string_view entity, std::string& out) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [name, c] : kNamed) {
    if (entity == name) {
      out += c;
      return true;
    }
  }
  if (entity.size() < 2 || entity[0] != '#') return false;
  const bool hex = entity[1] == 'x' || entity[1] == 'X';
  const std::string_view digits = entity.substr(hex ? 2 : 1);
  std::uint32_t code = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
  // from_chars stops at the first non-digit, so the end check is what refuses "65z"; a value too
  // big for 32 bits comes back as an error.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || code == 0 ||
      code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return false;
  }
  AppendUtf8(out, code);
  return true;
}

}  // namespace

std::vector<std::string_view> XmlElements(std::string_view xml, std::string_view name) {
  std::vector<std::string_view> found;
  const std::string open = "<" + std::string(name);
  // The '>' keeps "</UploadId>" from closing an "Upload"; the opening pattern leaves it out
  // because attributes may follow the name.
  const std::string close = "</" + std::string(name) + ">";
  std::size_t at = 0;
  while ((at = xml.find(open, at)) != xml.npos) {
    const std::size_t after = at + open.size();
    if (after >= xml.size()) break;
    const char next = xml[after];
    if (next != '>' && next != ' ' && next != '/' && next != '\t' && next != '\r' && next != '\n') {
      at = after;  // a longer name that starts with this one
      continue;
    }
    const std::size_t tag_end = xml.find('>', after);
    if (tag_end == xml.npos) break;
    if (xml[tag_end - 1] == '/') {
      found.emplace_back();
      at = tag_end + 1;
      continue;
    }
    const std::size_t end = xml.find(close, tag_end + 1);
    if (end == xml.npos) break;
    found.push_back(xml.substr(tag_end + 1, end - tag_end - 1));
    at = end + close.size();
  }
  return found;
}

std::optional<std::string> XmlText(std::string_view xml, std::string_view name) {
  auto elements = XmlElements(xml, name);
  if (elements.empty()) return std::nullopt;
  return XmlUnescape(elements.front());
}

std::string XmlUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t amp = text.find('&', at);
    if (amp == text.npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, amp - at));
    const std::size_t semi = text.find(';', amp);
    // "&#x10FFFF;" and "&#1114111;" put the semicolon 9 past the ampersand, so the limit of 10
    // admits the highest code point in either base.
    if (semi == text.npos || semi - amp > 10 ||
        !DecodeEntity(text.substr(amp + 1, semi - amp - 1), out)) {
      out += '&';
      // Only the ampersand is consumed, so what follows is scanned again: "&x&lt;" becomes "&x<".
      at = amp + 1;
      continue;
    }
    at = semi + 1;
  }
  return out;
}

// Quotes pass through unchanged, so the result suits element text, not quoted attribute values.
std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace qvn::release_tool
