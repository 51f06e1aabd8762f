/*
 * Builds a complete time-stamped line first and takes the lock only for the write, so that lines
 * from several threads do not mix on standard error.
 */
#include "netflowlib/plain_log.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/localtime.h"

namespace netflow {

void PlainLog(std::string_view text) {
  static std::mutex mu;
  const auto now = platform::LocalTime(std::chrono::system_clock::now());
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", now.year, now.month, now.day,
                                 now.hour, now.minute, now.second);
  line += text;
  // The empty test comes first, since back() needs a character.
  if (text.empty() || text.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace netflow
