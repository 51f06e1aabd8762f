#pragma once

// The object the service wrapper drives: Start launches the pipeline's
// tasks and the UDP intake, Stop closes the intake and hands over to what
// delivers the run's last statistics.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "collector/netflow_context.h"
#include "netflowlib/settings.h"
#include "platform/service_manager.h"
#include "talvexlogger/TalvexLogger.h"

namespace collector {

// A one-shot signal without payload.
class StopSignal {
 public:
  void Fire();
  bool Fired() const;
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

// Ends the process with a status once the log has been written; the default
// flushes the standard streams and ends at once, without running the
// destructors of objects whose tasks still run.
using ExitFunction = std::function<void(int status)>;
[[noreturn]] void ExitProcess(int status);

// The program-wide state the service reaches. The entry point owns every
// object; the service holds references.
struct ServiceContext {
  talvex::TalvexLogger& logger;
  const netflow::Settings& settings;  // the one record, sc's
  NetflowContext& nc;
  // Task bodies started by run: the entry processor (ec's EntryProcessor)
  // and the local control API. Either may be empty (nothing is started).
  std::function<void()> entryProcessor;
  std::function<void()> controlAPI;
  // Called after the credential error line has been drained to the log.
  ExitFunction exit = &ExitProcess;
  // Run by Stop once the intake is told to stop: delivers, or keeps on
  // disk, what the run has received (systemShutdown: keep only). May be
  // empty.
  std::function<void(bool systemShutdown)> finish;
};

class Service : public platform::ServiceInterface {
 public:
  explicit Service(ServiceContext ctx);
  // Waits for the tasks it started. The program never destroys its service
  // (its tasks run until the process ends); tests do, with tasks that end.
  ~Service() override;

  // Logs the start and launches run; returns at once, always without error.
  talvex::Error Start() override;
  // Logs the stop, closes the intake, delivers what was received, fires
  // exit; always without error.
  talvex::Error Stop() override;
  // The stop that follows comes with the system's shutdown.
  void SystemShutdown() override;

  // The task launched by Start: the entry processor, the control API, then
  // StartServer.
  void run();
  // Logs the settings, checks standalone credentials, and starts the intake
  // task or (service mode, disabled) just stops the intake.
  void StartServer();

  // Fired by Stop; made anew by each Start.
  std::shared_ptr<StopSignal> exit;

 private:
  void spawn(std::function<void()> body);

  ServiceContext ctx_;
  std::atomic<bool> systemShutdown_{false};
  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
};

}  // namespace collector
