#pragma once

// A cpp-httplib server on 127.0.0.1 with a free port, recording every request
// it receives and answering with a set status and body. Shared by the tests
// that need an HTTP peer; never reaches beyond the loopback interface.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  std::string target;  // path and query as sent

  bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class LoopbackHttpServer {
 public:
  LoopbackHttpServer() {
    // Short waits so that stopping never sits out a keep-alive period.
    server_.set_keep_alive_timeout(1);
    server_.set_read_timeout(2, 0);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      requests_.push_back({req.method, req.path, req.body, req.headers, req.target});
      arrived_.notify_all();
      if (hold_) {
        // A peer that never answers: wait until the test lets go (bounded).
        released_.wait_for(lock, std::chrono::seconds(10), [this] { return !hold_; });
      }
      res.status = status_;
      res.set_content(body_, "text/plain");
    };
    server_.Post(".*", handler);
    server_.Get(".*", handler);
  }

  ~LoopbackHttpServer() { stop(); }

  // Binds a free port and serves in the background; returns the port.
  int start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port_;
  }

  void stop() {
    release();
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  void holdAnswers() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    released_.notify_all();
  }

  // Waits (bounded) until n requests have arrived; returns all so far.
  std::vector<ReceivedRequest> waitFor(std::size_t n,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    arrived_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
    return requests_;
  }
  std::vector<ReceivedRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::condition_variable released_;
  std::vector<ReceivedRequest> requests_;
  int status_ = 200;
  std::string body_ = "ok";
  bool hold_ = false;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
inline int UnusedLoopbackPort() {
  // cpp-httplib's server only closes its socket in stop(), so it has to run.
  LoopbackHttpServer probe;
  const int port = probe.start();
  probe.stop();
  return port;
}

}  // namespace testsupport
