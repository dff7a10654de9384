// POSIX backend: errno to Error.
#include "platform/posix_error.h"

#include <cstring>
#include <string>

namespace qvn {

Error PosixError(std::string_view context, int code) {
  std::string message(context);
  message += ": ";
  message += std::strerror(code);
  return Error(std::move(message));
}

}  // namespace qvn
