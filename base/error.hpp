#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace base {

// The single error value every operation returns. `message()` is the whole
// text the user sees after "Error: "; a wrapped error keeps its cause.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  // The error this one wraps, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // The status the process ends with when this error ends it: 1 unless set
  // (a failed job passes its own exit code on). A wrapping error starts at 1
  // again.
  int exitStatus() const { return exitStatus_; }
  Error& setExitStatus(int status) {
    exitStatus_ = status;
    return *this;
  }

 private:
  friend Error wrapError(std::string_view context, Error cause);
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int exitStatus_ = 1;
};

// "context: cause", keeping `cause` reachable through cause().
Error wrapError(std::string_view context, Error cause);

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace base
