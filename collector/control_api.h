#pragma once

// The local control API: an HTTP endpoint on the loopback interface through
// which the companion service reports changed settings. The collector
// reloads nothing itself; it answers "ok" and asks the companion to restart
// its service, whose next process reads the new settings.
//
// Only the companion may trigger that restart: requests that a web browser
// sends on behalf of a page (an Origin header, a cross-site Sec-Fetch-Site,
// a Host other than the endpoint's own address) are refused. Restart
// requests run on at most kMaxRestartsInFlight workers; calls beyond that
// are merged into the next restart that starts.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "talvexlogger/TalvexLogger.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace collector {

struct ControlAPIOptions {
  // The endpoint, always on 127.0.0.1.
  std::uint16_t port = 10256;
  // The companion service's restart endpoint, on 127.0.0.1.
  std::uint16_t companionPort = 10258;
};

inline constexpr std::size_t kMaxRestartsInFlight = 4;

class ControlAPIContext {
 public:
  ControlAPIContext(talvex::TalvexLogger& logger, ControlAPIOptions options = {});
  // Stops the server and waits for the restart workers (each exchange ends
  // within its time limit). startRestfulAPI must have returned by then.
  ~ControlAPIContext();
  ControlAPIContext(const ControlAPIContext&) = delete;
  ControlAPIContext& operator=(const ControlAPIContext&) = delete;

  // Task body: logs the listening line and serves until stop() or until
  // listening fails, which is logged at error level. The program goes on
  // without the API either way.
  void startRestfulAPI();

  // Ends the server (also one that is still binding) and the restart
  // workers; restarts not yet started are dropped. Safe to call repeatedly
  // and from any thread.
  void stop();

 private:
  void route(const httplib::Request& req, httplib::Response& res);
  void settingsUpdatedHandler(const httplib::Request& req, httplib::Response& res);
  void requestRestart();
  void restartWorker();

  talvex::TalvexLogger& logger_;
  const ControlAPIOptions options_;
  std::unique_ptr<httplib::Server> server_;

  std::mutex mu_;
  std::condition_variable restartWanted_;
  bool stopping_ = false;
  bool serverStopped_ = false;
  bool serving_ = false;     // startRestfulAPI is between binding and its return
  std::size_t waiting_ = 0;  // restarts asked for and not yet taken by a worker
  std::size_t sending_ = 0;  // restart requests in flight
  std::vector<std::thread> workers_;
};

}  // namespace collector
