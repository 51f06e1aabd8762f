// The self-update with the real programs: a copy of the collector, started
// in standalone mode against statsink over HTTPS, receives the helper
// program as its new build, installs it over itself, starts it with its own
// arguments and ends with status 0.
//
// The collector trusts only the system's roots, so the test's CA joins a
// copy of the system's bundle that is bind-mounted over the original inside
// a private mount and network namespace: one test re-runs this test program
// there (unshare -m -n, as root) for the other, which does the work.

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/environment.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_certificates.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ReadFile;
using testsupport::SetEnv;
using testsupport::WaitUntil;

constexpr const char* kDirVariable = "TALVEX_SELF_UPDATE_DIR";
// The bundle libcurl reads on Debian (besides the hashed folder beside it).
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// The loopback interface of a new network namespace starts down.
bool loopbackUp() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

TEST(SelfUpdateEndToEnd, CollectorInstallsTheNewBuildOverHttpsAndStartsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount and network namespace";
  const char* unshare = "/usr/bin/unshare";
  if (access(unshare, X_OK) != 0) GTEST_SKIP() << unshare << " is not available";
  const testsupport::TempFolder dir("self-update-e2e");
  SetEnv(kDirVariable, dir.path().string());
  ChildProcess inner(
      unshare,
      {"-m", "-n", fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=SelfUpdateInNamespace.*"},
      dir.path());
  SetEnv(kDirVariable, "");
  ASSERT_TRUE(inner.wait(120s)) << "the run in the namespaces did not end";
  const std::string out = inner.out();
  if (out.empty() && inner.exitStatus() != 0) {
    GTEST_SKIP() << "cannot make private namespaces here: " << inner.err();
  }
  EXPECT_EQ(inner.exitStatus(), 0) << out << inner.err();
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

TEST(SelfUpdateInNamespace, Run) {
  const char* base = std::getenv(kDirVariable);
  if (!base) GTEST_SKIP() << "runs only inside the namespaces that SelfUpdateEndToEnd makes";
  const fs::path dir = base;
  const auto& certs = testsupport::TestCertificates::Get();
  ASSERT_TRUE(certs.error.empty()) << certs.error;

  ASSERT_TRUE(loopbackUp()) << std::strerror(errno);
  // Nothing mounted here may reach the namespace outside.
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  const fs::path bundle = dir / "ca-certificates.crt";
  std::ofstream(bundle, std::ios::binary) << ReadFile(kSystemBundle) << "\n" << ReadFile(certs.caCert);
  ASSERT_EQ(mount(bundle.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);

  const fs::path sinkDir = dir / "sink";
  const fs::path runDir = dir / "run";
  const fs::path binDir = dir / "bin";
  for (const auto& d : {sinkDir, runDir, binDir}) fs::create_directories(d);
  const fs::path collector = binDir / "collector";
  fs::copy_file(TALVEX_COLLECTOR_EXE, collector);
  ASSERT_EQ(chmod(collector.c_str(), 0750), 0);
  const std::string helper = ReadFile(TALVEX_UPDATE_HELPER_EXE);

  ChildProcess sink(TALVEX_STATSINK_EXE,
                    {"--cert", certs.serverCert, "--key", certs.serverKey, "--update", TALVEX_UPDATE_HELPER_EXE,
                     "--port-file", (sinkDir / "port").string()},
                    sinkDir);
  ASSERT_TRUE(WaitUntil(10s, [&] { return fs::exists(sinkDir / "port"); })) << sink.err();
  const std::string port = std::to_string(std::stoi(ReadFile(sinkDir / "port")));

  const fs::path record = dir / "record.json";
  SetEnv("TALVEX_HELPER_RECORD", record.c_str());
  SetEnv("TALVEX_HELPER_STAY_MS", "0");
  const std::vector<std::string> args = {"-h", "https://127.0.0.1:" + port, "-u", "user", "-p", "secret",
                                         "-addr", "127.0.0.1:0", "-logs-dir", runDir.string()};
  ChildProcess run(collector.string(), args, runDir);
  ASSERT_TRUE(run.wait(60s)) << "the collector did not end after installing the update";
  EXPECT_EQ(run.exitStatus(), 0) << run.err();

  ASSERT_TRUE(WaitUntil(10s, [&] { return fs::exists(record); })) << "the new build was not started";
  const auto got = nlohmann::json::parse(ReadFile(record));
  std::vector<std::string> want = {collector.string()};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(got["args"].get<std::vector<std::string>>(), want);
  EXPECT_EQ(fs::path(got["cwd"].get<std::string>()), runDir);
  // The new build writes to the standard output it was given.
  EXPECT_TRUE(WaitUntil(5s, [&] { return run.out().find("update helper started") != std::string::npos; }))
      << run.out();

  EXPECT_EQ(ReadFile(collector), helper);
  EXPECT_FALSE(fs::exists(binDir / ".collector.old"));
  EXPECT_FALSE(fs::exists(binDir / ".collector.new"));
  struct stat st {};
  ASSERT_EQ(stat(collector.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u) << "the new build keeps the old file's permission bits";
  const std::string log = ReadFile(runDir / "netflow-collector.log");
  for (const char* line : {"Starting netflow in standalone mode", "Checking for available update",
                           "Update available, applying...", "Starting child process with new update",
                           "Child process started with new update"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // Nothing after the check: the pipeline was never built.
  EXPECT_EQ(log.find("analyzer initialized"), std::string::npos) << log;
  sink.signal(SIGTERM);
  EXPECT_TRUE(sink.wait(10s));
}

}  // namespace
