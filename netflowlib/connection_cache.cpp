#include "netflowlib/connection_cache.h"

#include <algorithm>
#include <utility>

#include "netflowlib/utilities.h"

namespace netflow {

namespace {

// A far longer period means "never"; it keeps the deadline arithmetic of the
// steady clock (64-bit nanoseconds) clear of overflow.
constexpr MachineInt kMaxTimerSeconds = MachineInt{1} << 30;

}  // namespace

ConnectionCache::ConnectionCache(talvex::TalvexLogger& logger, const Settings& settings, AnalyzeFunc ac,
                                 std::unique_ptr<TickClock> clock, std::function<void()> onStart)
    : logger(logger),
      settings(settings),
      ac(std::move(ac)),
      onStart_(std::move(onStart)),
      activeLog(&activeLogs[0]),
      interval_(EffectiveInterval(settings)),
      clock_(clock ? std::move(clock) : std::make_unique<SteadyTickClock>()) {
  if (settings.Interval <= 0) {
    logger.Warningf("interval {} is not a positive number of seconds, using {} seconds", settings.Interval,
                    interval_);
  }
  period_ = std::chrono::seconds(std::min(interval_, kMaxTimerSeconds));
  created_ = clock_->Now();
  ticker = std::thread([this] { tickerLoop(); });
}

ConnectionCache::~ConnectionCache() {
  clock_->Stop();
  if (ticker.joinable()) ticker.join();
}

void ConnectionCache::AddConnection(const ConnectionKey& key, const Entry& entry) {
  std::lock_guard lock(m);
  (*activeLog)[key].Add(entry.Timestamp);
}

void ConnectionCache::AddConnections(std::span<const KeyedTimestamp> observations) {
  std::lock_guard lock(m);
  activeLog->addAll(observations);
}

ConnectionMap& ConnectionCache::nextCache() {
  // activeLogIndex changes only here, in the timer task, so reading it
  // without the lock is safe; the map about to become active is the one
  // retired at the previous switch, which nothing but this task touches. It
  // is emptied before the lock is taken for the switch, so the intake never
  // waits for a large map to be freed. It keeps its room when the interval
  // now ending was about as busy, and gives back what a far quieter one
  // would not need, so that memory returns to the baseline after an
  // interval without traffic.
  const int retiring = activeLogIndex;
  const int next = retiring == 0 ? 1 : 0;
  std::size_t expected = 0;
  {
    std::lock_guard lock(m);
    expected = activeLogs[retiring].size();
  }
  activeLogs[next].reset(expected);
  {
    std::lock_guard lock(m);
    activeLogIndex = next;
    activeLog = &activeLogs[next];
  }
  return activeLogs[retiring];
}

void ConnectionCache::StopTimer() {
  clock_->Stop();
}

ConnectionMap ConnectionCache::TakeActive() {
  ConnectionMap out;
  std::lock_guard lock(m);
  std::swap(out, *activeLog);
  return out;
}

void ConnectionCache::tickerLoop() {
  if (onStart_) PanicHandler(logger, onStart_);
  // A periodic timer on the grid created_ + k * period_ that holds at most
  // one pending tick: ticks that fall due during an analysis are dropped
  // but one, which is served at once; later ones keep the grid's rhythm.
  std::int64_t served = 0;
  for (;;) {
    const TickClock::time_point due(TickClock::duration(
        SaturatingAfter(created_.time_since_epoch().count(), served + 1, period_.count())));
    if (!clock_->WaitUntil(due)) return;
    served = (clock_->Now() - created_) / period_;
    ConnectionMap& retired = nextCache();
    // The analysis guards itself; this guard keeps the timer alive should
    // anything else escape it.
    PanicHandler(logger, [&] {
      if (ac) ac(retired);
    });
  }
}

std::unique_ptr<ConnectionCache> InitConnectionCache(talvex::TalvexLogger& logger, const Settings& settings,
                                                     AnalyzeFunc ac, std::unique_ptr<TickClock> clock,
                                                     std::function<void()> onStart) {
  auto cc = std::make_unique<ConnectionCache>(logger, settings, std::move(ac), std::move(clock),
                                              std::move(onStart));
  logger.Info("connection cache initialized");
  return cc;
}

}  // namespace netflow
