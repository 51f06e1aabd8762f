/*
 * Runs checkForUpdate against a loopback server and judges the result by its traces: log lines,
 * names and contents in a temporary folder, requests the server recorded and, after an install, a
 * record written by the started child. The base fixture copies the helper program in as the
 * executable to be replaced. A test sets up its routes, starts the server and then calls check,
 * which points the settings at it. The HTTPS tests add a test certificate authority and exist only
 * in builds with OpenSSL support. Two further tests call the platform word, request body and
 * executable header functions directly, without a server.
 */
#include "collector/update_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "tests/collector/extract_fixture.h"
#include "tests/support/environment.h"
#include "tests/support/files.h"
#include "tests/support/gzip.h"
#include "tests/support/loopback_http.h"
#include "tests/support/temp_folder.h"
#include "tests/support/update_helper_path.h"
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
#include "tests/support/test_certificates.h"
#endif

namespace collector::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using testsupport::ReadFile;
using testsupport::SetEnv;
using testsupport::UpdateHelperPath;

constexpr const char* kPath = "/api/1.0/remote_agent_update/";

// The helper program with bytes appended: still a program of this build,
// but not the file it replaces.
std::string newBuild() {
  // Bytes added at the end leave the headers at the front untouched, so the format and machine
  // checks still pass, while the content no longer equals the installed copy and so does not count
  // as "no update".
  return ReadFile(UpdateHelperPath()) + std::string(64, '\x5a');
}

// The helper with its machine type changed to another architecture's.
[[maybe_unused]] std::string otherArchitecture() {
  std::string b = ReadFile(UpdateHelperPath());
  const BuildIdentity build = ThisBuild();
  if (build.format == ExecutableFormat::Elf) {
    // In an ELF header the machine type is a 16-bit field at offset 18. Both values used here fit
    // in its low byte, so the high byte at 19 is cleared.
    b[18] = build.machine == 183 ? 62 : static_cast<char>(183);  // aarch64, or x86-64 on aarch64
    b[19] = 0;
  } else {
    std::uint32_t at = 0;
    // The offset of the PE signature is stored little-endian at 0x3c, so the loop starts at the
    // highest byte: 80 00 00 00 gives 0x80. Without the cast to unsigned char, a byte such as 0x80
    // could be sign-extended and spoil the bits already gathered.
    for (int i = 3; i >= 0; --i) at = (at << 8) | static_cast<unsigned char>(b[0x3c + i]);
    const std::uint16_t other = build.machine == 0x14c ? 0x8664 : 0x14c;
    // The machine field follows the four signature bytes, hence at + 4, with the low byte first:
    // 0x14c is written as 4c 01.
    b[at + 4] = static_cast<char>(other & 0xff);
    b[at + 5] = static_cast<char>(other >> 8);
  }
  return b;
}

// Gives each test its own folder with an installed copy of the helper. Tests change settings_ and
// options_ before they call check, and compare exe_ with the helper afterwards to see whether it
// was replaced.
class UpdateCheckTest : public ExtractFixture {
 protected:
  UpdateCheckTest() {
    // The name is the same on all systems, because the tests compare it and the names derived from
    // it, such as .collector.exe.new, literally.
    exe_ = dir_ / "collector.exe";
    fs::copy_file(UpdateHelperPath(), exe_);
    settings_.IsStandalone = true;
    settings_.Username = "user";
    settings_.Password = "secret";
    options_.exePath = exe_.string();
    // The argument with a space and the one with an equals sign would show up as a difference in
    // the install test if the command line were split or joined on its way to the child.
    options_.args = {"collector", "-h", "https://server.example", "two words", "-u=user"};
    options_.limits.connect = std::chrono::seconds(5);
    options_.limits.total = std::chrono::seconds(10);
    // Collects printed lines for the rollback test. Capturing this is sound because options_ is a
    // member of the same fixture and does not outlive it.
    options_.printLine = [this](const std::string& line) { printed_.push_back(line); };
    // The environment passes to the started child, which is how the helper learns where to write
    // the record that childRecord waits for.
    SetEnv("TALVEX_HELPER_RECORD", (dir_ / "record.json").string());
    SetEnv("TALVEX_HELPER_STAY_MS", "0");
  }
  // Serves answer on the update path of server and checks against it.
  bool check(testsupport::LoopbackHttpServer& server) {
    // The server must already be started here. Any Hostname a test set before is overwritten, so
    // tests of unusable URLs call checkForUpdate themselves.
    settings_.Hostname = server.url();
    return checkForUpdate(*logger_, settings_, options_);
  }

