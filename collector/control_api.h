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
//
// No local peer can keep the companion's call from being answered: the
// requests are read by one thread that waits on all connections at once,
// each request must arrive whole within two seconds, and the connections
// held open are bounded overall and per address, the idle ones giving way
// first (platform/short_exchange_server.h).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/short_exchange_server.h"
#include "talvexlogger/TalvexLogger.h"

namespace collector {

struct ControlAPIOptions {
  // The endpoint, always on 127.0.0.1.
  std::uint16_t port = 10256;
  // The companion service's restart endpoint, on 127.0.0.1.
  std::uint16_t companionPort = 10258;
  platform::ShortExchangeLimits limits{};
};

// One request as the router sees it: header names in lower case.
struct ControlRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct ControlResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The answer to the bytes a connection has sent so far, once they hold a
// whole request head (400 for one that does not parse); nothing before.
std::optional<std::string> AnswerRequestHead(
    std::string_view received, const std::function<ControlResponse(const ControlRequest&)>& route);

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
  ControlResponse route(const ControlRequest& req);
  void settingsUpdatedHandler(const ControlRequest& req, ControlResponse& res);
  void requestRestart();
  void restartWorker();

  talvex::TalvexLogger& logger_;
  const ControlAPIOptions options_;
  platform::ShortExchangeServer server_;

  std::mutex mu_;
  std::condition_variable restartWanted_;
  bool stopping_ = false;
  std::size_t waiting_ = 0;  // restarts asked for and not yet taken by a worker
  std::size_t sending_ = 0;  // restart requests in flight
  std::vector<std::thread> workers_;
};

}  // namespace collector
