#include "collector/control_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collector/service.h"
#include "tests/collector/intake_fixture.h"
#include "tests/support/loopback_http.h"
#include "tests/support/tcp_peer.h"
#include "tools/packetbuild/packetbuild.h"

namespace collector::testing {
namespace {

using ::testing::StartsWith;

constexpr const char* kRestartLine = "[INFO] Settings changed, restarting netflow service.\n";

// A control API on a free loopback port whose restart requests go to a
// stand-in companion on a port of its own.
class ControlAPITest : public IntakeFixture {
 protected:
  ControlAPITest() {
    options_.companionPort = static_cast<std::uint16_t>(companion_.start());
    options_.port = static_cast<std::uint16_t>(testsupport::UnusedLoopbackPort());
  }
  ~ControlAPITest() override {
    companion_.release();
    if (api_) api_->stop();
    if (serving_.joinable()) serving_.join();
  }

  // Starts serving and waits until the port answers.
  void StartAPI() {
    api_ = std::make_unique<ControlAPIContext>(*logger_, options_);
    serving_ = std::thread([this] { api_->startRestfulAPI(); });
    ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(Client().Get("/ready")); }))
        << "the control API does not answer";
  }

  httplib::Client Client() const {
    httplib::Client cli("127.0.0.1", options_.port);
    cli.set_url_encode(false);  // targets go out exactly as written
    cli.set_connection_timeout(2, 0);
    cli.set_read_timeout(5, 0);
    return cli;
  }

  httplib::Result Send(const std::string& method, const std::string& target, httplib::Headers headers = {},
                       const std::string& body = "") {
    httplib::Request req;
    req.method = method;
    req.path = target;
    req.headers = std::move(headers);
    req.body = body;
    return Client().send(req);
  }

  std::string OwnHost() const { return "127.0.0.1:" + std::to_string(options_.port); }

  // Waits (bounded) for n restart requests at the companion, then a while
  // longer for any that should not come; returns how many arrived.
  std::size_t RestartsSettledAt(std::size_t n) {
    companion_.waitFor(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return companion_.requests().size();
  }

  testsupport::LoopbackHttpServer companion_;
  ControlAPIOptions options_;
  std::unique_ptr<ControlAPIContext> api_;
  std::thread serving_;
};

