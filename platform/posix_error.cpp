// POSIX backend: errno to Error.
#include "platform/posix_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace qvn {

ErrorKind PosixErrorKind(int code) {
  switch (code) {
    case ENOENT:
      return ErrorKind::kNotFound;
    case EEXIST:
      return ErrorKind::kAlreadyExists;
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::kNoSpace;
    default:
      return ErrorKind::kFailed;
  }
}

Error PosixError(std::string_view context, int code) {
  std::string message(context);
  message += ": ";
  message += std::strerror(code);
  return Error(std::move(message), PosixErrorKind(code));
}

}  // namespace qvn
