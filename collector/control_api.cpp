#include "collector/control_api.h"

#include <httplib.h>

#include <chrono>
#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "platform/tcp_listen.h"

namespace collector {

namespace {

constexpr std::string_view kRoute = "/settings-updated";
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kListenHost = "127.0.0.1";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes become bytes; a '%' that starts no valid escape stays as it is.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The canonical form of a request path: rooted, no empty, "." or ".."
// segments, and a trailing slash kept where the path had one (so that
// "/settings-updated/" stays a path of its own).
std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

bool isUnreservedOrSubDelim(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

// Every byte that keep refuses becomes %XX.
template <typename Keep>
std::string percentEscape(std::string_view text, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A decoded path made fit for a Location header: whatever a path may not
// carry literally (a decoded line end above all) is escaped again.
std::string escapePath(std::string_view path) {
  return percentEscape(path, [](unsigned char c) { return isUnreservedOrSubDelim(c); });
}

// The raw query as received, with control bytes, blanks and non-ASCII bytes
// escaped so that it cannot break the header it is copied into.
std::string escapeQuery(std::string_view query) {
  return percentEscape(query, [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// True for a request that a web browser sent on behalf of a page. Browsers
// add an Origin header to cross-origin and to every non-GET request, mark
// the fetch's origin in Sec-Fetch-Site, and cannot forge Host: a page that
// rebinds its own name to 127.0.0.1 still sends that name. The companion, a
// plain HTTP client, sends none of these and the endpoint's own Host.
bool fromWebPage(const httplib::Request& req, std::uint16_t port) {
  if (req.has_header("Origin")) return true;
  const auto fetchSites = req.headers.equal_range("Sec-Fetch-Site");
  for (auto it = fetchSites.first; it != fetchSites.second; ++it) {
    if (it->second != "none" && it->second != "same-origin") return true;
  }
  if (req.get_header_value_count("Host") != 1) return true;
  const std::string host = lowerAscii(req.get_header_value("Host"));
  const std::string suffix = ":" + std::to_string(port);
  return host != kListenHost + suffix && host != "localhost" + suffix;
}

}  // namespace

ControlAPIContext::ControlAPIContext(talvex::TalvexLogger& logger, ControlAPIOptions options)
    : logger_(logger), options_(options), server_(std::make_unique<httplib::Server>()) {
  server_->set_socket_options(
      [](socket_t sock) { platform::PrepareTcpListenSocket(static_cast<std::uintptr_t>(sock)); });
  // One request per connection: the router answers without reading request
  // bodies, so bytes left over from one request must never be parsed as the
  // next (a page could otherwise hide a request without Origin in a body).
  server_->set_keep_alive_max_count(1);
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    route(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
}

ControlAPIContext::~ControlAPIContext() {
  stop();
}

void ControlAPIContext::startRestfulAPI() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    serving_ = true;
  }
  logger_.Infof("API is listening on port {}:{}", kListenHost, options_.port);
  platform::ClearSocketError();
  if (!server_->bind_to_port(kListenHost, options_.port)) {
    std::string reason = platform::LastSocketErrorText();
    if (reason.empty()) reason = "cannot bind the address";
    logger_.Errorf("listen tcp {}:{}: bind: {}", kListenHost, options_.port, reason);
  } else if (!server_->listen_after_bind()) {
    logger_.Errorf("accept tcp {}:{}: the listening socket failed", kListenHost, options_.port);
  }
  std::lock_guard lock(mu_);
  serving_ = false;
}

void ControlAPIContext::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  restartWanted_.notify_all();
  // The server can only be stopped once it runs; startRestfulAPI may still
  // be binding.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!serving_ || serverStopped_) break;
      if (server_->is_running()) {
        // The library's stop may be called once only.
        serverStopped_ = true;
        server_->stop();
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

void ControlAPIContext::route(const httplib::Request& req, httplib::Response& res) {
  // The library has parsed a Range header already; none of these answers
  // is ever partial.
  const_cast<httplib::Request&>(req).ranges.clear();

  if (fromWebPage(req, options_.port)) {
    res.status = 403;
    res.set_content("403 forbidden: requests from web pages are not accepted\n", kTextType);
    res.set_header("X-Content-Type-Options", "nosniff");
    return;
  }
  // The target as received: the query is ignored, the path compared decoded.
  const std::string_view target = req.target;
  const std::size_t q = target.find('?');
  const std::string path = percentDecode(target.substr(0, q));
  const std::string clean = cleanPath(path);
  if (clean != path) {
    std::string location = escapePath(clean);
    if (q != std::string_view::npos && q + 1 < target.size()) {
      location += '?';
      location += escapeQuery(target.substr(q + 1));
    }
    res.status = 301;
    res.set_header("Location", location);
    return;
  }
  if (path != kRoute) {
    res.status = 404;
    res.set_content("404 page not found\n", kTextType);
    res.set_header("X-Content-Type-Options", "nosniff");
    return;
  }
  if (req.method != "GET") {
    res.status = 405;
    return;
  }
  settingsUpdatedHandler(req, res);
}

void ControlAPIContext::settingsUpdatedHandler(const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  res.set_content("ok", kTextType);
  requestRestart();
}

void ControlAPIContext::requestRestart() {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  // Beyond the workers' capacity one restart waits; later calls merge into
  // it, since it will read settings at least as new as theirs.
  if (sending_ + waiting_ > kMaxRestartsInFlight) return;
  waiting_++;
  if (waiting_ > workers_.size() - sending_ && workers_.size() < kMaxRestartsInFlight) {
    workers_.emplace_back([this] { restartWorker(); });
  }
  restartWanted_.notify_one();
}

void ControlAPIContext::restartWorker() {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = "http://127.0.0.1:" + std::to_string(options_.companionPort) + "/restart?service=netflow";
  platform::HttpLimits limits;
  limits.connect = std::chrono::seconds(30);
  limits.total = std::chrono::seconds(30);
  limits.maxBody = 64 * 1024;  // the answer is not read; no need to hold much of it
  std::unique_lock lock(mu_);
  for (;;) {
    restartWanted_.wait(lock, [this] { return stopping_ || waiting_ > 0; });
    if (stopping_) return;
    waiting_--;
    sending_++;
    lock.unlock();
    logger_.Info("Settings changed, restarting netflow service.");
    // The companion restarts the service or not; its answer and any failure
    // change nothing here.
    (void)platform::HttpExchange(request, limits);
    lock.lock();
    sending_--;
  }
}

}  // namespace collector
