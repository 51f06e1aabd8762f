#pragma once

// The time source of the cache timer. The program uses the steady clock;
// tests drive time by hand, so the tick rules can be checked without waiting.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace netflow {

class TickClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~TickClock() = default;
  virtual time_point Now() = 0;
  // Blocks until Now() >= deadline and returns true, or returns false as
  // soon as Stop has been called.
  virtual bool WaitUntil(time_point deadline) = 0;
  // Ends every present and future wait. The program never calls it; an
  // owner that goes away does.
  virtual void Stop() = 0;
};

class SteadyTickClock final : public TickClock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(time_point deadline) override;
  void Stop() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace netflow
