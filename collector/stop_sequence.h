#pragma once

// What a stop does once the intake has been told to stop, so that nothing
// received is lost: the intake's last datagrams are handled, the entry
// processor records what is queued, and the interval that the stop ends
// becomes one more upload, kept on disk first and then sent while the stop's
// time lasts.

#include <chrono>

#include "collector/netflow_context.h"
#include "netflowlib/analyzer.h"
#include "netflowlib/connection_cache.h"
#include "netflowlib/entry_context.h"
#include "netflowlib/entry_queue.h"
#include "talvexlogger/TalvexLogger.h"

namespace collector {

// The whole stop, sending included. The Windows control manager is told
// that the stop is pending and how long to wait; systemd waits far longer.
inline constexpr std::chrono::seconds kStopBudget{5};

struct StopParts {
  talvex::TalvexLogger& logger;
  NetflowContext& nc;
  netflow::EntryQueue& entries;
  netflow::EntryContext& ec;
  netflow::ConnectionCache& cc;
  netflow::AnalyzerContext& ac;
};

// After Stop has told the intake to stop (stopServer). At a system shutdown nothing is sent:
// the interval is only kept on disk.
void DeliverAtStop(const StopParts& parts, bool systemShutdown,
                   std::chrono::steady_clock::duration budget = kStopBudget);

}  // namespace collector
