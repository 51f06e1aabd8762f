#pragma once

// The process-wide plain logger on standard error, for what is said before
// or outside the log: each line prefixed with the local
// "YYYY/MM/DD hh:mm:ss ", a line feed added when missing.

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace netflow {

void PlainLog(std::string_view text);
template <typename... Args>
void PlainLogf(fmt::format_string<Args...> format, Args&&... args) {
  PlainLog(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace netflow
