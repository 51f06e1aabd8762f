#pragma once

// The double-buffered connection cache: the entry processor records accepted
// observations in the active map; once per interval the timer task swaps the
// maps and hands the retired one to the analysis, while new observations
// already go into the other map.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "netflowlib/connection_map.h"
#include "netflowlib/entry.h"
#include "netflowlib/settings.h"
#include "netflowlib/tick_clock.h"
#include "talvexlogger/TalvexLogger.h"

namespace netflow {

// The analysis that receives each retired map (AnalyzeData of the
// AnalyzerContext). It may keep no reference to the map beyond its return,
// and may empty it (the cache empties it anyway before it is used again).
using AnalyzeFunc = std::function<void(ConnectionMap&)>;

class ConnectionCache {
 public:
  ConnectionCache(talvex::TalvexLogger& logger, const Settings& settings, AnalyzeFunc ac,
                  std::unique_ptr<TickClock> clock, std::function<void()> onStart = {});
  // Ends the timer task, waiting for an analysis in progress. The program
  // never destroys its cache; tests do.
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  // Records one accepted observation under key in the active map.
  void AddConnection(const ConnectionKey& key, const Entry& entry);
  // Records a run of accepted observations in their order under one hold of
  // the lock; the caller keeps runs short, as a swap waits for the lock.
  void AddConnections(std::span<const KeyedTimestamp> observations);

  // Makes the other map active and returns the retired one. Called by the
  // timer task; the returned map stays valid and untouched until the call
  // after next.
  ConnectionMap& nextCache();

  // For the stop: no tick starts after this (one in progress goes on).
  void StopTimer();
  // For the stop, once nothing records any more: the active map's
  // connections, handed over whole; the active map is left empty. The map
  // the timer may still be analysing is not touched.
  ConnectionMap TakeActive();

 private:
  void tickerLoop();

  talvex::TalvexLogger& logger;
  // The timer reads only the interval, taken from these at construction.
  [[maybe_unused]] const Settings& settings;
  AnalyzeFunc ac;
  std::function<void()> onStart_;
  std::mutex m;  // guards activeLog and activeLogIndex, and every write into the active map
  std::array<ConnectionMap, 2> activeLogs;
  ConnectionMap* activeLog;
  int activeLogIndex = 0;  // changed only by the timer task, under m

  MachineInt interval_;
  TickClock::duration period_;
  TickClock::time_point created_;
  std::unique_ptr<TickClock> clock_;
  std::thread ticker;
};

// Makes the cache and starts its timer task (first tick one interval from
// now). clock defaults to the steady clock. onStart, when set, runs first
// on the timer task (the uploads an earlier run kept go out then).
std::unique_ptr<ConnectionCache> InitConnectionCache(talvex::TalvexLogger& logger, const Settings& settings,
                                                     AnalyzeFunc ac,
                                                     std::unique_ptr<TickClock> clock = nullptr,
                                                     std::function<void()> onStart = {});

}  // namespace netflow
