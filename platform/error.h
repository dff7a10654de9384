// Errors as values: a message text and a kind. No exception crosses an API of this project.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace qvn {

enum class ErrorKind {
  kFailed,            // any failure with its own text
  kCancelled,         // a cancellation signal was cancelled
  kDeadlineExceeded,  // a cancellation signal reached its deadline
  kNotFound,          // the system found no entry at a path (or no folder on the way to it)
  kAlreadyExists,     // the system refused to create or rename onto an entry that is there
  kNoSpace,           // the disk (or the user's quota on it) is full
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kFailed)
      : message_(std::move(message)), kind_(kind) {}

  // One error made of two, the first one's text first (a copy error, then a close error).
  static Error Join(const Error& first, const Error& second) {
    return Error(first.message_ + "; " + second.message_, first.kind_);
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }

 private:
  std::string message_;
  ErrorKind kind_;
};

template <typename T>
using Result = std::expected<T, Error>;

// The result of an operation that gives nothing back but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace qvn
