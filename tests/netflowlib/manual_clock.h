#pragma once

// A tick clock the test moves by hand, for the cache timer.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "netflowlib/tick_clock.h"

namespace netflow::test_support {

// A clock the test moves by hand. WaitUntil blocks until the test has moved
// time past the deadline.
class ManualClock final : public TickClock {
 public:
  explicit ManualClock(time_point start) : now_(start) {}
  time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool WaitUntil(time_point deadline) override {
    std::unique_lock lock(mu_);
    waiting_ = deadline;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopped_ || now_ >= deadline; });
    waiting_.reset();
    return !stopped_;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  void Advance(duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // True once the timer task is blocked waiting for exactly deadline.
  bool AwaitWaiting(time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ == deadline; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  time_point now_;
  std::optional<time_point> waiting_;
  bool stopped_ = false;
};

}  // namespace netflow::test_support
