/*
 * Carries an HTTP request through its redirects and supplies what each step needs: URL resolving,
 * origin comparison, error texts, bounded bodies and gzip unpacking. ExchangeFollowingRedirects
 * hands each step to the caller's single exchange, resolves the Location against the URL that
 * answered, and either returns or goes round again with an adjusted request. One deadline covers
 * all the steps. GzipInflater keeps its state between feed calls, and finish must be asked at the
 * end, since feed alone does not report a stream that breaks off.
 */
#include "platform/common/http_common.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <vector>

namespace platform::detail {

namespace {

// Only text is lower-cased, so prefix must already be in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The length of the scheme and its ':' at the start of a reference, or 0.
std::size_t schemeLength(std::string_view ref) {
  if (ref.empty() || !std::isalpha(static_cast<unsigned char>(ref[0]))) return 0;
  for (std::size_t i = 1; i < ref.size(); ++i) {
    const auto c = static_cast<unsigned char>(ref[i]);
    if (c == ':') return i + 1;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

struct UrlParts {
  std::string_view scheme;     // "https:"
  std::string_view authority;  // "//host:port", empty when none
  std::string_view path;
  std::string_view query;  // "?...", empty when none
};

UrlParts splitUrl(std::string_view url) {
  UrlParts p;
  if (const auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  const std::size_t s = schemeLength(url);
  p.scheme = url.substr(0, s);
  url.remove_prefix(s);
  if (url.substr(0, 2) == "//") {
    const auto end = url.find_first_of("/?", 2);
    p.authority = url.substr(0, end);
    url.remove_prefix(p.authority.size());
  }
  const auto q = url.find('?');
  p.path = url.substr(0, q);
  if (q != std::string_view::npos) p.query = url.substr(q);
  return p;
}

// RFC 3986, section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::vector<std::string_view> out;
  const bool absolute = !in.empty() && in.front() == '/';
  std::size_t pos = absolute ? 1 : 0;
  bool trailingSlash = false;
  // pos may equal the size, so that a final '/' yields one more, empty segment and "/a/" keeps its
  // slash.
  while (pos <= in.size()) {
    const auto next = in.find('/', pos);
    const std::string_view seg = in.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    trailingSlash = false;
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so a path cannot climb above its root.
      if (!out.empty()) out.pop_back();
      trailingSlash = true;
    } else if (seg == ".") {
      trailingSlash = true;
    } else {
      out.push_back(seg);
    }
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  std::string path = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) path += '/';
    path += out[i];
  }
  // "/a/b/.." becomes "/a/", while "/a/.." becomes "/" from the leading slash alone; adding
  // another would give "//".
  if (trailingSlash && !out.empty()) path += '/';
  return path;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string HttpErrorPrefix(const std::string& method, const std::string& url) {
  std::string word;
  for (std::size_t i = 0; i < method.size(); ++i) {
    const auto c = static_cast<unsigned char>(method[i]);
    word.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return word + " \"" + url + "\": ";
}

bool HasWebScheme(std::string_view url) {
  return startsWithNoCase(url, "http://") || startsWithNoCase(url, "https://");
}

bool IsHttpsUrl(std::string_view url) {
  return startsWithNoCase(url, "https://");
}

std::string ResolveReference(const std::string& base, const std::string& reference) {
  const UrlParts b = splitUrl(base);
  const UrlParts r = splitUrl(reference);
  std::string out;
  if (!r.scheme.empty()) {
    out = std::string(r.scheme) + std::string(r.authority) + removeDotSegments(r.path) + std::string(r.query);
  } else if (!r.authority.empty()) {
    out = std::string(b.scheme) + std::string(r.authority) + removeDotSegments(r.path) + std::string(r.query);
  } else if (r.path.empty()) {
    out = std::string(b.scheme) + std::string(b.authority) + std::string(b.path) +
          std::string(r.query.empty() ? b.query : r.query);
  } else if (r.path.front() == '/') {
    out = std::string(b.scheme) + std::string(b.authority) + removeDotSegments(r.path) + std::string(r.query);
  } else {
    std::string merged;
    if (!b.authority.empty() && b.path.empty()) {
      merged = "/" + std::string(r.path);
    } else {
      const auto slash = b.path.rfind('/');
      merged = std::string(slash == std::string_view::npos ? std::string_view() : b.path.substr(0, slash + 1)) +
               std::string(r.path);
    }
    out = std::string(b.scheme) + std::string(b.authority) + removeDotSegments(merged) + std::string(r.query);
  }
  return out;
}

std::string UrlOrigin(std::string_view url) {
  const UrlParts p = splitUrl(url);
  std::string scheme = lower(p.scheme);
  std::string_view auth = p.authority.size() >= 2 ? p.authority.substr(2) : std::string_view();
  if (const auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string host;
  std::string port;
  // The colons inside a bracketed IPv6 address must not be taken for the port separator:
  // "[::1]:8443" gives the host "[::1]" and the port "8443".
  if (!auth.empty() && auth.front() == '[') {
    const auto close = auth.find(']');
    host = std::string(auth.substr(0, close == std::string_view::npos ? auth.size() : close + 1));
    if (close != std::string_view::npos && close + 1 < auth.size() && auth[close + 1] == ':')
      port = std::string(auth.substr(close + 2));
  } else {
    const auto colon = auth.rfind(':');
    host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) port = std::string(auth.substr(colon + 1));
  }
  if (port.empty()) port = scheme == "https:" ? "443" : scheme == "http:" ? "80" : "";
  return scheme + "//" + lower(host) + ":" + port;
}

std::string BodyTooLarge(std::uint64_t limit) {
  return "answer body larger than the limit of " + std::to_string(limit) + " bytes";
}

void KeepBodyPart(std::string& body, std::uint64_t keep, std::string_view piece, std::uint64_t& dropped) {
  // Taking the smaller value first keeps the unsigned subtraction from wrapping when body is
  // already longer than keep. With keep 10, a body of 8 and a piece of 5, two bytes are appended
  // and dropped grows by 3.
  const std::uint64_t room = keep - std::min<std::uint64_t>(keep, body.size());
  const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(room, piece.size()));
  body.append(piece.data(), kept);
  dropped += piece.size() - kept;
}

HttpResult ExchangeFollowingRedirects(const HttpRequest& request, const HttpLimits& limits,
                                      const SingleExchange& one) {
  using Clock = std::chrono::steady_clock;
  // Fixed once for the whole chain: with a total of 30 seconds and 12 spent, the next step gets
  // 18, and its connect limit is cut to that if longer.
  const auto deadline = Clock::now() + limits.total;
  const std::string origin = UrlOrigin(request.url);
  HttpRequest step = request;
  HttpResult result;
  for (int redirects = 0;; ++redirects) {
    if (limits.cancel != nullptr && limits.cancel->load()) {
      result.error = HttpErrorPrefix(step.method, step.url) + "cancelled";
      // After a redirect at least one request has gone out, so a cancellation then no longer
      // counts as not sent.
      result.notSent = redirects == 0;
      return result;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.error = HttpErrorPrefix(step.method, step.url) + "time limit reached while following redirects";
      return result;
    }
    HttpLimits stepLimits = limits;
    stepLimits.total = left;
    stepLimits.connect = std::min(limits.connect, left);
    SingleReply reply = one(step, stepLimits);
    if (!reply.error.empty()) {
      result.error = HttpErrorPrefix(step.method, step.url) + reply.error;
      // Only the first request can be the one that never left.
      result.notSent = reply.notSent && redirects == 0;
      return result;
    }
    reply.response.url = step.url;
    reply.response.verifiedHttps = IsHttpsUrl(step.url);
    // With redirects turned off, or without a Location, the redirect answer itself is returned as
    // the result.
    if (request.maxRedirects <= 0 || !isRedirect(reply.response.status) || reply.location.empty()) {
      result.response = std::move(reply.response);
      return result;
    }
    const std::string target = ResolveReference(step.url, reply.location);
    // With maxRedirects 3, three redirects are followed and the fourth is an error.
    if (redirects >= request.maxRedirects) {
      result.error = HttpErrorPrefix(step.method, target) + "stopped after " +
                     std::to_string(request.maxRedirects) + " redirects";
      return result;
    }
    // A certificate-checked exchange must not be handed on to a plain
    // connection that anyone on the path could answer.
    if (!IsHttpsUrl(target)) {
      result.error = HttpErrorPrefix(step.method, target) + "redirect to a URL other than https refused";
      return result;
    }
    const int status = reply.response.status;
    // These cases go on as a GET without a body, so the header describing the body goes too; 307
    // and 308 repeat the method and body unchanged.
    if (status == 303 || ((status == 301 || status == 302) && step.method == "POST")) {
      step.method = "GET";
      step.body = {};
      std::erase_if(step.headers, [](const auto& h) { return lower(h.first) == "content-type"; });
    }
    // The comparison is with the first URL's origin, and credentials once dropped stay dropped,
    // even if a later redirect leads back there.
    if (UrlOrigin(target) != origin) step.auth.reset();
    step.url = target;
  }
}

struct GzipInflater::State {
  z_stream zs;
  bool ended = false;
  bool failed = false;
};

GzipInflater::GzipInflater() : state_(std::make_unique<State>()) {
  std::memset(&state_->zs, 0, sizeof state_->zs);
  // A constructor has no way to return the error, so the flag makes the first feed report it.
  if (inflateInit2(&state_->zs, 15 + 16) != Z_OK) state_->failed = true;
}

GzipInflater::~GzipInflater() {
  inflateEnd(&state_->zs);
}

std::string GzipInflater::feed(std::span<const std::uint8_t> in, std::string& out, std::uint64_t limit) {
  if (state_->failed) return "cannot unpack the gzip answer";
  z_stream& zs = state_->zs;
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  // Only one gzip member is accepted; whatever follows its trailer is an error, though empty
  // pieces may still arrive.
  if (state_->ended) return in.empty() ? std::string() : "bytes after the end of the gzip answer";
  // Output can stay pending inside zlib when a chunk fills up, so the loop
  // goes on until a call leaves room in the chunk.
  for (;;) {
    unsigned char chunk[16384];
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      state_->failed = true;
      return "damaged gzip answer";
    }
    const std::size_t produced = sizeof chunk - zs.avail_out;
    // Checked before appending, so out never grows past the limit however far a small input
    // expands. Bytes already in out count as well.
    if (out.size() + produced > limit) {
      state_->failed = true;
      return BodyTooLarge(limit);
    }
    out.append(reinterpret_cast<const char*>(chunk), produced);
    if (rc == Z_STREAM_END) {
      state_->ended = true;
      return zs.avail_in == 0 ? std::string() : "bytes after the end of the gzip answer";
    }
    // No progress, or input used up with room to spare, means that zlib waits for the next piece.
    if (rc == Z_BUF_ERROR || (zs.avail_in == 0 && zs.avail_out != 0)) break;
  }
  return {};
}

std::string GzipInflater::finish() const {
  if (state_->failed) return "damaged gzip answer";
  return state_->ended ? std::string() : "gzip answer ends early";
}

}  // namespace platform::detail
