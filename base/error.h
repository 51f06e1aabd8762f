#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

namespace talvex {

// An error value as operations hand it to their callers: either none, or a
// message. Formats as its message (the "%v" and "%+v" of an error); no error
// formats as "<nil>".
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  bool set_ = false;
};

}  // namespace talvex

template <>
struct fmt::formatter<talvex::Error> : fmt::formatter<fmt::string_view> {
  template <typename Ctx>
  auto format(const talvex::Error& e, Ctx& ctx) const {
    return fmt::formatter<fmt::string_view>::format(
        e ? fmt::string_view(e.message()) : fmt::string_view("<nil>"), ctx);
  }
};
