#pragma once

// Reading log texts in tests: their lines, and a fixed instant to stamp
// records with.

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

// Lines of a log text, each with its line feed.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// 2026-12-14 16:05:39 UTC: 17:05:39 in a zone one hour east of UTC.
inline std::chrono::system_clock::time_point FixedTime() {
  using namespace std::chrono;
  return sys_days{year{2026} / December / 14} + hours{16} + minutes{5} + seconds{39};
}

}  // namespace testsupport
