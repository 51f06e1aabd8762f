#pragma once

// A cpp-httplib server on 127.0.0.1 with a free port, plain or (where the
// test binary is built with TLS support) HTTPS, with the routes a test sets
// and a record of every request that reached a route.

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class WebServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP.
  WebServer() : server_(std::make_unique<httplib::Server>()) { configure(); }
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  // HTTPS with the given certificate chain and key.
  WebServer(const std::string& cert, const std::string& key)
      : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), tls_(true) {
    configure();
  }
#endif
  ~WebServer() { stop(); }
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Both POST and GET on path (a regular expression) reach handler.
  void route(const std::string& path, Handler handler) {
    auto recorded = [this, handler](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.body, req.headers});
      }
      handler(req, res);
    };
    server_->Post(path, recorded);
    server_->Get(path, recorded);
  }

  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  bool valid() const { return server_->is_valid(); }
  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void configure() {
    // Short waits so that stopping never sits out a keep-alive period.
    server_->set_keep_alive_timeout(1);
    server_->set_read_timeout(2, 0);
  }

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace testsupport
