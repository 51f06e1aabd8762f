/*
 * Runs the collector's tasks on threads that the service owns. Start spawns run, which spawns the
 * optional entry processor and control API and then, through StartServer, the UDP intake. Stop
 * tells the intake to stop, runs finish and fires exit last, so whoever waits on that signal wakes
 * after finish has returned. The destructor joins what was spawned.
 */
#include "collector/service.h"

#include <cstdio>
#include <cstdlib>

namespace collector {

void StopSignal::Fire() {
  {
    // The lock closes the moment between a waiter's check of fired_ and its sleep; without it the
    // wake-up could be lost.
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void StopSignal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return fired_; });
}

void ExitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

Service::Service(ServiceContext ctx) : ctx_(std::move(ctx)) {}

Service::~Service() {
  // run may still be adding tasks while the first ones are joined.
  for (;;) {
    std::thread t;
    {
      std::lock_guard lock(tasksMu_);
      if (tasks_.empty()) break;
      // Taken out under the lock but joined without it: run needs tasksMu_ to spawn, so joining it
      // while holding the lock could deadlock.
      t = std::move(tasks_.back());
      tasks_.pop_back();
    }
    if (t.joinable()) t.join();
  }
}

void Service::spawn(std::function<void()> body) {
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back(std::move(body));
}

talvex::Error Service::Start() {
  ctx_.logger.Info("Talvex NetFlow collector service starting");
  exit = std::make_shared<StopSignal>();
  spawn([this] { run(); });
  return {};
}

void Service::run() {
  ctx_.logger.Info("Talvex Netflow starting");
  if (ctx_.entryProcessor) spawn(ctx_.entryProcessor);
  if (ctx_.controlAPI) spawn(ctx_.controlAPI);
  StartServer();
  ctx_.logger.Info("Talvex NetFlow collector service started");
}

void Service::StartServer() {
  const netflow::Settings& s = ctx_.settings;
  ctx_.logger.Infof("Settings: {}\n", s);
  if (s.IsStandalone) {
    if (s.Username.empty() || s.Password.empty() || s.Hostname.empty()) {
      ctx_.logger.Error(
          "Please set Talvex app host, username and password. For additional parameters help use `-help` "
          "flag");
      ctx_.logger.Drain();
      ctx_.exit(1);
      return;  // only an injected exit comes back
    }
    ctx_.logger.Info("In standalone netflow mode, starting netflow UDP server.");
  } else if (!s.Enabled) {
    ctx_.nc.stopServer();
    return;
  }
  NetflowContext& nc = ctx_.nc;
  spawn([&nc] { nc.startServer(); });
}

talvex::Error Service::Stop() {
  ctx_.logger.Info("Talvex NetFlow collector service stopped");
  ctx_.nc.stopServer();
  if (ctx_.finish) ctx_.finish(systemShutdown_.load());
  if (exit) exit->Fire();
  return {};
}

void Service::SystemShutdown() {
  // Stop reads this flag when it calls finish, so setting it later changes nothing for that stop.
  systemShutdown_ = true;
}

}  // namespace collector