TEST_F(ControlAPITest, RouterAnswersEveryRequestAndOnlyAcceptedGetsRestart) {
  StartAPI();
  const std::string port = std::to_string(options_.port);
  struct Case {
    std::string method;
    std::string target;
    httplib::Headers headers;  // "Host: @" stands for the endpoint's own address
    int status;
    std::string body;
    std::string location;  // expected Location header (the client decodes it), empty for none
    std::size_t restarts;
  };
  const std::string notFound = "404 page not found\n";
  const std::vector<Case> cases = {
      {"GET", "/settings-updated", {}, 200, "ok", "", 1},
      {"GET", "/settings-updated?a=1&b", {}, 200, "ok", "", 1},
      {"GET", "/settings-updated?", {}, 200, "ok", "", 1},
      {"GET", "/settings%2Dupdated", {}, 200, "ok", "", 1},
      {"GET", "/settings-updated", {{"Host", "localhost:" + port}}, 200, "ok", "", 1},
      {"GET", "/settings-updated", {{"Host", "LocalHost:" + port}}, 200, "ok", "", 1},
      {"GET", "/settings-updated", {{"Sec-Fetch-Site", "none"}}, 200, "ok", "", 1},
      {"GET", "/settings-updated", {{"Sec-Fetch-Site", "same-origin"}}, 200, "ok", "", 1},
      // Every other method on the route, HEAD too.
      {"POST", "/settings-updated", {}, 405, "", "", 0},
      {"HEAD", "/settings-updated", {}, 405, "", "", 0},
      {"PUT", "/settings-updated?x=1", {}, 405, "", "", 0},
      {"DELETE", "/settings-updated", {}, 405, "", "", 0},
      {"OPTIONS", "/settings-updated", {}, 405, "", "", 0},
      {"PATCH", "/settings-updated", {}, 405, "", "", 0},
      {"TRACE", "/settings-updated", {}, 405, "", "", 0},
      // Other paths, however close.
      {"GET", "/settings-updated/", {}, 404, notFound, "", 0},
      {"GET", "/settings-updated%2F", {}, 404, notFound, "", 0},
      {"GET", "/Settings-Updated", {}, 404, notFound, "", 0},
      {"GET", "/", {}, 404, notFound, "", 0},
      {"GET", "/restart?service=netflow", {}, 404, notFound, "", 0},
      {"POST", "/other", {}, 404, notFound, "", 0},
      // Unclean paths, whatever the method; the query goes along.
      {"GET", "//settings-updated", {}, 301, "", "/settings-updated", 0},
      {"GET", "/a/../settings-updated?q=1", {}, 301, "", "/settings-updated?q=1", 0},
      {"GET", "/./settings-updated", {}, 301, "", "/settings-updated", 0},
      {"GET", "/settings-updated/.", {}, 301, "", "/settings-updated", 0},
      {"GET", "/%2e%2e/settings-updated", {}, 301, "", "/settings-updated", 0},
      {"GET", "/settings-updated//", {}, 301, "", "/settings-updated/", 0},
      {"GET", "/..", {}, 301, "", "/", 0},
      {"POST", "//settings-updated", {}, 301, "", "/settings-updated", 0},
      // A decoded line end goes back into the Location escaped: no header
      // is added, and the library would drop a Location holding a line end.
      {"GET", "//%0D%0ASet-Cookie:%20a=b", {}, 301, "", "/\r\nSet-Cookie: a=b", 0},
      // Requests that a browser sent for a page.
      {"GET", "/settings-updated", {{"Origin", "http://evil.example"}}, 403, "", "", 0},
      {"GET", "/settings-updated", {{"Origin", "null"}}, 403, "", "", 0},
      {"GET", "/settings-updated", {{"Sec-Fetch-Site", "cross-site"}}, 403, "", "", 0},
      {"GET", "/settings-updated", {{"Sec-Fetch-Site", "same-site"}}, 403, "", "", 0},
      {"GET", "/settings-updated", {{"Host", "evil.example:" + port}}, 403, "", "", 0},
      {"GET", "/settings-updated", {{"Host", "127.0.0.1:1"}}, 403, "", "", 0},
      {"GET", "/settings-updated", {{"Host", "127.0.0.1"}}, 403, "", "", 0},
      {"POST", "/settings-updated", {{"Origin", "http://evil.example"}}, 403, "", "", 0},
      {"GET", "/elsewhere", {{"Origin", "http://evil.example"}}, 403, "", "", 0},
  };

  std::size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const std::size_t restartLinesBefore = CountLines(kRestartLine);
    auto res = Send(c.method, c.target, c.headers, c.method == "POST" ? "a=1" : "");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    if (c.status == 403) {
      EXPECT_THAT(res->body, StartsWith("403 "));
    } else {
      EXPECT_EQ(res->body, c.body);
    }
    if (!res->body.empty()) {
      EXPECT_THAT(res->get_header_value("Content-Type"), StartsWith("text/plain"));
    }
    EXPECT_EQ(res->get_header_value("Location"), c.location);
    EXPECT_FALSE(res->has_header("Set-Cookie"));
    expected += c.restarts;
    EXPECT_EQ(companion_.waitFor(expected).size(), expected);
    if (c.restarts > 0) {
      EXPECT_TRUE(WaitFor([&] { return CountLines(kRestartLine) == restartLinesBefore + c.restarts; }));
    }
  }

  EXPECT_EQ(RestartsSettledAt(expected), expected) << "a refused or unrouted request sent a restart";
  EXPECT_EQ(CountLines(kRestartLine), expected);
  for (const auto& r : companion_.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/restart?service=netflow");
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(options_.companionPort));
    EXPECT_EQ(r.body, "");
  }
}

// A page may POST anything, but its body must never be served as a request
// of its own on a kept-alive connection: it would carry none of the
// browser's headers. The body follows the headers late, when the refusal
// has been sent and the server waits for the connection's next request.
TEST_F(ControlAPITest, BodyOfARefusedRequestIsNeverServedAsARequest) {
  StartAPI();
  const std::string hidden = "GET /settings-updated HTTP/1.1\r\nHost: " + OwnHost() + "\r\n\r\n";
  httplib::Client cli = Client();
  cli.set_keep_alive(true);
  auto res = cli.Post(
      "/settings-updated", {{"Origin", "http://evil.example"}}, hidden.size(),
      [&](std::size_t, std::size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sink.write(hidden.data(), hidden.size());
        return true;
      },
      "text/plain");
  if (res) {  // the server may close before the body is sent
    EXPECT_EQ(res->status, 403);
  }
  EXPECT_EQ(RestartsSettledAt(0), 0u);
}

