/*
 * Replaces an executable file on disk and starts programs, first through file operations that fail
 * on demand, then with a copied helper program that really runs. Each fixture test gets its own
 * temporary folder, so the whole folder content can be compared after a replacement. Tests that
 * start the helper set environment variables beforehand, which the child inherits, and then poll
 * for the JSON record it writes, because StartProcess does not wait for the program to finish. The
 * tests without the fixture check path and quoting results and touch no files.
 */
#include "platform/self_update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#endif

#include "tests/support/environment.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "tests/support/update_helper_path.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

using testsupport::ReadFile;
using testsupport::SetEnv;
using testsupport::UpdateHelperPath;
using testsupport::WriteFile;

class SelfUpdateTest : public ::testing::Test {
 protected:
  SelfUpdateTest() { exe_ = dir_ / "collector.bin"; }

  // Sorted because directory iteration has no defined order and the result is compared with a
  // fixed list.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testsupport::TempFolder folder_{"self-update-test"};
  // Must stay below folder_: members are initialised in the order of declaration, and this one
  // reads the folder's path.
  const fs::path dir_ = folder_.path();
  fs::path exe_;
};

TEST(SelfUpdateNames, AreBesideTheExecutable) {
#ifdef _WIN32
  EXPECT_EQ(NewFilePath("C:\\Program Files\\Talvex\\collector.exe"), "C:\\Program Files\\Talvex\\.collector.exe.new");
  EXPECT_EQ(OldFilePath("C:\\Talvex\\collector.exe"), "C:\\Talvex\\.collector.exe.old");
#endif
  EXPECT_EQ(NewFilePath("/opt/talvex/collector"), "/opt/talvex/.collector.new");
  EXPECT_EQ(OldFilePath("/opt/talvex/collector"), "/opt/talvex/.collector.old");
  // A path without a folder part gives a bare name, with no separator put in front.
  EXPECT_EQ(OldFilePath("collector"), ".collector.old");
}

