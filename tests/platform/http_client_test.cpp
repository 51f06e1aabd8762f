#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/common/http_common.h"
#include "tests/support/environment.h"
#include "tests/support/gzip.h"
#include "tests/support/loopback_http.h"
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
#include "tests/support/test_certificates.h"
#endif

namespace platform {
namespace {

using testsupport::LoopbackHttpServer;

std::vector<std::uint8_t> bytesOf(const std::string& s) {
  return {s.begin(), s.end()};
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
  testsupport::SetEnv("http_proxy", proxy);
  testsupport::SetEnv("HTTP_PROXY", proxy);
  HttpRequest req;
  req.url = server.url("/");
  const HttpResult res = HttpExchange(req);
  testsupport::SetEnv("http_proxy", "");
  testsupport::SetEnv("HTTP_PROXY", "");
  EXPECT_TRUE(res.ok()) << res.error;
}

// Text that compresses well but not to nothing.
std::string sampleText(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += "record " + std::to_string(i * 7919 % 1000) + ";";
  s.resize(n);
  return s;
}

TEST(HttpExchange, GzipAnswerIsUnpackedWhenAskedFor) {
  const std::string text = sampleText(100000);
  testsupport::LoopbackHttpServer server;
  server.route("/update", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(testsupport::GzipInOneCall(text), "application/octet-stream");
    } else {
      res.set_content(text, "application/octet-stream");
    }
  });
  server.start();
  for (bool gzip : {true, false}) {
    SCOPED_TRACE(gzip);
    HttpRequest req;
    req.url = server.url("/update");
    req.acceptGzip = gzip;
    const HttpResult res = HttpExchange(req);
    ASSERT_TRUE(res.ok()) << res.error;
    EXPECT_EQ(res.response.body, text);
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].header("Accept-Encoding").find("gzip"), std::string::npos);
  EXPECT_EQ(seen[1].header("Accept-Encoding"), "");
}

TEST(HttpExchange, AnswerBeyondTheSizeLimitFails) {
  struct Case {
    std::size_t size;
    bool chunked;  // no declared length: the limit must strike while reading
    bool gzip;     // the limit applies to the unpacked body
    bool ok;
  };
  const std::uint64_t limit = 50000;
  const Case cases[] = {
      {50000, false, false, true}, {50001, false, false, false}, {50000, true, false, true},
      {50001, true, false, false}, {50000, false, true, true},   {50001, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << (c.chunked ? " chunked" : "") << (c.gzip ? " gzip" : ""));
    const std::string text = sampleText(c.size);
    testsupport::LoopbackHttpServer server;
    server.route("/big", [&](const httplib::Request&, httplib::Response& res) {
      if (c.gzip) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(testsupport::GzipInOneCall(text), "application/octet-stream");
      } else if (c.chunked) {
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= text.size()) {
            sink.done();
          } else {
            const std::size_t n = std::min<std::size_t>(4096, text.size() - offset);
            sink.write(text.data() + offset, n);
          }
          return true;
        });
      } else {
        res.set_content(text, "application/octet-stream");
      }
    });
    server.start();
    HttpRequest req;
    req.url = server.url("/big");
    req.acceptGzip = c.gzip;
    HttpLimits limits;
    limits.maxBody = limit;
    const HttpResult res = HttpExchange(req, limits);
    EXPECT_EQ(res.ok(), c.ok) << res.error;
    if (c.ok) {
      EXPECT_EQ(res.response.body, text);
    } else {
      EXPECT_NE(res.error.find("larger than the limit of 50000 bytes"), std::string::npos) << res.error;
      EXPECT_TRUE(res.response.body.empty());
    }
  }
}

