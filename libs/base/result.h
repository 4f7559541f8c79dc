#pragma once

#include <expected>
#include <string>
#include <utility>

namespace base {

// What a caller may branch on; most errors are only shown or logged and stay kGeneric.
enum class ErrorKind {
  kGeneric,
  kNotFound,
  kTimeout,
  kIo,
  kInvalidData,
  kPermission,
  kCancelled,
  // Nothing new yet (a capturer's unchanged image, an empty wait): not a failure, try again.
  kWouldBlock,
};

// An error is a value: the system's exact text plus a kind for callers that branch on it.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }

  // "Failed to X: " + inner, keeping the inner kind.
  Error context(std::string_view prefix) const {
    return Error(std::string(prefix) + message_, kind_);
  }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kGeneric;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> make_error(std::string message,
                                         ErrorKind kind = ErrorKind::kGeneric) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

}  // namespace base