TEST_F(SelfUpdateTest, RenamesInOrderAndRollsBackWhenTheNewFileCannotTakeItsPlace) {
  struct Case {
    const char* name;
    std::string failing;  // the operation (as logged below) that fails
    bool ok;
    bool rollbackFails;
    std::vector<std::string> files;  // left in the folder
    std::string exeContent;          // empty: no file under the executable's name
  };
  // In sorted order these are n, o, e, since a dot comes before a letter; the file lists below
  // must keep that order to match names().
  const std::string n = ".collector.bin.new", o = ".collector.bin.old", e = "collector.bin";
  const Case cases[] = {
      {"all steps succeed", "", true, false, {e}, "new build"},
      {"writing the new file fails", "write " + n, false, false, {o, e}, "old build"},
      {"moving the running file aside fails", "rename " + e + " " + o, false, false, {n, e}, "old build"},
      {"the new file cannot take its place", "rename " + n + " " + e, false, false, {n, e}, "old build"},
      {"the rollback fails too", "rename " + n + " " + e, false, true, {n, o}, ""},
      {"the old file cannot be removed", "remove " + o, true, false, {o, e}, "new build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so what the previous case left behind has to go first.
    for (const auto& f : fs::directory_iterator(dir_)) fs::remove(f.path());
    WriteFile(exe_, "old build");
    // This leftover shows when the old name is cleared: it is still there if the write fails, and
    // gone if the move aside fails.
    WriteFile(dir_ / o, "left from an earlier update");

    std::vector<std::string> log;
    std::vector<std::string> hidden;
    const ReplaceFileOps real = SystemFileOps();
    auto name = [](const std::string& p) { return fs::path(p).filename().string(); };
    ReplaceFileOps ops;
    // Logs before deciding, so a failing operation appears in the log too. An empty c.failing
    // matches nothing, as each logged text begins with an operation's name.
    auto failsNow = [&](const std::string& what) {
      log.push_back(what);
      if (what == c.failing) return true;
      // The rollback: the second rename of the old file.
      return c.rollbackFails && what == "rename " + o + " " + e;
    };
    // An operation that is not told to fail really runs, so the folder listing shows true results
    // and not just the order of calls.
    ops.write = [&](const std::string& p, std::span<const std::uint8_t> bytes, const std::string& model) {
      return failsNow("write " + name(p)) ? talvex::Error("write failed") : real.write(p, bytes, model);
    };
    ops.remove = [&](const std::string& p) {
      return failsNow("remove " + name(p)) ? talvex::Error("remove failed") : real.remove(p);
    };
    ops.rename = [&](const std::string& from, const std::string& to) {
      return failsNow("rename " + name(from) + " " + name(to)) ? talvex::Error("rename failed")
                                                               : real.rename(from, to);
    };
    // Only recorded; the file's attributes stay as they are.
    ops.hide = [&](const std::string& p) { hidden.push_back(name(p)); };

    const std::string build = "new build";
    const ReplaceResult r =
        ReplaceExecutable(exe_.string(), std::span(reinterpret_cast<const std::uint8_t*>(build.data()), build.size()), ops);
    EXPECT_EQ(!r.err, c.ok) << r.err.message();
    EXPECT_EQ(static_cast<bool>(r.rollbackErr), c.rollbackFails) << r.rollbackErr.message();
    EXPECT_EQ(names(), c.files);
    EXPECT_EQ(fs::exists(exe_) ? ReadFile(exe_) : "", c.exeContent);
    // With the rollback failed nothing is left under the executable's name, but both builds must
    // survive under their side names.
    if (c.rollbackFails) {
      EXPECT_EQ(ReadFile(dir_ / o), "old build");
      EXPECT_EQ(ReadFile(dir_ / n), "new build");
    }
    // When removal fails it fails both times, yet the old file is hidden once: only the last
    // removal leads to hiding. The leftover is then still present when the running file is moved
    // aside, so that rename has to replace it.
    EXPECT_EQ(hidden, c.failing == "remove " + o ? std::vector<std::string>{o} : std::vector<std::string>{});

    // The steps stop at the first failure, except for the ignored removal
    // of an earlier old file and the rollback.
    std::vector<std::string> all = {"write " + n, "remove " + o, "rename " + e + " " + o, "rename " + n + " " + e,
                                    "remove " + o};
    std::vector<std::string> want;
    // Indexes 1 and 4 are the two removals, whose failure does not end the sequence. With "rename
    // e o" failing, the loop stops after three entries; with "remove o" failing, all five are
    // expected.
    for (std::size_t i = 0; i < all.size(); ++i) {
      want.push_back(all[i]);
      if (all[i] == c.failing && i != 1 && i != 4) break;
    }
    // The rollback is logged whether it succeeds or not, so both cases with this failure expect
    // it.
    if (c.failing == "rename " + n + " " + e) want.push_back("rename " + o + " " + e);
    EXPECT_EQ(log, want);
  }
}

#ifndef _WIN32
TEST_F(SelfUpdateTest, NewFileKeepsThePermissionBitsOfTheOldOne) {
  // With the common umask of 022 a newly created file gets neither 0751 nor 0700, so these pass
  // only if the mode is carried over.
  for (mode_t mode : {mode_t{0751}, mode_t{0700}, mode_t{0755}}) {
    WriteFile(exe_, "old build");
    ASSERT_EQ(chmod(exe_.c_str(), mode), 0);
    const std::string build = "new build";
    const ReplaceResult r =
        ReplaceExecutable(exe_.string(), std::span(reinterpret_cast<const std::uint8_t*>(build.data()), build.size()));
    ASSERT_FALSE(r.err) << r.err.message();
    struct stat st {};
    ASSERT_EQ(stat(exe_.c_str(), &st), 0);
    // The mask drops the file type from st_mode but keeps the set-id and sticky bits, which must
    // not appear either.
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}
#endif

TEST_F(SelfUpdateTest, ReplacesTheFileOfARunningProgram) {
  const fs::path running = dir_ / "running.exe";
  fs::copy_file(UpdateHelperPath(), running);
  SetEnv("TALVEX_HELPER_RECORD", (dir_ / "first.json").string());
  // Keeps the helper alive while its file is being replaced.
  SetEnv("TALVEX_HELPER_STAY_MS", "5000");
  ASSERT_FALSE(StartProcess(running.string(), {running.string()}));
  // The running child has its own copy of the environment, so this affects only programs started
  // later.
  SetEnv("TALVEX_HELPER_STAY_MS", "0");
  // Waits up to 10 seconds. The record proves that the program's own code is running, not just
  // that it was launched.
  for (int i = 0; i < 1000 && !fs::exists(dir_ / "first.json"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(dir_ / "first.json"));

  std::string build = ReadFile(UpdateHelperPath());
  // The extra bytes make the new content differ from the old; otherwise the comparison below would
  // hold without any replacement.
  build += "appended";
  const ReplaceResult r =
      ReplaceExecutable(running.string(), std::span(reinterpret_cast<const std::uint8_t*>(build.data()), build.size()));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(ReadFile(running), build);
  EXPECT_FALSE(fs::exists(NewFilePath(running.string())));
#ifdef _WIN32
  // Windows keeps the running program's file: it stays, hidden.
  const std::string old = OldFilePath(running.string());
  ASSERT_TRUE(fs::exists(old));
  const DWORD attributes = GetFileAttributesA(old.c_str());
  EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_EQ(ReadFile(old), ReadFile(UpdateHelperPath()));
#else
  EXPECT_FALSE(fs::exists(OldFilePath(running.string())));
#endif
}

TEST_F(SelfUpdateTest, StartedProcessGetsTheArgumentsEnvironmentAndFolder) {
  const fs::path program = dir_ / "program.exe";
  fs::copy_file(UpdateHelperPath(), program);
  const fs::path record = dir_ / "record.json";
  SetEnv("TALVEX_HELPER_RECORD", record.string());
  SetEnv("TALVEX_HELPER_NOTE", "inherited");
  SetEnv("TALVEX_HELPER_STAY_MS", "0");
  // Blanks, quotes, a final backslash and an empty word are what gets lost when arguments are
  // joined into one command line carelessly. The first entry is the program's own argv[0] and need
  // not match the file name.
  const std::vector<std::string> args = {"collector", "-h", "https://host.example:8443", "two words",
                                         "quote\"inside", "back\\slash\\", "", "-p=x y\\\"z"};
  ASSERT_FALSE(StartProcess(program.string(), args));
  for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(record));
  const auto got = nlohmann::json::parse(ReadFile(record));
  EXPECT_EQ(got["args"].get<std::vector<std::string>>(), args);
  EXPECT_EQ(got["note"], "inherited");
  // The child keeps the caller's current folder; it does not move to the folder of its executable.
  EXPECT_EQ(fs::path(got["cwd"].get<std::string>()), fs::current_path());
}

#ifndef _WIN32
TEST_F(SelfUpdateTest, StartedProcessHasNoSignalBlocked) {
  const fs::path program = dir_ / "program";
  fs::copy_file(UpdateHelperPath(), program);
  const fs::path record = dir_ / "record.json";
  SetEnv("TALVEX_HELPER_RECORD", record.string());
  SetEnv("TALVEX_HELPER_STAY_MS", "0");
  // As a thread that handles signals itself would have them.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  // A blocked signal mask is inherited by a new process, so without a reset in StartProcess the
  // child would ignore requests to end.
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  const talvex::Error err = StartProcess(program.string(), {"program"});
  // Restored before the assertion, so that a failure here cannot leave the signals blocked for
  // later tests.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_FALSE(err) << err.message();
  for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(record));
  EXPECT_EQ(nlohmann::json::parse(ReadFile(record))["blocked"], "0000000000000000");
}
#endif

TEST_F(SelfUpdateTest, StartingAMissingProgramFails) {
  const talvex::Error err = StartProcess((dir_ / "missing.exe").string(), {"missing.exe"});
  ASSERT_TRUE(err);
  // A failed start has to reach the caller as an error that names the program.
  EXPECT_NE(err.message().find("missing.exe"), std::string::npos) << err.message();
}

TEST(SelfUpdatePaths, ExecutablePathIsTheRunningProgram) {
  talvex::Error err;
  const std::string path = ExecutablePath(err);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(fs::exists(path)) << path;
  // stem() drops a Windows ".exe", so one name fits all systems. Renaming the test binary breaks
  // this check.
  EXPECT_EQ(fs::path(path).stem().string(), "test_platform");
}

TEST(SelfUpdatePaths, QuotesWindowsArguments) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"quote\"inside", "\"quote\\\"inside\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\"b c", "\"a\\\\\\\"b c\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteWindowsArgument(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace platform