// An answer that is only shown: its head is kept, the rest only counted,
// and a body that breaks off after the status leaves the exchange complete.
// Without keepBody the same break fails the exchange.
TEST(HttpExchange, KeptBodyHoldsTheHeadOfAnyAnswerAndSurvivesABreak) {
  struct Case {
    const char* name;
    std::size_t length;    // bytes the server sends
    std::size_t declared;  // Content-Length it declares (0: the length)
    std::uint64_t keep;
    bool ok;
    std::size_t kept;
    std::uint64_t dropped;
    bool broken;
  };
  const Case cases[] = {
      {"small", 10, 0, 64, true, 10, 0, false},
      {"exactly kept", 64, 0, 64, true, 64, 0, false},
      {"large", 300'000, 0, 65536, true, 65536, 300'000 - 65536, false},
      {"larger than maxBody", 300'000, 0, 16, true, 16, 300'000 - 16, false},
      {"breaks off", 10, 1000, 64, true, 10, 0, true},
      {"breaks off beyond kept", 100, 1000, 64, true, 64, 36, true},
      {"breaks off, nothing kept", 10, 1000, 0, false, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text(c.length, 'r');
    LoopbackHttpServer server;
    server.route("/reply", [&](const httplib::Request&, httplib::Response& res) {
      if (c.declared == 0) {
        res.set_content(text, "text/plain");
        return;
      }
      res.set_content_provider(c.declared, "text/plain",
                               [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write(text.data(), text.size());
                                 return false;  // the connection ends here
                               });
    });
    server.start();
    HttpRequest req;
    req.url = server.url("/reply");
    HttpLimits limits;
    limits.maxBody = 100'000;
    limits.keepBody = c.keep;
    const HttpResult res = HttpExchange(req, limits);
    ASSERT_EQ(res.ok(), c.ok) << res.error;
    if (!c.ok) continue;
    EXPECT_EQ(res.response.status, 200);
    EXPECT_EQ(res.response.body, text.substr(0, c.kept));
    EXPECT_EQ(res.response.bodyDropped, c.dropped);
    EXPECT_EQ(!res.response.bodyError.empty(), c.broken) << res.response.bodyError;
  }
}

TEST(HttpExchange, RedirectsAreFollowedOnlyWhenAllowedAndOnlyToHttps) {
  testsupport::LoopbackHttpServer server;
  server.route("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/target");
  });
  server.route("/target", [](const httplib::Request&, httplib::Response& res) { res.set_content("here", "text/plain"); });
  server.start();
  HttpRequest req;
  req.url = server.url("/moved");

  // The upload follows none: the redirect is its answer.
  HttpResult res = HttpExchange(req);
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(res.response.status, 302);
  EXPECT_EQ(res.response.url, req.url);
  EXPECT_FALSE(res.response.verifiedHttps);

  // Allowed to follow, but the target is plain HTTP.
  req.maxRedirects = 5;
  res = HttpExchange(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error, "Post \"" + server.url("/target") + "\": redirect to a URL other than https refused");
  EXPECT_EQ(server.requests().size(), 2u) << "the target must not be asked";
}

TEST(HttpExchange, ResolvesRedirectTargets) {
  struct Case {
    const char* base;
    const char* location;
    const char* want;
  };
  const Case cases[] = {
      {"https://a.example/api/1.0/x/", "https://b.example:8443/y?z=1", "https://b.example:8443/y?z=1"},
      {"https://a.example/api/1.0/x/", "//b.example/y", "https://b.example/y"},
      {"https://a.example:444/api/1.0/x/", "/y", "https://a.example:444/y"},
      {"https://a.example/api/1.0/x/", "y", "https://a.example/api/1.0/x/y"},
      {"https://a.example/api/1.0/x", "../y/./z", "https://a.example/api/y/z"},
      {"https://a.example/api/x?q=1", "?q=2", "https://a.example/api/x?q=2"},
      {"https://a.example", "y", "https://a.example/y"},
      {"https://a.example/a/b", "/../../c#frag", "https://a.example/c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::ResolveReference(c.base, c.location), c.want) << c.base << " + " << c.location;
  }
  EXPECT_EQ(detail::UrlOrigin("HTTPS://User@Host.Example/x"), detail::UrlOrigin("https://host.example:443/y"));
  EXPECT_NE(detail::UrlOrigin("https://host.example/"), detail::UrlOrigin("http://host.example/"));
  EXPECT_NE(detail::UrlOrigin("https://[::1]:8443/"), detail::UrlOrigin("https://[::1]/"));
}

TEST(GzipInflater, UnpacksWholeStreamsAndRefusesBrokenOnes) {
  const std::string text = sampleText(70000);
  const std::string packed = testsupport::GzipInOneCall(text);
  struct Case {
    const char* name;
    std::string input;
    std::uint64_t limit;
    bool ok;
  };
  const Case cases[] = {
      {"whole", packed, 70000, true},
      {"cut short", packed.substr(0, packed.size() - 5), 70000, false},
      {"bytes after the end", packed + "xyz", 70000, false},
      {"not gzip", std::string(100, 'a'), 70000, false},
      {"beyond the limit", packed, 69999, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::GzipInflater inflater;
    std::string out;
    std::string err;
    // Fed in uneven pieces, as a network delivers it.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.input.data());
    for (std::size_t at = 0; at < c.input.size() && err.empty(); at += 777) {
      err = inflater.feed(std::span(bytes + at, std::min<std::size_t>(777, c.input.size() - at)), out, c.limit);
    }
    if (err.empty()) err = inflater.finish();
    EXPECT_EQ(err.empty(), c.ok) << err;
    if (c.ok) {
      EXPECT_EQ(out, text);
    }
  }
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
class HttpsExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs().error.empty()) << certs().error;
  }
  static const testsupport::TestCertificates& certs() { return testsupport::TestCertificates::Get(); }
  static HttpLimits trusting() {
    HttpLimits limits;
    limits.caFile = certs().caCert;
    return limits;
  }
};

