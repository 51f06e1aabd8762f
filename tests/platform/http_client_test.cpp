#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/loopback_http.h"

namespace platform {
namespace {

using testsupport::LoopbackHttpServer;

std::vector<std::uint8_t> bytesOf(const std::string& s) {
  return {s.begin(), s.end()};
}

void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  if (value.empty()) {
    unsetenv(name);
  } else {
    setenv(name, value.c_str(), 1);
  }
#endif
}

TEST(HttpExchange, PostsBodyWithLengthHeadersAndBasicAuth) {
  LoopbackHttpServer server;
  server.answer(201, "accepted");
  server.start();
  const std::string binary("\x1f\x8b\x00zero\x00byte", 12);
  const auto body = bytesOf(binary);
  HttpRequest req;
  req.url = server.url("/api/x/");
  req.auth = BasicAuth{"demo", "s3cret:x"};
  req.headers = {{"X-Talvex-Source", "tag"}, {"Content-Type", "application/octet-stream"}};
  req.body = body;

  const HttpResult res = HttpExchange(req);
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(res.response.status, 201);
  EXPECT_EQ(res.response.body, "accepted");

  const auto got = server.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/api/x/");
  EXPECT_EQ(got[0].body, binary);
  EXPECT_EQ(got[0].header("Content-Length"), "12");
  EXPECT_FALSE(got[0].has("Transfer-Encoding"));
  EXPECT_FALSE(got[0].has("Expect"));
  EXPECT_EQ(got[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got[0].header("X-Talvex-Source"), "tag");
  EXPECT_EQ(got[0].header("Authorization"), "Basic ZGVtbzpzM2NyZXQ6eA==");  // demo:s3cret:x
}

TEST(HttpExchange, SendsNoAuthorizationWithoutCredentials) {
  LoopbackHttpServer server;
  server.start();
  HttpRequest req;
  req.url = server.url("/netflow-processing");
  const auto body = bytesOf("x");
  req.body = body;
  ASSERT_TRUE(HttpExchange(req).ok());
  const auto got = server.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].has("Authorization"));
}

TEST(HttpExchange, AnErrorStatusIsACompletedExchange) {
  LoopbackHttpServer server;
  server.answer(500, "broken");
  server.start();
  HttpRequest req;
  req.url = server.url("/");
  const HttpResult res = HttpExchange(req);
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(res.response.status, 500);
  EXPECT_EQ(res.response.body, "broken");
}

TEST(HttpExchange, GetReadsTheAnswer) {
  LoopbackHttpServer server;
  server.answer(200, "{\"a\":1}");
  server.start();
  HttpRequest req;
  req.method = "GET";
  req.url = server.url("/restart?service=netflow");
  const HttpResult res = HttpExchange(req);
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(res.response.body, "{\"a\":1}");
  const auto got = server.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].path, "/restart");
}

TEST(HttpExchange, RefusedConnectionNamesMethodAndUrl) {
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(testsupport::UnusedLoopbackPort()) + "/netflow-processing";
  const HttpResult res = HttpExchange(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error.rfind("Post \"" + req.url + "\": ", 0), 0u) << res.error;
  EXPECT_TRUE(res.notSent);
}

TEST(HttpExchange, FailedTlsHandshakeSendsNoRequest) {
  LoopbackHttpServer server;  // speaks plain HTTP only
  const int port = server.start();
  HttpRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(port) + "/x";
  const auto body = bytesOf("x");
  req.body = body;
  const HttpResult res =
      HttpExchange(req, HttpLimits{std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.notSent) << res.error;
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpExchange, ServerThatNeverAnswersHitsTheTimeLimit) {
  LoopbackHttpServer server;
  server.holdAnswers();
  server.start();
  HttpRequest req;
  req.url = server.url("/slow");
  const auto started = std::chrono::steady_clock::now();
  const HttpResult res =
      HttpExchange(req, HttpLimits{std::chrono::milliseconds(500), std::chrono::milliseconds(400)});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error.find(req.url), std::string::npos) << res.error;
  // The request was out when the time ran out: the server may have it.
  EXPECT_FALSE(res.notSent);
  EXPECT_GE(took, std::chrono::milliseconds(350));
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(HttpExchange, RejectsAUrlWithoutWebScheme) {
  for (const char* url : {"127.0.0.1:1/x", "ftp://127.0.0.1/x", "/api/1.0/x", ""}) {
    HttpRequest req;
    req.url = url;
    const HttpResult res = HttpExchange(req);
    EXPECT_FALSE(res.ok()) << url;
    EXPECT_NE(res.error.find(std::string("\"") + url + "\""), std::string::npos) << res.error;
  }
}

TEST(HttpExchange, IgnoresProxySettingsOfTheEnvironment) {
  LoopbackHttpServer server;
  server.start();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testsupport::UnusedLoopbackPort());
  setEnv("http_proxy", proxy);
  setEnv("HTTP_PROXY", proxy);
  HttpRequest req;
  req.url = server.url("/");
  const HttpResult res = HttpExchange(req);
  setEnv("http_proxy", "");
  setEnv("HTTP_PROXY", "");
  EXPECT_TRUE(res.ok()) << res.error;
}

TEST(HttpExchange, NamesThePlatformWords) {
  const std::string os = OsWord();
  EXPECT_TRUE(os == "linux" || os == "windows") << os;
  const std::string arch = ArchWord();
  EXPECT_FALSE(arch.empty());
  EXPECT_NE(arch, "unknown");
}

}  // namespace
}  // namespace platform
