#pragma once

// Small helpers shared by the netflowlib modules: the interval actually used,
// the fault guard of the long-running tasks, the 16-byte address copy of the
// statistics records and gzip compression.

#include <climits>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "netflowlib/settings.h"
#include "netflowlib/types.h"
#include "talvexlogger/TalvexLogger.h"

namespace netflow {

// A periodic timer needs a positive period; a configuration without
// "interval" gives 0, so a non-positive setting means this default.
inline constexpr MachineInt kDefaultIntervalSeconds = 300;

// The interval in seconds that the cache swaps on and that the statistics
// records carry.
inline MachineInt EffectiveInterval(const Settings& s) {
  return s.Interval > 0 ? s.Interval : kDefaultIntervalSeconds;
}

// t + n * unit (n and unit not negative) without overflow: the latest value
// the type holds when the true sum lies beyond it. Turns an interval of any
// size into a time point; one too long to end within the clock's range
// never ends.
inline std::int64_t SaturatingAfter(std::int64_t t, std::int64_t n, std::int64_t unit) {
  constexpr std::int64_t kMax = INT64_MAX;
  if (n == 0 || unit == 0) return t;
  if (n > kMax / unit) return kMax;
  const std::int64_t d = n * unit;
  return t > 0 && d > kMax - t ? kMax : t + d;
}

// The outermost guard of a task body: a fault escaping body is logged at
// panic level with a stack trace, and the guard returns normally.
template <typename Body>
void PanicHandler(talvex::TalvexLogger& logger, Body&& body) {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    (void)logger.HandlePanic(std::current_exception());
  }
}

// Text from a peer made fit for one log line: at most the first maxBytes
// bytes, each control byte (line ends above all, so that the text cannot
// forge records of its own) and the backslash written as an escape (\n,
// \r, \t, \\, \xHH), followed by "... (N more bytes)" when anything is
// left out. moreBytes counts bytes beyond text that were never held.
std::string ShownText(std::string_view text, std::size_t maxBytes, std::uint64_t moreBytes = 0);

// A new byte list with the same bytes in the same order.
std::vector<std::uint8_t> IPToBytes(std::span<const std::uint8_t> ip);

// Appends to w the gzip stream (one member, deflate level 1) of data. The
// header carries no name, no time and the "unknown" system byte, so every
// build produces the same bytes for the same data.
talvex::Error gzipWrite(std::vector<std::uint8_t>& w, std::span<const std::uint8_t> data);

// The same stream written piece by piece: the bytes appended to w equal
// those of gzipWrite with all pieces at once, and the data need never be
// held whole. After a failure nothing more is compressed, Finish returns the
// error and w is back at its length before the writer.
class GzipWriter {
 public:
  explicit GzipWriter(std::vector<std::uint8_t>& w);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void Write(std::span<const std::uint8_t> data);
  // Writes what is left and the trailer.
  talvex::Error Finish();

 private:
  struct Stream;
  bool run(int flush);

  std::vector<std::uint8_t>& w_;
  std::size_t start_;
  std::unique_ptr<Stream> zs_;
  talvex::Error error_;
  bool finished_ = false;
};

}  // namespace netflow
