// The error value every fallible operation returns: a message, optionally the
// error it wraps (kept reachable so callers can test the cause), and the
// system error number where the failure came from the operating system.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace base {

class Error {
 public:
  explicit Error(std::string message, int sysErrno = 0)
      : message_(std::move(message)), errno_(sysErrno) {}

  // An error whose message is `message` and whose cause is `cause`; the
  // caller has already put the cause's text into `message` where it belongs.
  static Error Wrap(std::string message, Error cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& Message() const { return message_; }
  // The system error number carried by this error itself (0 when none).
  int Errno() const { return errno_; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps carries `sysErrno`.
  bool Is(int sysErrno) const;

 private:
  std::string message_;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

// Result of an operation that gives a value or an error: a std::expected
// that the compiler will not let a caller drop unread. A result that is
// deliberately left unread is cast to void with a comment saying why.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

// An error with a formatted message that wraps nothing.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// An error that wraps `cause` with the message "CONTEXT: <cause's message>".
inline Error Wrap(const Error& cause, std::string_view context) {
  return Error::Wrap(fmt::format("{}: {}", context, cause.Message()), cause);
}

// An error with a formatted message that wraps `cause`. The format arguments
// usually include the cause itself, which prints as its message.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

// The error of a failed system call on a path: "OP PATH: strerror(errno)",
// carrying the error number.
Error PathError(std::string_view op, std::string_view path, int sysErrno);

// The error of a failed system call: strerror(errno), carrying the number.
Error SysError(int sysErrno);

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