  // Directory order is unspecified, so the names are sorted to make whole-list comparisons stable.
  // Names starting with a dot are listed too, which is what reveals leftover .new and .old files.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The child runs on its own and may write its record after checkForUpdate has returned. The loop
  // polls up to 500 times at 10 ms, about five seconds, and a record that never appears gives
  // nullopt instead of a hang.
  std::optional<nlohmann::json> childRecord() {
    const fs::path record = dir_ / "record.json";
    for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!fs::exists(record)) return std::nullopt;
    return nlohmann::json::parse(ReadFile(record));
  }

  // Must stay declared before dir_, since members are initialised in declaration order and dir_
  // takes its value from folder_.path().
  testsupport::TempFolder folder_{"update-check"};
  const fs::path dir_ = folder_.path();
  fs::path exe_;
  UpdateOptions options_;
  std::vector<std::string> printed_;
};

struct Answer {
  int status = 200;
  std::string body;
};

void serve(testsupport::LoopbackHttpServer& server, const Answer& answer) {
  // The handler keeps its own copy of the answer, because it runs when a request arrives, long
  // after a temporary such as {204, ""} passed by the caller is gone.
  server.route(kPath, [answer](const httplib::Request&, httplib::Response& res) {
    res.status = answer.status;
    // With an empty body no content is set, so answers such as 204 and 304 carry no content type
    // either.
    if (!answer.body.empty()) res.set_content(answer.body, "application/octet-stream");
  });
}

// The lines shared by all refusals that come after an update was offered. Tests append a fourth
// line with the cause, so the order here is part of what they check.
const std::vector<std::string> kRefusedLines = {"[INFO] Checking for available update\n",
                                                "[INFO] Update available, applying...\n",
                                                "[ERROR] Applying update failed, continue without updating\n"};

TEST_F(UpdateCheckTest, SendsTheFormWithCredentialsAlways) {
  struct Case {
    std::string user, password, authorization;
  };
  // Empty credentials still produce the header: what gets encoded is then the lone colon between
  // user and password, which is "Og==" in base64.
  for (const Case& c : {Case{"user", "secret", "Basic dXNlcjpzZWNyZXQ="}, Case{"", "", "Basic Og=="}}) {
    // A new server for each case keeps the count of recorded requests at exactly one per check.
    testsupport::LoopbackHttpServer server;
    serve(server, {204, ""});
    server.start();
    settings_.Username = c.user;
    settings_.Password = c.password;
    EXPECT_FALSE(check(server));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, kPath);
    EXPECT_EQ(seen[0].header("Authorization"), c.authorization);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_THAT(seen[0].header("Accept-Encoding"), ::testing::HasSubstr("gzip"));
    const std::string word = PlatformWord(ThisBuild());
    // The body is one form field holding percent-encoded JSON: %7B and %7D are the braces, %22 a
    // quote, %3A a colon and %2C a comma. The platform word needs no escaping, as it consists of
    // letters, digits and an underscore. The version is spelled out here and in the platform word
    // test, so both must follow when it changes.
    EXPECT_EQ(seen[0].body,
              "payload=%7B%22type%22%3A%22netflow_collector%22%2C%22version%22%3A%2216.04.01.1571409922%22%2C%22"
              "platform%22%3A%22" +
                  word + "%22%7D");
    EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(seen[0].body.size()));
  }
}

