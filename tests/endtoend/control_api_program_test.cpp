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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/endtoend/process_runner.h"

namespace {

namespace fs = std::filesystem;
using endtoend::ChildProcess;
using endtoend::readFile;

constexpr const char* kInnerEnv = "TALVEX_PRIVATE_NET";
constexpr auto kLimit = std::chrono::seconds(20);

fs::path freshDir(const std::string& name) {
  const fs::path d = fs::temp_directory_path() / ("talvex-ctlapi-" + std::to_string(getpid()) + "-" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

template <typename F>
bool waitUntil(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs InPrivateNetwork below again, in a network namespace of its own.
TEST(ControlAPIProgram, AnswersTheCompanionOnItsFixedPorts) {
  if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
  const fs::path dir = freshDir("outer");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  ChildProcess p("/usr/bin/unshare",
                 {"-n", "/bin/sh", "-c",
                  std::string("ip link set lo up && exec env ") + kInnerEnv +
                      "=1 \"$0\" --gtest_filter=ControlAPIProgram.InPrivateNetwork",
                  self},
                 dir);
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.wait(std::chrono::seconds(60))) << "the inner run did not end";
  const std::string out = p.out();
  if (p.exitStatus() != 0 && out.empty()) GTEST_SKIP() << "no private network namespace: " << p.err();
  EXPECT_EQ(p.exitStatus(), 0) << out << p.err();
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
  fs::remove_all(dir);
}

TEST(ControlAPIProgram, InPrivateNetwork) {
  if (std::getenv(kInnerEnv) == nullptr) {
    GTEST_SKIP() << "runs only inside AnswersTheCompanionOnItsFixedPorts";
  }
  if (fs::exists("/opt/vq/configs/client-tools.json")) {
    GTEST_SKIP() << "a companion configuration file on this machine would override the test's settings";
  }
  // The stand-in companion on its fixed port.
  std::mutex mu;
  std::vector<std::string> restarts;
  httplib::Server companion;
  companion.Get("/restart", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    restarts.push_back(req.target);
    res.set_content("restarting", "text/plain");
  });
  ASSERT_TRUE(companion.bind_to_port("127.0.0.1", 10258));
  std::thread serving([&] { companion.listen_after_bind(); });

  const fs::path dir = freshDir("inner");
  std::ofstream(dir / "settings.json") << R"({"enabled": false, "listen_on": "127.0.0.1:0"})";
  ChildProcess collector(TALVEX_COLLECTOR_EXE, {"internal"}, dir);
  ASSERT_TRUE(collector.started());
  const fs::path log = dir / "netflow-collector.log";
  EXPECT_TRUE(waitUntil([&] {
    return readFile(log).find("API is listening on port 127.0.0.1:10256\n") != std::string::npos;
  })) << readFile(log);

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
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lock(mu);
    return !restarts.empty();
  }));
  EXPECT_TRUE(waitUntil([&] {
    return readFile(log).find("Settings changed, restarting netflow service.\n") != std::string::npos;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(restarts, std::vector<std::string>{"/restart?service=netflow"});
  }

  collector.signal(SIGTERM);
  EXPECT_TRUE(collector.wait(kLimit));
  companion.stop();
  serving.join();
  fs::remove_all(dir);
}

}  // namespace