// Peers that connect and say nothing, or send a request a byte at a time,
// hold a slot each and no more: the companion's call is answered at once,
// and a trickling peer is cut off at the deadline for its whole request.
TEST_F(ControlAPITest, IdleAndTricklingPeersCannotHoldUpTheCompanionsCall) {
  ASSERT_TRUE(testsupport::AllowOpenFiles(1500));
  StartAPI();
  std::vector<std::unique_ptr<testsupport::TcpPeer>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<testsupport::TcpPeer>(options_.port));
    ASSERT_TRUE(idle.back()->connected()) << "idle peer " << i;
  }
  std::vector<std::unique_ptr<testsupport::TcpPeer>> tricklers;
  for (int i = 0; i < 16; ++i) {
    tricklers.push_back(std::make_unique<testsupport::TcpPeer>(options_.port));
    ASSERT_TRUE(tricklers.back()->connected()) << "trickling peer " << i;
  }
  std::atomic<bool> done{false};
  struct Joined {
    std::thread t;
    std::atomic<bool>& done;
    ~Joined() {
      done = true;
      if (t.joinable()) t.join();
    }
  } trickle{{}, done};
  trickle.t = std::thread([&] {
    const std::string request = "GET /settings-updated HTTP/1.1\r\n";
    for (std::size_t at = 0; at < request.size() && !done; ++at) {
      for (auto& t : tricklers) (void)t->send(request.substr(at, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
  });

  // The descriptors of this process now run past what the HTTP client
  // library can wait on: the call goes out as the companion's bytes.
  const auto sent = std::chrono::steady_clock::now();
  testsupport::TcpPeer companionCall(options_.port);
  ASSERT_TRUE(companionCall.connected());
  ASSERT_TRUE(companionCall.send("GET /settings-updated HTTP/1.1\r\nHost: " + OwnHost() + "\r\n\r\n"));
  std::string answer;
  ASSERT_TRUE(companionCall.closedWithin(std::chrono::seconds(10), &answer));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\nok"));
  EXPECT_EQ(RestartsSettledAt(1), 1u);

  for (std::size_t i = 0; i < tricklers.size(); ++i) {
    EXPECT_TRUE(tricklers[i]->closedWithin(std::chrono::seconds(8)))
        << "trickling peer " << i << " still open";
  }
}

// Without the deadline's help, the bounds alone make room: the newest
// connection from an address pushes out that address's idle ones.
TEST_F(ControlAPITest, IdlePeersGiveWayToANewcomer) {
  ASSERT_TRUE(testsupport::AllowOpenFiles(1500));
  options_.limits.requestDeadline = std::chrono::minutes(2);
  StartAPI();
  std::vector<std::unique_ptr<testsupport::TcpPeer>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<testsupport::TcpPeer>(options_.port));
    ASSERT_TRUE(idle.back()->connected()) << "idle peer " << i;
  }
  testsupport::TcpPeer companionCall(options_.port);
  ASSERT_TRUE(companionCall.send("GET /settings-updated HTTP/1.1\r\nHost: " + OwnHost() + "\r\n\r\n"));
  std::string answer;
  ASSERT_TRUE(companionCall.closedWithin(std::chrono::seconds(10), &answer));
  EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\nok"));

  std::size_t open = 0;
  for (auto& p : idle) open += p->closedWithin(std::chrono::milliseconds(20)) ? 0 : 1;
  EXPECT_LE(open, options_.limits.maxPerAddress);
}

// What the router is handed, and what is answered before it is asked.
TEST(ControlRequestHead, IsAnsweredOnlyWhenWholeAndWellFormed) {
  struct Case {
    std::string received;
    std::string answerStart;  // empty: no answer yet
    std::string target;       // what the router saw, when it was asked
  };
  const Case cases[] = {
      {"", "", ""},
      {"GET /settings-updated HTTP/1.1\r\nHost: x\r\n", "", ""},
      {"GET /a?b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n", "/a?b"},
      {"\r\nGET /a HTTP/1.0\n\n", "HTTP/1.1 200 OK\r\n", "/a"},
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", "/a"},
      {"GET /a\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", ""},
      {"GET  /a HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", ""},
      {"GET /a HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", ""},
      {"GET /a HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", ""},
      {"GET /a HTTP/1.1\r\nBad Name: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    std::string seen;
    const auto answer = AnswerRequestHead(c.received, [&](const ControlRequest& req) {
      seen = req.target;
      ControlResponse res;
      res.body = "ok";
      return res;
    });
    ASSERT_EQ(answer.has_value(), !c.answerStart.empty());
    if (!answer) continue;
    EXPECT_THAT(*answer, StartsWith(c.answerStart));
    EXPECT_EQ(seen, c.target);
  }
}

TEST_F(ControlAPITest, ListeningLineNamesTheEndpoint) {
  StartAPI();
  EXPECT_EQ(CountLines("[INFO] API is listening on port 127.0.0.1:" + std::to_string(options_.port) + "\n"),
            1u);
}

TEST_F(ControlAPITest, TwoGetsInQuickSuccessionSendTwoRestarts) {
  StartAPI();
  auto first = Send("GET", "/settings-updated");
  auto second = Send("GET", "/settings-updated");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "ok");
  EXPECT_EQ(second->body, "ok");
  EXPECT_EQ(RestartsSettledAt(2), 2u);
}

