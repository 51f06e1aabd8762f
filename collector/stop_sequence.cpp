#include "collector/stop_sequence.h"

namespace collector {

void DeliverAtStop(const StopParts& p, bool systemShutdown, std::chrono::steady_clock::duration budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  // No interval ends from here on, and an upload to a slow server must not
  // use up the stop's time.
  p.cc.StopTimer();
  p.ac.CancelUploads();
  p.nc.waitStopped();
  // The receive task has put its last entries: the entry processor takes
  // what is left and ends.
  p.entries.Close();
  if (!p.ec.WaitFinished(deadline)) {
    p.logger.Warningf("Stopping: {} observations still queued could not be recorded in time",
                      p.entries.size());
  }
  p.nc.LogIntakeReport();
  p.ac.Finish(p.cc.TakeActive(), deadline, !systemShutdown);
}

}  // namespace collector
