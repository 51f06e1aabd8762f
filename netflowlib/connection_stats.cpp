#include "netflowlib/connection_stats.h"

namespace netflow {

void ConnectionStats::Add(std::int64_t timestampNs) {
  if (count == 0) {
    first = last = timestampNs;
    count = 1;
    return;
  }
  // Whole milliseconds, truncated. A clock that stepped back gives 0 rather
  // than a gap of ~49 days. The difference is taken unsigned so that even
  // absurd timestamps cannot overflow.
  std::uint32_t span = 0;
  if (timestampNs > last) {
    const std::uint64_t gapNs = static_cast<std::uint64_t>(timestampNs) - static_cast<std::uint64_t>(last);
    span = static_cast<std::uint32_t>(gapNs / 1000000u);
  }
  if (count == 1) minimumSpan = 65535;
  if (span < minimumSpan) minimumSpan = span;
  if (span > maximumSpan) maximumSpan = span;
  totalSpan += span;
  sqrTotalSpan += std::uint64_t{span} * span;
  lastTimeSpan = span;
  last = timestampNs;
  ++count;
}

}  // namespace netflow
