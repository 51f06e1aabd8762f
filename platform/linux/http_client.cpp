#include "platform/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/common/http_common.h"

namespace platform {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string* body = nullptr;
  std::uint64_t limit = 0;
  bool tooLarge = false;
  std::uint64_t keep = 0;  // HttpLimits::keepBody
  std::uint64_t* dropped = nullptr;
};

size_t collectBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (sink->keep != 0) {
    detail::KeepBodyPart(*sink->body, sink->keep, std::string_view(data, n), *sink->dropped);
    return n;
  }
  if (sink->body->size() + n > sink->limit) {
    sink->tooLarge = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, n);
  return n;
}

// libcurl asks this at least once a second, also while it waits.
int abortWhenCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// Keeps the Location header of the last answer (a redirect's headers come
// before its body; a later answer starts with its status line).
size_t collectHeader(char* data, size_t size, size_t count, void* user) {
  auto* location = static_cast<std::string*>(user);
  const std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    location->clear();
  } else if (line.size() > 9) {
    std::string name(line.substr(0, 9));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "location:") {
      std::string_view value = line.substr(9);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
      location->assign(value);
    }
  }
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Whether a failed transfer ended before the request could be written: the
// connection (and, for https, the TLS session) was never up.
bool failedBeforeRequest(CURL* c, CURLcode rc, const std::string& url) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    // A request that could not be made never left.
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return true;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_OPERATION_TIMEDOUT: {
      // A time-out (or a cancel) counts only when it struck before the
      // connection was ready.
      curl_off_t connected = 0;
      curl_off_t secured = 0;
      curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
      curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &secured);
      const bool tls = url[4] == 's' || url[4] == 'S';  // the scheme is http or https, checked before
      return connected == 0 || (tls && secured == 0);
    }
    default:
      return false;
  }
}

// The failures that can strike once the status line and headers are in:
// the body was cut short.
bool bodyMayBreakOff(CURLcode rc) {
  switch (rc) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return true;
    default:
      return false;
  }
}

detail::SingleReply exchangeOnce(const HttpRequest& request, const HttpLimits& limits) {
  detail::SingleReply reply;
  // Without a scheme libcurl would guess one; a settings mistake should be
  // reported instead.
  if (!detail::HasWebScheme(request.url)) {
    reply.error = "unsupported protocol scheme";
    reply.notSent = true;
    return reply;
  }
  globalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    reply.error = "cannot create an HTTP client";
    reply.notSent = true;
    return reply;
  }
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed one by one by the caller, which checks each target.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // the timeouts must not use signals in a threaded process
  // Never through a proxy, whatever the environment says.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!limits.caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, limits.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  // A declared length beyond the limit fails before any of the body is read.
  if (limits.keepBody == 0) {
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBody));
  }
  if (request.acceptGzip) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");

  if (request.auth) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, request.auth->username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, request.auth->password.c_str());
  }

  curl_slist* rawHeaders = nullptr;
  for (const auto& [name, value] : request.headers) {
    rawHeaders = curl_slist_append(rawHeaders, (name + ": " + value).c_str());
  }
  // A 100-continue round trip only delays the upload.
  rawHeaders = curl_slist_append(rawHeaders, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(rawHeaders);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS,
                     request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  BodySink sink{&reply.response.body, limits.maxBody, false, limits.keepBody, &reply.response.bodyDropped};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.location);
  if (limits.cancel != nullptr) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, abortWhenCancelled);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(limits.cancel));
  }

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK && limits.keepBody != 0 && status != 0 && bodyMayBreakOff(rc)) {
    reply.response.status = static_cast<int>(status);
    reply.response.bodyError = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
    return reply;
  }
  if (rc != CURLE_OK) {
    if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      reply.error = detail::BodyTooLarge(limits.maxBody);
    } else {
      reply.error = rc == CURLE_ABORTED_BY_CALLBACK ? "cancelled"
                    : errbuf[0] != 0              ? errbuf
                                                  : curl_easy_strerror(rc);
    }
    reply.notSent = failedBeforeRequest(c, rc, request.url);
    reply.response = {};
    return reply;
  }
  reply.response.status = static_cast<int>(status);
  return reply;
}

}  // namespace

HttpResult HttpExchange(const HttpRequest& request, const HttpLimits& limits) {
  return detail::ExchangeFollowingRedirects(request, limits, exchangeOnce);
}

}  // namespace platform
