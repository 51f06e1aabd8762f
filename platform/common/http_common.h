#pragma once

// Private to platform/: what the libcurl and WinHTTP clients share.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/http_client.h"

namespace platform::detail {

// The start of every failure text: the method as a word ("Post", "Get") and
// the URL in quotes, e.g. Post "http://127.0.0.1:10252/netflow-processing": .
std::string HttpErrorPrefix(const std::string& method, const std::string& url);

// True for http:// and https:// URLs (scheme in any letter case). Anything
// else is refused rather than guessed at.
bool HasWebScheme(std::string_view url);
bool IsHttpsUrl(std::string_view url);

// The absolute URL that a Location header names, relative to the URL that
// answered with it (references as in RFC 3986, section 5.2).
std::string ResolveReference(const std::string& base, const std::string& reference);

// Scheme, host and port of a URL, lower-cased and with the default port
// filled in: credentials go only back to the origin they were meant for.
std::string UrlOrigin(std::string_view url);

// What one system's client does for one request: no redirects followed.
// The error holds the cause only; the caller puts the prefix in front.
struct SingleReply {
  std::string error;
  bool notSent = false;  // as HttpResult::notSent
  HttpResponse response;
  std::string location;  // the Location header, when the answer has one
};
using SingleExchange = std::function<SingleReply(const HttpRequest&, const HttpLimits&)>;

// Performs the request through one, following redirects as the request
// allows, all of it within limits.total.
HttpResult ExchangeFollowingRedirects(const HttpRequest& request, const HttpLimits& limits,
                                      const SingleExchange& one);

// The failure text of an answer that outgrew the limit.
std::string BodyTooLarge(std::uint64_t limit);

// A piece of an answer that is only shown (HttpLimits::keepBody): appended
// to body while it holds fewer than keep bytes, the rest counted in dropped.
void KeepBodyPart(std::string& body, std::uint64_t keep, std::string_view piece, std::uint64_t& dropped);

// Unpacks a gzip stream as it arrives, appending to out and failing once
// out would grow beyond the limit.
class GzipInflater {
 public:
  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Empty on success, else the cause.
  std::string feed(std::span<const std::uint8_t> in, std::string& out, std::uint64_t limit);
  // Empty when the stream ended completely.
  std::string finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::detail
