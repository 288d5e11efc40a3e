// Errors as values: a lower-case phrase without a final full stop, and a
// value-or-error pair. Nothing in this project throws across a directory.
#pragma once

#include <string>
#include <string_view>

namespace quav {

struct [[nodiscard]] Error {
  std::string message;   // empty: no error
  int system_errno = 0;  // the errno of a failed system call; 0 when none
  explicit operator bool() const { return !message.empty(); }
};

template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error error{};
};

// Returns an error whose message is `context`, ": " and the inner message,
// with the inner error's errno.
inline Error wrap(std::string_view context, const Error& inner) {
  return Error{std::string(context) + ": " + inner.message, inner.system_errno};
}

}  // namespace quav
