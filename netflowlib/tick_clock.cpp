#include "netflowlib/tick_clock.h"

#include <algorithm>

namespace netflow {

bool SteadyTickClock::WaitUntil(time_point deadline) {
  // Waits in slices of at most an hour: a far deadline then never reaches
  // the thread library's time conversions, which may be 32-bit.
  constexpr auto kSlice = std::chrono::hours(1);
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopped_) return false;
    const auto now = Now();
    if (now >= deadline) return true;
    cv_.wait_for(lock, std::min<duration>(deadline - now, kSlice));
  }
}

void SteadyTickClock::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace netflow
