#pragma once

// A cpp-httplib server on 127.0.0.1, plain or (where the test binary is
// built with TLS support) HTTPS, recording every request that reaches it.
// Without routes it answers every request with a set status and body, and
// can hold its answers back; with routes, each route's handler answers.
// Never reaches beyond the loopback interface.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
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
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP.
  LoopbackHttpServer() : server_(std::make_unique<httplib::Server>()) { configure(); }
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  // HTTPS with the given certificate chain and key.
  LoopbackHttpServer(const std::string& cert, const std::string& key)
      : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), tls_(true) {
    configure();
  }
#endif
  ~LoopbackHttpServer() {
    stop();
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Both POST and GET on path (a regular expression) reach handler; other
  // paths are not found. Set before start().
  void route(const std::string& path, Handler handler) {
    routed_ = true;
    auto recorded = [this, handler](const httplib::Request& req, httplib::Response& res) {
      record(req);
      handler(req, res);
    };
    server_->Post(path, recorded);
    server_->Get(path, recorded);
  }

  // Binds the given port, or a free one for 0, and serves in the
  // background; returns the port, or -1 when it cannot be bound.
  int start(int port = 0) {
    if (!routed_) answerEverything();
    if (port == 0) {
      port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
      port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (port_ < 0) return port_;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port_;
  }

  void stop() {
    release();
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  // What the server answers without routes.
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // A peer that never answers, until release().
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

  bool valid() const {
    return server_->is_valid();
  }
  int port() const {
    return port_;
  }
  std::string url(const std::string& path = "") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void configure() {
    // Short waits so that stopping never sits out a keep-alive period.
    server_->set_keep_alive_timeout(1);
    server_->set_read_timeout(2, 0);
  }

  void record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    requests_.push_back({req.method, req.path, req.body, req.headers, req.target});
    arrived_.notify_all();
  }

  void answerEverything() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::unique_lock lock(mu_);
      if (hold_) {
        // Bounded, so that a test that forgets to let go still ends.
        released_.wait_for(lock, std::chrono::seconds(10), [this] { return !hold_; });
      }
      res.status = status_;
      res.set_content(body_, "text/plain");
    };
    server_->Post(".*", handler);
    server_->Get(".*", handler);
  }

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  bool routed_ = false;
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
