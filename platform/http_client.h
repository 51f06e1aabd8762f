#pragma once

// One HTTP(S) exchange with a fresh client: no connection is kept or reused,
// no proxy is used, certificates and host names are verified against the
// system's trust store, and the exchange is bounded in time and size.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct HttpLimits {
  // Until the TCP (and TLS) connection is up.
  std::chrono::milliseconds connect{10'000};
  // The whole exchange, from the start of connecting to the last byte of
  // the answer, redirects included.
  std::chrono::milliseconds total{60'000};
  // An answer body (after unpacking) longer than this fails the exchange as
  // soon as it is known to be too long; it is never held whole.
  std::uint64_t maxBody = std::uint64_t{256} << 20;
  // For an answer that is only shown, never used (an upload's): when not 0,
  // at most this many bytes of the body are kept and the rest is read and
  // counted (HttpResponse::bodyDropped), never held, so maxBody does not
  // apply; and a body that breaks off after the status arrived (reset, time
  // limit, fewer bytes than declared) leaves the exchange complete, with the
  // cause in HttpResponse::bodyError.
  std::uint64_t keepBody = 0;
  // A PEM file of CA certificates trusted instead of the system's roots;
  // empty: the system's roots.
  std::string caFile{};
  // When set and true, the exchange ends as a failure within about a
  // second, or does not start: a stop must not wait for a slow server.
  const std::atomic<bool>* cancel = nullptr;
};

struct BasicAuth {
  std::string username;
  std::string password;
};

struct HttpRequest {
  std::string method = "POST";  // "POST" or "GET"
  std::string url;              // http:// or https:// only
  std::optional<BasicAuth> auth;
  std::vector<std::pair<std::string, std::string>> headers;
  std::span<const std::uint8_t> body;  // sent with its length, never chunked
  // Redirects followed, each only to an https:// URL; a redirect to anything
  // else fails the exchange. 0 returns a redirect as the answer.
  int maxRedirects = 0;
  // Asks for a gzip-compressed answer, which is unpacked before it is
  // returned (and before maxBody is applied).
  bool acceptGzip = false;
};

struct HttpResponse {
  int status = 0;
  std::string body;
  // With HttpLimits::keepBody: the bytes of the body read beyond those kept,
  // and why the body ended early (empty when it came whole).
  std::uint64_t bodyDropped = 0;
  std::string bodyError;
  // The URL that gave this answer (differs from the request's after redirects).
  std::string url;
  // True when this answer came over HTTPS with the server's certificate
  // verified (always the case for an https:// URL that completed).
  bool verifiedHttps = false;
};

struct HttpResult {
  // Empty when the exchange completed (whatever the status); otherwise the
  // method, the URL and the cause, e.g.
  // Post "http://127.0.0.1:10252/x": connection refused.
  std::string error;
  // Set with an error when the failure came before any byte of the request
  // left (no connection, name not resolved, TLS handshake refused): the
  // server cannot have received it. A failure after the request went out (a
  // time-out waiting for the answer, a reset) leaves it unset, since the
  // server may have taken the request all the same.
  bool notSent = false;
  HttpResponse response;

  bool ok() const { return error.empty(); }
};

// Performs the request and reads the whole answer. Never throws for network
// failures; those come back in HttpResult::error.
HttpResult HttpExchange(const HttpRequest& request, const HttpLimits& limits = {});

}  // namespace platform
