// The program's control API on its fixed ports: the companion's call on
// 127.0.0.1:10256 and the restart request to 127.0.0.1:10258. Fixed ports
// are only used inside a private network namespace, so the test never
// meets another program (or another test run) on them.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/loopback_http.h"
#include "tests/support/private_network.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::ReadFile;
using testsupport::WaitUntil;

constexpr const char* kInnerEnv = "TALVEX_PRIVATE_NET";
constexpr auto kLimit = std::chrono::seconds(20);

// Runs InPrivateNetwork below again, in a network namespace of its own.
TEST(ControlAPIProgram, AnswersTheCompanionOnItsFixedPorts) {
  testsupport::RunInPrivateNetwork(kInnerEnv, "ControlAPIProgram.InPrivateNetwork", "talvex-ctlapi-outer",
                                   std::chrono::seconds(60));
}

TEST(ControlAPIProgram, InPrivateNetwork) {
  if (std::getenv(kInnerEnv) == nullptr) {
    GTEST_SKIP() << "runs only inside AnswersTheCompanionOnItsFixedPorts";
  }
  if (fs::exists("/opt/vq/configs/client-tools.json")) {
    GTEST_SKIP() << "a companion configuration file on this machine would override the test's settings";
  }
  // The stand-in companion on its fixed port.
  testsupport::LoopbackHttpServer companion;
  companion.route("/restart", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("restarting", "text/plain");
  });
  ASSERT_EQ(companion.start(10258), 10258);

  const testsupport::TempFolder folder("talvex-ctlapi-inner");
  const fs::path dir = folder.path();
  std::ofstream(dir / "settings.json") << R"({"enabled": false, "listen_on": "127.0.0.1:0"})";
  ChildProcess collector(TALVEX_COLLECTOR_EXE, {"internal"}, dir);
  ASSERT_TRUE(collector.started());
  const fs::path log = dir / "netflow-collector.log";
  EXPECT_TRUE(WaitUntil(kLimit, [&] {
    return ReadFile(log).find("API is listening on port 127.0.0.1:10256\n") != std::string::npos;
  })) << ReadFile(log);

  httplib::Client cli("127.0.0.1", 10256);
  cli.set_connection_timeout(1, 0);
  // The listening line comes just before the bind.
  auto res = cli.Get("/settings-updated");
  for (int i = 0; !res && i < 100; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res = cli.Get("/settings-updated");
  }
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ok");
  EXPECT_FALSE(companion.waitFor(1, kLimit).empty());
  EXPECT_TRUE(WaitUntil(kLimit, [&] {
    return ReadFile(log).find("Settings changed, restarting netflow service.\n") != std::string::npos;
  }));
  const auto restarts = companion.requests();
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].method, "GET");
  EXPECT_EQ(restarts[0].target, "/restart?service=netflow");

  collector.signal(SIGTERM);
  EXPECT_TRUE(collector.wait(kLimit));
}

}  // namespace