// Fixed identities pin the exact words, while the word for the running build can only be checked
// against the set possible on its system.
TEST(UpdatePlatformWord, NamesSystemAndArchitecture) {
  EXPECT_EQ(PlatformWord({"windows", "x64", ExecutableFormat::Pe, 0x8664, true}), "windows_x64");
  EXPECT_EQ(PlatformWord({"windows", "386", ExecutableFormat::Pe, 0x14c, false}), "windows_386");
  const std::string word = PlatformWord(ThisBuild());
#ifdef _WIN32
  EXPECT_TRUE(word == "windows_x64" || word == "windows_386") << word;
#else
  EXPECT_TRUE(word == "linux_x64" || word == "linux_386" || word == "linux_arm64") << word;
#endif
  EXPECT_EQ(UpdateRequestBody("windows_386"),
            "payload=%7B%22type%22%3A%22netflow_collector%22%2C%22version%22%3A%2216.04.01.1571409922%22%2C%22"
            "platform%22%3A%22windows_386%22%7D");
}

TEST(UpdateExecutableCheck, AcceptsOnlyProgramsOfThisBuild) {
  // Minimal headers: ELF identification, type and machine; PE stub pointing
  // at the signature, file header and optional header magic.
  auto elf = [](std::uint8_t cls, std::uint16_t type, std::uint16_t machine) {
    // 64 bytes is the size of a 64-bit ELF header; the 32-bit one is shorter, so the same buffer
    // serves both. Byte 4 is the class, 1 for 32-bit and 2 for 64-bit, and byte 5 set to 1 means
    // little-endian.
    std::vector<std::uint8_t> b(64, 0);
    b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = cls, b[5] = 1, b[6] = 1;
    b[16] = static_cast<std::uint8_t>(type), b[18] = static_cast<std::uint8_t>(machine & 0xff);
    b[19] = static_cast<std::uint8_t>(machine >> 8);
    return b;
  };
  auto pe = [](std::uint16_t machine, std::uint16_t characteristics, std::uint16_t magic) {
    // After the signature offset 0x80 come 4 signature bytes, 20 of file header and 2 of optional
    // header magic, 26 in all, so the buffer ends right behind the last field that is filled in.
    std::vector<std::uint8_t> b(0x80 + 26, 0);
    b[0] = 'M', b[1] = 'Z', b[0x3c] = 0x80;
    b[0x80] = 'P', b[0x81] = 'E';
    b[0x84] = static_cast<std::uint8_t>(machine & 0xff), b[0x85] = static_cast<std::uint8_t>(machine >> 8);
    // The characteristics are the last two bytes of the file header, at 0x84 + 18 = 0x96. In the
    // cases below, 0x02 marks an executable image and 0x2000 a DLL, so 0x2022 differs from the
    // accepted 0x22 by the DLL flag alone.
    b[0x96] = static_cast<std::uint8_t>(characteristics & 0xff);
    b[0x97] = static_cast<std::uint8_t>(characteristics >> 8);
    // The magic gives the width of the optional header: 0x20b is the 64-bit form and 0x10b the
    // 32-bit one.
    b[0x98] = static_cast<std::uint8_t>(magic & 0xff), b[0x99] = static_cast<std::uint8_t>(magic >> 8);
    return b;
  };
  const BuildIdentity linux64{"linux", "x64", ExecutableFormat::Elf, 62, true};
  const BuildIdentity linux32{"linux", "386", ExecutableFormat::Elf, 3, false};
  const BuildIdentity linuxArm{"linux", "arm64", ExecutableFormat::Elf, 183, true};
  const BuildIdentity win64{"windows", "x64", ExecutableFormat::Pe, 0x8664, true};
  const BuildIdentity win32{"windows", "386", ExecutableFormat::Pe, 0x14c, false};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // A reference, so the identities above must be declared before the table and live as long as
    // it does.
    const BuildIdentity& build;
    bool ok;
  };
  const std::vector<std::uint8_t> text(3000, 'x');
  // ELF type 3 covers position-independent programs and 2 fixed-address ones; type 1, an object
  // file, is refused. Most refused rows break a single property, so that one check cannot hide
  // behind another: elf(2, 3, 3) has the machine linux32 wants and fails on its class alone.
  const Case cases[] = {
      {"x86-64 PIE program", elf(2, 3, 62), linux64, true},
      {"x86-64 fixed-address program", elf(2, 2, 62), linux64, true},
      {"x86-64 relocatable object", elf(2, 1, 62), linux64, false},
      {"i386 program on x86-64", elf(1, 3, 3), linux64, false},
      {"i386 program", elf(1, 3, 3), linux32, true},
      {"aarch64 program on x86-64", elf(2, 3, 183), linux64, false},
      {"aarch64 program", elf(2, 3, 183), linuxArm, true},
      {"64-bit class with the i386 machine", elf(2, 3, 3), linux32, false},
      {"PE on Linux", pe(0x8664, 0x22, 0x20b), linux64, false},
      {"text on Linux", text, linux64, false},
      {"cut-off ELF header", std::vector<std::uint8_t>{0x7f, 'E', 'L', 'F', 2}, linux64, false},
      {"x64 PE program", pe(0x8664, 0x22, 0x20b), win64, true},
      {"i386 PE program", pe(0x14c, 0x102, 0x10b), win32, true},
      {"i386 PE program on x64", pe(0x14c, 0x102, 0x10b), win64, false},
      {"x64 PE program on i386", pe(0x8664, 0x22, 0x20b), win32, false},
      {"x64 DLL", pe(0x8664, 0x2022, 0x20b), win64, false},
      {"x64 machine with a 32-bit optional header", pe(0x8664, 0x22, 0x10b), win64, false},
      {"ELF on Windows", elf(2, 3, 62), win64, false},
      {"MZ stub pointing past the end", std::vector<std::uint8_t>(0x40, 0) = {'M', 'Z'}, win64, false},
      {"text on Windows", text, win64, false},
  };
  for (const Case& c : cases) {
    // An empty string means the bytes are accepted; otherwise it holds the reason, which is added
    // to the failure message.
    const std::string why = ExecutableMismatch(c.bytes, c.build);
    EXPECT_EQ(why.empty(), c.ok) << c.name << ": " << why;
  }
}

