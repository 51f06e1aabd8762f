#pragma once

// The timing statistics the collector keeps per connection in place of the
// list of its arrival times.

#include <cstdint>

namespace netflow {

// Statistics of one connection's arrival times, updated per arrival in
// recorded order. Gaps are whole milliseconds (truncated); a negative gap
// (the clock stepped back) counts as 0; squares are summed in 64 bits;
// TotalSpan wraps at 32 bits; MinimumSpan starts at 65535 once a second
// arrival exists and all span fields are 0 for a single arrival.
struct ConnectionStats {
  std::int64_t first = 0;  // ns
  std::int64_t last = 0;   // ns
  std::uint64_t count = 0;
  std::uint32_t lastTimeSpan = 0;
  std::uint32_t minimumSpan = 0;
  std::uint32_t maximumSpan = 0;
  std::uint32_t totalSpan = 0;
  std::uint64_t sqrTotalSpan = 0;

  void Add(std::int64_t timestampNs);
};

}  // namespace netflow