TEST_F(ControlAPITest, RestartsBeyondFourInFlightMergeIntoTheNextOne) {
  StartAPI();
  companion_.holdAnswers();
  for (int i = 0; i < 4; i++) ASSERT_EQ(Send("GET", "/settings-updated")->body, "ok");
  ASSERT_EQ(companion_.waitFor(4).size(), 4u);

  // The companion holds all four: later calls are answered at once and
  // wait together for a free slot.
  for (int i = 0; i < 3; i++) {
    const auto sent = std::chrono::steady_clock::now();
    auto res = Send("GET", "/settings-updated?n=" + std::to_string(i));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "ok");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(companion_.requests().size(), 4u) << "more than four restart requests in flight";

  companion_.release();
  EXPECT_EQ(RestartsSettledAt(5), 5u) << "the held calls make exactly one more restart";
  EXPECT_EQ(CountLines(kRestartLine), 5u);

  // With the slots free again every call counts once more.
  ASSERT_EQ(Send("GET", "/settings-updated")->status, 200);
  EXPECT_EQ(RestartsSettledAt(6), 6u);
}

TEST_F(ControlAPITest, StopEndsTheServerAtAnyTime) {
  // Before it started: startRestfulAPI returns at once without listening.
  {
    ControlAPIContext api(*logger_, options_);
    api.stop();
    api.startRestfulAPI();
  }
  EXPECT_EQ(CountLines("API is listening"), 0u);
  // While it serves, with a restart in flight at a companion that holds it.
  StartAPI();
  companion_.holdAnswers();
  ASSERT_EQ(Send("GET", "/settings-updated")->status, 200);
  ASSERT_EQ(companion_.waitFor(1).size(), 1u);
  const auto stopped = std::chrono::steady_clock::now();
  std::thread releaser([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    companion_.release();
  });
  std::thread concurrentStop([this] { api_->stop(); });
  api_->stop();
  concurrentStop.join();
  serving_.join();
  releaser.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
  EXPECT_FALSE(Client().Get("/settings-updated")) << "the port still answers after stop";
}

// The port is taken (here by another collector's API): the listening line,
// the bind error after it, and the service still collects flows.
TEST_F(ControlAPITest, BusyPortLeavesTheCollectorRunningWithoutTheAPI) {
  StartAPI();  // holds the port

  ControlAPIContext second(*logger_, options_);
  settings_.IsStandalone = false;
  settings_.Enabled = true;
  Service service(ServiceContext{
      .logger = *logger_,
      .settings = settings_,
      .nc = nc_,
      .entryProcessor = {},
      .controlAPI = [&second] { second.startRestfulAPI(); },
      .finish = {},
  });
  EXPECT_FALSE(service.Start());
  const std::string endpoint = "127.0.0.1:" + std::to_string(options_.port);
  ASSERT_TRUE(WaitForLine("[ERROR] listen tcp " + endpoint + ": bind: "));
  ASSERT_TRUE(WaitForLine("UDP server started"));

  std::vector<std::string> apiLines;
  for (const auto& l : AllMessages()) {
    if (l.find("API is listening on port ") != std::string::npos ||
        l.find("listen tcp ") != std::string::npos) {
      apiLines.push_back(l);
    }
  }
  ASSERT_EQ(apiLines.size(), 3u);  // the first API's line, then the second's two
  EXPECT_EQ(apiLines[1], "[INFO] API is listening on port " + endpoint + "\n");
  EXPECT_THAT(apiLines[2], StartsWith("[ERROR] listen tcp " + endpoint + ": bind: "));
  EXPECT_GT(apiLines[2].size(), ("[ERROR] listen tcp " + endpoint + ": bind: \n").size())
      << "no reason given";

  auto intake = nc_.server.load();
  ASSERT_TRUE(intake);
  auto sender = Sender(platform::EndpointText(intake->LocalEndpoint()));
  IntakeFixture::Send(*sender, packetbuild::V5Datagram{}.record("10.0.0.1", 1000, "10.0.0.2", 80).bytes());
  EXPECT_EQ(TakeEntries(1).size(), 1u) << "flows are no longer collected";

  // The first API still owns the port.
  auto res = Send("GET", "/settings-updated");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
  EXPECT_FALSE(service.Stop());
}

}  // namespace
}  // namespace collector::testing