// Checks whose outcome needs no verified HTTPS: they run over plain HTTP
// on every system.
TEST_F(UpdateCheckTest, OutcomesThatInstallNothing) {
  struct Case {
    const char* name;
    Answer answer;
    std::vector<std::string> lines;
  };
  const std::string build = newBuild();
  // 1999 bytes is one short of the smallest body taken as an update; the HTTPS test shows that
  // 2000 gets past this check. A body equal to the installed file counts as no update even over
  // plain HTTP, whereas a different build is refused there with the URL in the message.
  const Case cases[] = {
      {"no update", {204, ""}, {"[INFO] Checking for available update\n", "[INFO] No update available\n"}},
      {"not modified", {304, ""}, {"[INFO] Checking for available update\n", "[ERROR] Failed when hitting the api\n"}},
      {"server error", {500, "broken"}, {"[INFO] Checking for available update\n", "[ERROR] Failed when hitting the api\n"}},
      {"short body",
       {200, std::string(1999, 'x')},
       {"[INFO] Checking for available update\n",
        "[ERROR] Bad data in response body, update failed, response length: 1999\n"}},
      {"the running build itself",
       {200, ReadFile(UpdateHelperPath())},
       {"[INFO] Checking for available update\n", "[INFO] No update available\n"}},
      {"a build over plain HTTP",
       {200, build},
       {kRefusedLines[0], kRefusedLines[1], kRefusedLines[2],
        "[ERROR] Updates are only taken over HTTPS with a verified certificate; refused the one from "
        "{url}\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LoopbackHttpServer server;
    serve(server, c.answer);
    server.start();
    EXPECT_FALSE(check(server));
    std::vector<std::string> want = c.lines;
    // The server's address is not known when the table is built, so the five characters of "{url}"
    // are replaced once it runs.
    for (auto& line : want) {
      if (auto at = line.find("{url}"); at != std::string::npos) line.replace(at, 5, server.url(kPath));
    }
    // The comparison covers the whole list, so it relies on LogMessages returning just the lines
    // of the current case.
    EXPECT_EQ(LogMessages(), want);
    EXPECT_EQ(ReadFile(exe_), ReadFile(UpdateHelperPath()));
    EXPECT_EQ(files(), std::vector<std::string>{"collector.exe"});
  }
}

TEST_F(UpdateCheckTest, TransportFailuresAndUnusableUrls) {
  struct Case {
    const char* name;
    std::string hostname;
    std::vector<std::string> lines;
  };
  // An empty host fails when the request is sent and logs two errors. The other two are rejected
  // while the URL is parsed, before any request, and log one. The line feed in the host must
  // appear escaped, as a backslash and n, so it cannot break the log line.
  const Case cases[] = {
      {"empty host name",
       "",
       {"[INFO] Checking for available update\n", "[ERROR] Failed when hitting the api\n",
        "[ERROR] [Error]: Post \"/api/1.0/remote_agent_update/\": unsupported protocol scheme\n"}},
      {"control character",
       "https://server.example\n",
       {"[INFO] Checking for available update\n",
        "[ERROR] Failed to create request: parse \"https://server.example\\n/api/1.0/remote_agent_update/\": "
        "invalid control character in URL\n"}},
      {"port that is no number",
       "https://server.example:44x",
       {"[INFO] Checking for available update\n",
        "[ERROR] Failed to create request: parse \"https://server.example:44x/api/1.0/remote_agent_update/\": "
        "invalid port \":44x\" after host\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.Hostname = c.hostname;
    EXPECT_FALSE(checkForUpdate(*logger_, settings_, options_));
    EXPECT_EQ(LogMessages(), c.lines);
  }
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
class HttpsUpdateCheckTest : public UpdateCheckTest {
 protected:
  // Sits in SetUp rather than in a constructor because a fatal assertion has to return from its
  // function; when it fails, the test body is skipped. Setting caFile lets the client verify the
  // test server's certificate.
  void SetUp() override {
    ASSERT_TRUE(certs().error.empty()) << certs().error;
    options_.limits.caFile = certs().caCert;
  }
  static const testsupport::TestCertificates& certs() { return testsupport::TestCertificates::Get(); }
};

TEST_F(HttpsUpdateCheckTest, RefusalsOverHttps) {
  struct Case {
    const char* name;
    Answer answer;
    std::vector<std::string> lines;
  };
  const std::string word = PlatformWord(ThisBuild());
  // Repeats the plain HTTP outcomes with a verified connection, then goes further: only here does
  // a body of 2000 bytes or more reach the executable check. "{mismatch}" marks the row whose last
  // line is compared in part.
  const Case cases[] = {
      {"no update", {204, ""}, {"[INFO] Checking for available update\n", "[INFO] No update available\n"}},
      {"not modified", {304, ""}, {"[INFO] Checking for available update\n", "[ERROR] Failed when hitting the api\n"}},
      {"server error", {500, ""}, {"[INFO] Checking for available update\n", "[ERROR] Failed when hitting the api\n"}},
      {"1999 bytes",
       {200, std::string(1999, 'x')},
       {"[INFO] Checking for available update\n",
        "[ERROR] Bad data in response body, update failed, response length: 1999\n"}},
      {"2000 bytes of text",
       {200, std::string(2000, 'x')},
       {kRefusedLines[0], kRefusedLines[1], kRefusedLines[2],
        "[ERROR] The update is not an executable for " + word + ": not an " +
            (ThisBuild().format == ExecutableFormat::Elf ? "ELF" : "PE") + " file\n"}},
      {"another architecture's program",
       {200, otherArchitecture()},
       {kRefusedLines[0], kRefusedLines[1], kRefusedLines[2], "{mismatch}"}},
      {"the running build itself",
       {200, ReadFile(UpdateHelperPath())},
       {"[INFO] Checking for available update\n", "[INFO] No update available\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LoopbackHttpServer server(certs().serverCert, certs().serverKey);
    serve(server, c.answer);
    server.start();
    EXPECT_FALSE(check(server));
    const auto lines = LogMessages();
    if (c.lines.back() == "{mismatch}") {
      // Must be fatal, since the lines below take the first three entries and index the fourth.
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), kRefusedLines);
      EXPECT_THAT(lines[3], ::testing::StartsWith("[ERROR] The update is not an executable for " + word + ": "));
      EXPECT_THAT(lines[3], ::testing::HasSubstr("machine"));
    } else {
      EXPECT_EQ(lines, c.lines);
    }
    EXPECT_EQ(ReadFile(exe_), ReadFile(UpdateHelperPath()));
    EXPECT_EQ(files(), std::vector<std::string>{"collector.exe"});
  }
}

TEST_F(HttpsUpdateCheckTest, TransportFailuresInstallNothing) {
  struct Case {
    const char* name;
    bool otherName;       // the server's certificate names another host
    bool redirectToHttp;  // the server sends the client to a plain URL
    // Empty where the wording comes from the TLS library; a search for an empty string matches any
    // message.
    std::string cause;
  };
  const Case cases[] = {
      {"certificate for another name", true, false, ""},
      {"redirect to http", false, true, "redirect to a URL other than https refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Offers a build that would be installable, so its empty request list later proves that the
    // redirect was not followed. It is declared before the HTTPS server because that server's
    // handler refers to it.
    testsupport::LoopbackHttpServer plain;
    serve(plain, {200, newBuild()});
    plain.start();
    testsupport::LoopbackHttpServer server(c.otherName ? certs().otherCert : certs().serverCert,
                                           c.otherName ? certs().otherKey : certs().serverKey);
    if (c.redirectToHttp) {
      server.route(kPath, [&](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", plain.url(kPath));
      });
    } else {
      serve(server, {200, newBuild()});
    }
    server.start();
    EXPECT_FALSE(check(server));
    const auto lines = LogMessages();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[INFO] Checking for available update\n");
    EXPECT_EQ(lines[1], "[ERROR] Failed when hitting the api\n");
    EXPECT_THAT(lines[2], ::testing::StartsWith("[ERROR] [Error]: "));
    EXPECT_THAT(lines[2], ::testing::HasSubstr(c.cause));
    EXPECT_TRUE(plain.requests().empty());
    // The certificate is rejected during the handshake, so neither the form nor the credentials
    // reach a server with another name.
    if (c.otherName) {
      EXPECT_TRUE(server.requests().empty()) << "nothing may be sent beyond the handshake";
    }
    EXPECT_EQ(ReadFile(exe_), ReadFile(UpdateHelperPath()));
  }
}

TEST_F(HttpsUpdateCheckTest, InstallsANewBuildAndStartsItWithTheSameArguments) {
  const std::string build = newBuild();
  testsupport::LoopbackHttpServer server(certs().serverCert, certs().serverKey);
  // Redirected once, and sent gzip-compressed as the client allows.
  server.route("/old-place/", [](const httplib::Request&, httplib::Response& res) {
    // Status 308 keeps the method and body, so the POST arrives at the second path as a POST. The
    // location has no host and therefore stays on the same HTTPS server.
    res.status = 308;
    res.set_header("Location", kPath);
  });
  server.route(kPath, [&](const httplib::Request& req, httplib::Response& res) {
    ASSERT_THAT(req.get_header_value("Accept-Encoding"), ::testing::HasSubstr("gzip"));
    res.set_header("Content-Encoding", "gzip");
    res.set_content(testsupport::GzipInOneCall(build), "application/octet-stream");
  });
  server.start();
  options_.path = "/old-place/";
  EXPECT_TRUE(check(server));
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{"[INFO] Checking for available update\n",
                                                      "[INFO] Update available, applying...\n",
                                                      "[INFO] Starting child process with new update\n",
                                                      "[INFO] Child process started with new update\n"}));
  // Compares with the uncompressed bytes, so the client must have unpacked the gzip body before
  // writing it.
  EXPECT_EQ(ReadFile(exe_), build);
  // Waiting for the record comes first, as the file list below expects record.json to be there.
  // The list also shows that no .new or .old file stays behind.
  const auto record = childRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ(files(), (std::vector<std::string>{"collector.exe", "record.json"}));
  EXPECT_EQ((*record)["args"].get<std::vector<std::string>>(), options_.args);
  EXPECT_EQ(fs::path((*record)["cwd"].get<std::string>()), fs::current_path());
}

TEST_F(HttpsUpdateCheckTest, FailedRenameRollsBack) {
  struct Case {
    const char* name;
    bool rollbackFails;
    std::vector<std::string> lines;
    std::vector<std::string> files;
    std::vector<std::string> printed;
  };
  const std::vector<std::string> failed = {kRefusedLines[0], kRefusedLines[1], kRefusedLines[2],
                                           "[ERROR] Replacing the executable failed: rename refused\n"};
  std::vector<std::string> withRollback = failed;
  withRollback.push_back("[ERROR] Rolling back failed, the file may be corrupt now\n");
  // After a successful rollback the old program is back under its name and the refused .new file
  // remains. When the rollback fails too, nothing is left under collector.exe, and the message
  // also goes to printLine.
  const Case cases[] = {
      {"rollback succeeds", false, failed, {".collector.exe.new", "collector.exe"}, {}},
      {"rollback fails",
       true,
       withRollback,
       {".collector.exe.new", ".collector.exe.old"},
       {"Failed to rollback from bad update: rollback refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case leaves its files behind, so the folder is emptied and the original program
    // copied in again.
    for (const auto& f : fs::directory_iterator(dir_)) fs::remove(f.path());
    fs::copy_file(UpdateHelperPath(), exe_);
    printed_.clear();
    const platform::ReplaceFileOps real = platform::SystemFileOps();
    options_.fileOps = real;
    // Refuses the move of the new file into place and, in the second case, the move of the old
    // file back; other renames reach the real file system. It holds references to real and c, so
    // it is valid within this iteration, and the next one assigns a new function.
    options_.fileOps.rename = [&](const std::string& from, const std::string& to) {
      if (from == platform::NewFilePath(exe_.string())) return talvex::Error("rename refused");
      if (c.rollbackFails && from == platform::OldFilePath(exe_.string())) return talvex::Error("rollback refused");
      return real.rename(from, to);
    };
    testsupport::LoopbackHttpServer server(certs().serverCert, certs().serverKey);
    serve(server, {200, newBuild()});
    server.start();
    EXPECT_FALSE(check(server));
    EXPECT_EQ(LogMessages(), c.lines);
    EXPECT_EQ(files(), c.files);
    EXPECT_EQ(printed_, c.printed);
    if (!c.rollbackFails) {
      EXPECT_EQ(ReadFile(exe_), ReadFile(UpdateHelperPath()));
    }
  }
}
#endif

}  // namespace
}  // namespace collector::testing