TEST_F(HttpsExchange, VerifiesCertificateAndNameBeforeSendingAnything) {
  struct Case {
    const char* name;
    bool otherName;     // the server's certificate is for another name
    bool trustTestCa;   // else only the system's roots
    bool ok;
  };
  const Case cases[] = {
      {"certificate for 127.0.0.1 from the trusted CA", false, true, true},
      {"certificate for another name", true, true, false},
      {"CA unknown to the system", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LoopbackHttpServer server(c.otherName ? certs().otherCert : certs().serverCert,
                                           c.otherName ? certs().otherKey : certs().serverKey);
    ASSERT_TRUE(server.valid());
    server.route("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("fine", "text/plain"); });
    server.start();
    HttpRequest req;
    req.url = server.url("/x");
    req.auth = BasicAuth{"user", "secret"};
    const auto body = bytesOf("payload=1");
    req.body = body;
    const HttpResult res = HttpExchange(req, c.trustTestCa ? trusting() : HttpLimits{});
    EXPECT_EQ(res.ok(), c.ok) << res.error;
    if (c.ok) {
      EXPECT_EQ(res.response.body, "fine");
      EXPECT_TRUE(res.response.verifiedHttps);
      EXPECT_EQ(server.requests().size(), 1u);
    } else {
      EXPECT_EQ(res.error.rfind("Post \"" + req.url + "\": ", 0), 0u) << res.error;
      EXPECT_FALSE(res.response.verifiedHttps);
      EXPECT_TRUE(server.requests().empty()) << "nothing may reach a server that failed verification";
    }
  }
}

TEST_F(HttpsExchange, FollowsRedirectsLikeABrowserUpToTheLimit) {
  testsupport::LoopbackHttpServer server(certs().serverCert, certs().serverKey);
  testsupport::LoopbackHttpServer plain;
  plain.route(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  plain.start();
  // /hop/<status>/<n> redirects with that status to /hop/<status>/<n-1>; /hop/<status>/0 answers.
  server.route(R"(/hop/(\d+)/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int status = std::stoi(req.matches[1]);
    const int n = std::stoi(req.matches[2]);
    if (n == 0) {
      res.set_content(req.method + " " + req.body, "text/plain");
      return;
    }
    res.status = status;
    res.set_header("Location", "/hop/" + std::to_string(status) + "/" + std::to_string(n - 1));
  });
  server.route("/to-plain", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", plain.url("/x"));
  });
  server.start();

  struct Case {
    std::string path;
    std::string answer;  // empty: the exchange fails
    std::size_t requests;
    std::string error;
  };
  const Case cases[] = {
      {"/hop/302/1", "GET ", 2, ""},  // a POST becomes a GET without body
      {"/hop/303/1", "GET ", 2, ""},
      {"/hop/301/1", "GET ", 2, ""},
      {"/hop/307/2", "POST payload=1", 3, ""},  // method and body kept
      {"/hop/308/5", "POST payload=1", 6, ""},
      {"/hop/302/6", "", 6, "stopped after 5 redirects"},
      {"/to-plain", "", 1, "redirect to a URL other than https refused"},
  };
  const auto body = bytesOf("payload=1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t before = server.requests().size();
    HttpRequest req;
    req.url = server.url(c.path);
    req.auth = BasicAuth{"user", "secret"};
    req.body = body;
    req.maxRedirects = 5;
    const HttpResult res = HttpExchange(req, trusting());
    const auto seen = server.requests();
    EXPECT_EQ(seen.size() - before, c.requests);
    if (c.answer.empty()) {
      EXPECT_NE(res.error.find(c.error), std::string::npos) << res.error;
      continue;
    }
    ASSERT_TRUE(res.ok()) << res.error;
    EXPECT_EQ(res.response.body, c.answer);
    EXPECT_TRUE(res.response.verifiedHttps);
    EXPECT_NE(res.response.url, req.url);
    // Same origin all the way: the credentials go along.
    EXPECT_EQ(seen.back().header("Authorization"), "Basic dXNlcjpzZWNyZXQ=");
  }
  EXPECT_TRUE(plain.requests().empty());
}
#endif

}  // namespace
}  // namespace platform
