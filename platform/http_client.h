#pragma once

// One HTTP(S) exchange with a fresh client: no connection is kept or reused,
// no proxy is used, certificates and host names are verified against the
// system's trust store, and the exchange is bounded in time.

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
  // the answer.
  std::chrono::milliseconds total{60'000};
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
};

struct HttpResponse {
  int status = 0;
  std::string body;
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

// "linux"/"windows" and the architecture word ("amd64", "386", "arm64", ...)
// of this build, as the upload's source tag names them.
const char* OsWord();
const char* ArchWord();

}  // namespace platform
