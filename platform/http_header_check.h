// The request headers an HTTP client may send: a name or value that would break the request's
// header block (a line break anywhere, a colon or white space in the name, a NUL) is refused
// before anything is sent, by both backends alike.
#pragma once

#include <string_view>

namespace qvn {

inline bool ValidRequestHeader(std::string_view name, std::string_view value) {
  using namespace std::string_view_literals;
  return !name.empty() && name.find_first_of(":\r\n \t\0"sv) == std::string_view::npos &&
         value.find_first_of("\r\n\0"sv) == std::string_view::npos;
}

}  // namespace qvn
