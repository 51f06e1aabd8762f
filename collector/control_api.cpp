#include "collector/control_api.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "platform/http_client.h"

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

const std::string* header(const ControlRequest& req, std::string_view lowerName) {
  for (const auto& [name, value] : req.headers) {
    if (name == lowerName) return &value;
  }
  return nullptr;
}

std::size_t headerCount(const ControlRequest& req, std::string_view lowerName) {
  return static_cast<std::size_t>(std::count_if(req.headers.begin(), req.headers.end(),
                                                [&](const auto& h) { return h.first == lowerName; }));
}

// True for a request that a web browser sent on behalf of a page. Browsers
// add an Origin header to cross-origin and to every non-GET request, mark
// the fetch's origin in Sec-Fetch-Site, and cannot forge Host: a page that
// rebinds its own name to 127.0.0.1 still sends that name. The companion, a
// plain HTTP client, sends none of these and the endpoint's own Host.
bool fromWebPage(const ControlRequest& req, std::uint16_t port) {
  if (header(req, "origin")) return true;
  for (const auto& [name, value] : req.headers) {
    if (name == "sec-fetch-site" && value != "none" && value != "same-origin") return true;
  }
  if (headerCount(req, "host") != 1) return true;
  const std::string host = lowerAscii(*header(req, "host"));
  const std::string suffix = ":" + std::to_string(port);
  return host != kListenHost + suffix && host != "localhost" + suffix;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Unknown";
  }
}

std::string serialize(const ControlResponse& res) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, reasonPhrase(res.status));
  for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", res.body.size());
  out += res.body;
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The head's request line and header lines; false for anything that is not
// HTTP/1.x in its plain form (no line folding, no blank in a name).
bool parseHead(std::string_view head, ControlRequest& req) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const std::size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 1);
  }
  if (lines.empty()) return false;
  const std::string_view first = lines[0];
  const std::size_t sp1 = first.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos) return false;
  const std::string_view method = first.substr(0, sp1);
  const std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = first.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), isTokenChar)) return false;
  if (target.empty() || version.substr(0, 7) != "HTTP/1." || version.size() != 8) return false;
  req.method = std::string(method);
  req.target = std::string(target);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) return false;
    req.headers.emplace_back(lowerAscii(std::string(name)), std::string(trimBlanks(line.substr(colon + 1))));
  }
  return true;
}

}  // namespace

std::optional<std::string> AnswerRequestHead(
    std::string_view received, const std::function<ControlResponse(const ControlRequest&)>& route) {
  // Blank lines before the request line are allowed by HTTP/1.1.
  const std::size_t start = received.find_first_not_of("\r\n");
  if (start == std::string_view::npos) return std::nullopt;
  received.remove_prefix(start);
  const std::size_t end = std::min(received.find("\r\n\r\n"), received.find("\n\n"));
  if (end == std::string_view::npos) return std::nullopt;
  ControlRequest req;
  if (!parseHead(received.substr(0, end), req)) {
    ControlResponse bad;
    bad.status = 400;
    bad.body = "400 bad request\n";
    bad.headers = {{"Content-Type", kTextType}};
    return serialize(bad);
  }
  ControlResponse res = route(req);
  if (req.method == "HEAD") {
    // A HEAD answer carries no body, but its length as if it did.
    std::string out = serialize(res);
    out.resize(out.size() - res.body.size());
    return out;
  }
  return serialize(res);
}

ControlAPIContext::ControlAPIContext(talvex::TalvexLogger& logger, ControlAPIOptions options)
    : logger_(logger), options_(options), server_(options.limits) {}

ControlAPIContext::~ControlAPIContext() {
  stop();
}

void ControlAPIContext::startRestfulAPI() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
  }
  logger_.Infof("API is listening on port {}:{}", kListenHost, options_.port);
  if (std::string error = server_.Listen(kListenHost, options_.port); !error.empty()) {
    logger_.Errorf("listen tcp {}:{}: {}", kListenHost, options_.port, error);
    return;
  }
  const std::string error = server_.Serve([this](std::string_view received) {
    return AnswerRequestHead(received, [this](const ControlRequest& req) { return route(req); });
  });
  if (!error.empty()) logger_.Errorf("accept tcp {}:{}: {}", kListenHost, options_.port, error);
}

void ControlAPIContext::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  restartWanted_.notify_all();
  server_.Stop();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

ControlResponse ControlAPIContext::route(const ControlRequest& req) {
  ControlResponse res;
  if (fromWebPage(req, options_.port)) {
    res.status = 403;
    res.body = "403 forbidden: requests from web pages are not accepted\n";
    res.headers = {{"Content-Type", kTextType}, {"X-Content-Type-Options", "nosniff"}};
    return res;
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
    res.headers = {{"Location", location}};
    return res;
  }
  if (path != kRoute) {
    res.status = 404;
    res.body = "404 page not found\n";
    res.headers = {{"Content-Type", kTextType}, {"X-Content-Type-Options", "nosniff"}};
    return res;
  }
  if (req.method != "GET") {
    res.status = 405;
    return res;
  }
  settingsUpdatedHandler(req, res);
  return res;
}

void ControlAPIContext::settingsUpdatedHandler(const ControlRequest&, ControlResponse& res) {
  res.status = 200;
  res.body = "ok";
  res.headers = {{"Content-Type", kTextType}};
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
