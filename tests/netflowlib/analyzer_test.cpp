/*
 * Checks the analysis from single packet times to the bytes that reach a server and the lines that
 * reach the log. The tests fill a ConnectionMap with fixed times, pass it to an analyzer, and
 * compare the decoded upload, the captured log records and the number of uploads still held.
 * Uploads go to loopback servers that answer, refuse or hang, so failures need no outside network.
 * An analyzer carries state between calls: an upload held by one AnalyzeData goes out in a later
 * one, so in the retry tests the order of calls is part of the case.
 */
#include "netflowlib/analyzer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/build_identity.h"
#include "netflowlib/utilities.h"
#include "tests/netflowlib/record_test_support.h"
#include "tests/support/environment.h"
#include "tests/support/gzip.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http.h"
#include "tests/support/temp_folder.h"

namespace netflow {
namespace {

using testsupport::LoopbackHttpServer;

// Packet times are nanoseconds. The statistics made from them use milliseconds for the spans and
// whole seconds for the first and last time.
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMs = 1'000'000;
// About 1.7e18, which fits in the 64-bit signed range of about 9.2e18. The product is formed in 64
// bits because kSecond already has that type.
constexpr std::int64_t kBase = 1'700'000'000 * kSecond;

constexpr auto key = test_support::Key;

// The times are added in the order given and are not sorted, so a case can also describe a clock
// that runs backwards. A second call with the same key adds to the same entry instead of starting
// a new one.
void record(ConnectionMap& m, const ConnectionKey& k, std::initializer_list<std::int64_t> times) {
  ConnectionStats& s = m[k];
  for (std::int64_t t : times) s.Add(t);
}

// The payload of an upload body; "<bad>" when it is not one whole gzip stream.
std::string gunzip(const std::string& gz) {
  // A fixed text instead of an exception lets a broken body fail the caller's size check: "<bad>"
  // is 5 bytes long, which is no multiple of the record size.
  return testsupport::Gunzip(gz).value_or("<bad>");
}

// A logger in memory, and the messages it wrote.
class LogCapture {
 public:
  talvex::TalvexLogger& logger() { return capture_.logger(); }

  // Each record as "LEVEL message", the record's own final line feed removed;
  // the logger's own opening record is left out.
  std::vector<std::string> records() {
    std::vector<std::string> out;
    // plain() gives the level and the message without the time or the source position, so the
    // tests can compare whole records for equality.
    for (const testsupport::LogRecord& r : capture_.Logged()) out.push_back(r.plain());
    return out;
  }

 private:
  // The qualified name is needed: inside this class, plain LogCapture means the class itself.
  testsupport::LogCapture capture_;
};

std::size_t countPrefix(const std::vector<std::string>& records, const std::string& prefix) {
  std::size_t n = 0;
  // Searching backwards from position 0 can match only at the very start, so a prefix that turns
  // up later in a record is not counted.
  for (const auto& r : records) n += r.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

class AnalyzerTest : public ::testing::Test {
 protected:
  AnalyzerTest() {
    // The same 300 is expected in the interval field of the records and in the printed JSON, so a
    // change here has to be made there too.
    settings.Interval = 300;
    // With OnlyStats set, the summary lines appear in standalone mode as well. Tests that are
    // about the mode set the flag themselves.
    settings.OnlyStats = true;
  }

  // Makes a new analyzer on each call, and each one writes its own "analyzer initialized" line to
  // the shared log. Held uploads belong to the analyzer, so a test about retries has to keep the
  // pointer and not call this again.
  std::unique_ptr<AnalyzerContext> analyzer(UploadTargets targets = {}) {
    return InitAnalyzer(log.logger(), settings, std::move(targets));
  }
  UploadTargets companionAt(const LoopbackHttpServer& server) {
    UploadTargets t;
    // Call this after server.start(), as the tests here do: starting is what settles the port that
    // the URL names.
    t.companionURL = server.url("/netflow-processing");
    // The second limit is the one that ends the wait for a server that stays silent. Tests with a
    // hanging server shorten it so as not to spend five seconds there.
    t.limits = platform::HttpLimits{std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)};
    return t;
  }

  LogCapture log;
  Settings settings;
};

TEST_F(AnalyzerTest, InitLogsReadiness) {
  analyzer();
  EXPECT_EQ(log.records(), std::vector<std::string>{"INFO analyzer initialized"});
}

TEST_F(AnalyzerTest, StatisticsOfOnePair) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> times;
    // All the spans are in milliseconds. They describe the gaps between neighbouring packets, so n
    // packets give n - 1 gaps, while count is the number of packets.
    std::uint32_t count, lastSpan, minSpan, maxSpan, totalSpan;
    std::uint64_t sqrTotal;
    std::int64_t first, last;
  };
  const std::int64_t s = kBase / kSecond;
  // Each gap is cut to whole milliseconds by itself. In the truncation case the gaps are 1.5 ms
  // and 0.999999 ms, which become 1 and 0, so the total is 1 although the packets lie almost 2.5
  // ms apart. A gap that runs backwards counts as 0: times of +5 s, 0 and +2 s give 0 and 2000.
  // First and last follow the order of arrival, not the smaller and larger time, hence s + 5
  // before s + 2.
  const Case cases[] = {
      {"observed once", {kBase + 5}, 1, 0, 0, 0, 0, 0, s, s},
      {"sub-millisecond truncation", {kBase, kBase + 1'500'000, kBase + 2'499'999}, 3, 0, 0, 1, 1, 1, s, s},
      // The square is formed in 64 bits: 100000^2, not 1410065408.
      {"100 s apart",
       {kBase, kBase + 100 * kSecond},
       2,
       100000,
       65535,
       100000,
       100000,
       10'000'000'000ULL,
       s,
       s + 100},
      {"clock stepped back",
       {kBase + 5 * kSecond, kBase, kBase + 2 * kSecond},
       3,
       2000,
       0,
       2000,
       2000,
       4'000'000ULL,
       s + 5,
       s + 2},
      {"seconds truncate", {kBase + 1'999'999'999, kBase + 2 * kSecond}, 2, 0, 0, 0, 0, 0, s + 1, s + 2},
  };
  auto ac = analyzer();
  for (const auto& c : cases) {
    // Filled directly, without a map, so that only the arithmetic of Add and FillRecord is under
    // test.
    ConnectionStats stats;
    for (std::int64_t t : c.times) stats.Add(t);
    ServiceIpPort sip;
    // FillRecord reports by its result whether the pair gives a record. The fields of sip mean
    // something only after true, so a false ends the test here.
    ASSERT_TRUE(ac->FillRecord(key(6, "192.0.2.1", 443, "192.0.2.10", 51000), stats, sip)) << c.name;
    EXPECT_EQ(sip.Ip1, "192.0.2.1") << c.name;
    EXPECT_EQ(sip.Port1, 443) << c.name;
    EXPECT_EQ(sip.Ip2, "192.0.2.10") << c.name;
    EXPECT_EQ(sip.Port2, 51000) << c.name;
    EXPECT_EQ(sip.Protocol, 6) << c.name;
    EXPECT_EQ(sip.CountSpan, c.count) << c.name;
    EXPECT_EQ(sip.LastTimeSpan, c.lastSpan) << c.name;
    EXPECT_EQ(sip.MinimumSpan, c.minSpan) << c.name;
    EXPECT_EQ(sip.MaximumSpan, c.maxSpan) << c.name;
    EXPECT_EQ(sip.TotalSpan, c.totalSpan) << c.name;
    EXPECT_EQ(sip.SqrTotalSpan, c.sqrTotal) << c.name;
    EXPECT_EQ(sip.FirstStat.Unix(), c.first) << c.name;
    EXPECT_EQ(sip.LastStat.Unix(), c.last) << c.name;
    EXPECT_EQ(sip.Interval, 300u) << c.name;
  }
}

TEST_F(AnalyzerTest, RecordCarriesTheIntervalInUse) {
  ConnectionStats stats;
  stats.Add(kBase);
  ServiceIpPort sip;
  // A configured interval of 0 or less is replaced by 300, and the record has to carry the value
  // in use, not the configured one.
  for (auto [configured, used] : {std::pair<MachineInt, std::uint32_t>{10, 10}, {0, 300}, {-1, 300}}) {
    settings.Interval = configured;
    // A new analyzer for each value, so the test does not depend on when an existing one would
    // take up a changed interval.
    ASSERT_TRUE(analyzer()->FillRecord(key(17, "10.0.0.1", 53, "10.0.0.2", 5353), stats, sip));
    EXPECT_EQ(sip.Interval, used) << configured;
  }
}

TEST_F(AnalyzerTest, PairsWithoutPortAreCountedButNotRecorded) {
  ConnectionMap m;
  // A port of 0 on either side is enough to leave a pair out: this one lacks the first port, the
  // next one the second.
  record(m, key(6, "10.0.0.1", 0, "10.0.0.2", 80), {kBase, kBase + kSecond});
  record(m, key(17, "10.0.0.1", 53, "10.0.0.2", 0), {kBase});
  record(m, key(6, "10.0.0.1", 1000, "10.0.0.3", 80), {kBase, kBase + kSecond, kBase + 2 * kSecond});
  const IntervalData data = analyzer()->BuildPayload(m);
  // ips counts every pair, 3 here, while packets counts only those of recorded pairs: the third
  // pair's 3, without the 2 and 1 of the pairs left out.
  EXPECT_EQ(data.ips, 3);
  EXPECT_EQ(data.discarded, 2);
  EXPECT_EQ(data.packets, 3);
  ASSERT_EQ(data.payload.size(), kRecordSize);
  // The first address fills bytes 0 to 15 and its port follows, low byte first: 1000 is 0x03E8, so
  // byte 16 is 0xE8 and byte 17 is 0x03. The shift binds tighter than the |, so no brackets are
  // needed.
  EXPECT_EQ(data.payload[16] | data.payload[17] << 8, 1000);
}

TEST_F(AnalyzerTest, IPv6PairsEncodeTheirOwnBytes) {
  ConnectionMap m;
  record(m, key(6, "2001:db8::1", 443, "2001:db8::2", 40000), {kBase});
  const IntervalData data = analyzer()->BuildPayload(m);
  ASSERT_EQ(data.payload.size(), kRecordSize);
  // The address is stored in the order it is written, 20 01 first and the final 01 in byte 15.
  // Swapped byte order would show at both ends.
  EXPECT_EQ(data.payload[0], 0x20);
  EXPECT_EQ(data.payload[1], 0x01);
  EXPECT_EQ(data.payload[15], 0x01);
}

TEST_F(AnalyzerTest, PrintDataLogsEachKeptPairAsUtcJson) {
  settings.PrintData = true;
  ConnectionMap m;
  // The second time is 1 s and 5 ns after the first. The 5 ns must vanish both from the span, 1000
  // ms, and from the printed second.
  record(m, key(6, "192.0.2.1", 443, "192.0.2.10", 51000), {1797264339 * kSecond, 1797264340 * kSecond + 5});
  record(m, key(6, "192.0.2.1", 0, "192.0.2.10", 51000), {kBase});
  // A zone at least twelve hours ahead of UTC. If local time slipped into the output, the expected
  // 14 December would read 15 December.
  testsupport::SetTimeZone("NZST-12NZDT");
  analyzer()->AnalyzeData(m);  // no server: the upload fails afterwards
  const auto records = log.records();
  // Called before the first ASSERT: a failing ASSERT returns from the test at once and would leave
  // the changed zone to the tests after it.
  testsupport::SetTimeZone("");
  ASSERT_EQ(countPrefix(records, "INFO Payload: "), 1u);
  // Index 1 because analyzer() wrote record 0. The payload lines therefore come before the size
  // line.
  EXPECT_EQ(
      records[1],
      "INFO Payload: {\"ip1\":\"192.0.2.1\",\"port1\":443,\"ip2\":\"192.0.2.10\",\"port2\":51000,"
      "\"first_stat\":\"2026-12-14 16:05:39\",\"last_stat\":\"2026-12-14 16:05:40\",\"last_time_span\":1000,"
      "\"minimum_span\":1000,\"maximum_span\":1000,\"count_span\":2,\"total_span\":1000,"
      "\"sqr_total_span\":1000000,\"protocol\":6,\"interval\":300}");
}

TEST_F(AnalyzerTest, EmptyIntervalLogsSizeAndSendsNothing) {
  LoopbackHttpServer server;
  server.start();
  analyzer(companionAt(server))->AnalyzeData(ConnectionMap{});
  // The whole log is compared, which also shows that no summary and no error is written when there
  // was nothing to send.
  EXPECT_EQ(log.records(),
            (std::vector<std::string>{"INFO analyzer initialized",
                                      "INFO Collected data size: 0.000 MB (0.000 MB uncompressed)"}));
  EXPECT_TRUE(server.requests().empty());
}

// The interval most upload tests use. Its totals are 4 pairs, 1 ignored and 6 packets (2 + 1 + 3),
// as the 2 packets of the pair without a port do not count. The payload is 3 records of 85 bytes,
// 255 in all. Changing a line here changes the numbers expected in many tests below.
ConnectionMap threeKeptOneIgnored() {
  ConnectionMap m;
  record(m, key(6, "192.0.2.1", 443, "192.0.2.10", 51000), {kBase, kBase + 10 * kMs});
  record(m, key(17, "192.0.2.5", 5353, "192.0.2.5", 53), {kBase});
  record(m, key(6, "10.1.1.1", 22, "10.1.1.2", 60000), {kBase, kBase + kSecond, kBase + 3 * kSecond});
  record(m, key(6, "10.1.1.1", 0, "10.1.1.2", 60000), {kBase, kBase + kSecond});
  return m;
}

// The first argument includes the ignored pairs, while the packet count leaves theirs out, so the
// interval above is summary(4, 6, 1, ...).
std::vector<std::string> summary(int ips, int packets, int discarded, const std::string& response) {
  return {"INFO ---------------------",
          fmt::format(
              "INFO Information about {} unique IP:PORT:IP:PORT pairs (from {} packets) has been sent. {} "
              "pairs were ingored because port information was empty.",
              ips, packets, discarded),
          "INFO Server Response: " + response, "INFO ---------------------"};
}

std::vector<std::string> tail(const std::vector<std::string>& v, std::size_t n) {
  // With fewer than n records the whole log is returned, so the comparison fails and prints it.
  // Stepping n back from the end would otherwise leave the vector.
  return v.size() < n ? v : std::vector<std::string>(v.end() - static_cast<std::ptrdiff_t>(n), v.end());
}

TEST_F(AnalyzerTest, NonStandaloneUploadGoesToTheCompanionWithoutCredentials) {
  settings.IsStandalone = false;
  settings.OnlyStats = false;  // the summary comes in this mode anyway
  // Credentials are set although this mode must not use them. Without them the check for a missing
  // Authorization header would prove nothing.
  settings.Username = "u";
  settings.Password = "p";
  LoopbackHttpServer server;
  server.answer(200, "stored");
  server.start();
  analyzer(companionAt(server))->AnalyzeData(threeKeptOneIgnored());

  const auto got = server.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/netflow-processing");
  EXPECT_FALSE(got[0].has("Authorization"));
  EXPECT_FALSE(got[0].has("X-Talvex-Source"));
  // The gzip stream is the content itself, not a transport encoding. With the header set, an HTTP
  // library could unpack the body before the receiver sees it.
  EXPECT_FALSE(got[0].has("Content-Encoding"));
  EXPECT_EQ(got[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got[0].header("Content-Length"), std::to_string(got[0].body.size()));
  EXPECT_EQ(gunzip(got[0].body).size(), 255u);

  const auto records = log.records();
  EXPECT_EQ(countPrefix(records, "INFO Collected data size: 0.000 MB (0.000 MB uncompressed)"), 1u);
  EXPECT_EQ(tail(records, 4), summary(4, 6, 1, "stored"));
}

TEST_F(AnalyzerTest, StandaloneUploadGoesToTheServerWithCredentialsAndSourceTag) {
  settings.IsStandalone = true;
  settings.Username = "demo";
  settings.Password = "pw";
  LoopbackHttpServer server;
  server.start();
  // The API path is appended to Hostname as it stands. A trailing slash is therefore kept and
  // gives the double slash expected below.
  for (const std::string suffix : {"", "/"}) {
    settings.Hostname = server.url() + suffix;
    analyzer()->AnalyzeData(threeKeptOneIgnored());
  }
  const auto got = server.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/api/1.0/service_ip_port_packet/compressed/");
  EXPECT_EQ(got[1].path, "//api/1.0/service_ip_port_packet/compressed/");
  EXPECT_EQ(got[0].header("Authorization"), "Basic ZGVtbzpwdw==");  // demo:pw
  EXPECT_EQ(got[0].header("X-Talvex-Source"),
            std::string("talvex_corvane_") + talvex::OsWord() + "_" + talvex::ArchWord() + "_v1.0.0");
  EXPECT_EQ(got[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(gunzip(got[0].body).size(), 255u);
}

// The architecture is chosen when the test is compiled, as it is in the tag. On a platform outside
// these branches the body is empty and nothing is compared.
TEST(SourceTag, NamesThisBuild) {
#if defined(_WIN32) && defined(__x86_64__)
  EXPECT_EQ(SourceTag(), "talvex_corvane_windows_amd64_v1.0.0");
#elif defined(_WIN32)
  EXPECT_EQ(SourceTag(), "talvex_corvane_windows_386_v1.0.0");
#elif defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(SourceTag(), "talvex_corvane_linux_amd64_v1.0.0");
#endif
}

TEST_F(AnalyzerTest, SummaryOnlyWhenDebugNonStandaloneOrOnlyStats) {
  struct Case {
    // The expected rule is: summary = not standalone, or debug, or onlyStats. Only the first row,
    // standalone with both flags off, stays silent.
    bool standalone, debug, onlyStats, summary;
  };
  const Case cases[] = {
      {true, false, false, false}, {true, true, false, true}, {true, false, true, true},
      {false, false, false, true}, {false, true, true, true},
  };
  LoopbackHttpServer server;
  server.start();
  for (const auto& c : cases) {
    settings.IsStandalone = c.standalone;
    settings.Debug = c.debug;
    settings.OnlyStats = c.onlyStats;
    // Hostname and the companion URL both lead to the same server, so the upload arrives in either
    // mode and only the logging differs.
    settings.Hostname = server.url();
    // A log for each case keeps the count at 0 or 1. In the shared log the lines of earlier cases
    // would add up.
    LogCapture local;
    auto ac = InitAnalyzer(local.logger(), settings, companionAt(server));
    ac->AnalyzeData(threeKeptOneIgnored());
    EXPECT_EQ(countPrefix(local.records(), "INFO Server Response: ok"), c.summary ? 1u : 0u)
        << c.standalone << c.debug << c.onlyStats;
  }
}

TEST_F(AnalyzerTest, SizeLineShowsCompressedAndRawMegabytes) {
  ConnectionMap m;
  for (std::uint16_t p = 1; p <= 12000; ++p) {
    // The second port runs from 59999 down to 48000 and is never 0, so all 12000 pairs are kept.
    record(m, key(6, "10.0.0.1", p, "10.9.0.2", static_cast<std::uint16_t>(60000 - p)), {kBase + p * kMs});
  }
  LoopbackHttpServer server;
  server.start();
  analyzer(companionAt(server))->AnalyzeData(m);
  const auto got = server.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(gunzip(got[0].body).size(), 12000 * kRecordSize);
  const auto records = log.records();
  // A megabyte is 1,000,000 bytes here: 12000 records of 85 bytes are 1,020,000 bytes, shown as
  // 1.020. With 1,048,576 it would read 0.973. The compressed figure is taken from the body
  // received, so the test does not depend on how well zlib packs.
  EXPECT_EQ(countPrefix(records, fmt::format("INFO Collected data size: {:.3f} MB (1.020 MB uncompressed)",
                                             static_cast<double>(got[0].body.size()) / 1e6)),
            1u);
}

TEST_F(AnalyzerTest, CompanionNotRunningGivesOneErrorAndTheNextIntervalGoesOn) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(testsupport::UnusedLoopbackPort()) + "/netflow-processing";
  UploadTargets targets;
  targets.companionURL = url;
  auto ac = analyzer(targets);
  ac->AnalyzeData(threeKeptOneIgnored());
  auto records = log.records();
  // The four records are the start line, the size line, the error and the note that the statistics
  // are kept.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2].rfind("ERROR [Post \"" + url + "\": ", 0), 0u) << records[2];
  EXPECT_EQ(records[2].back(), ']');
  EXPECT_EQ(countPrefix(records, "INFO ---"), 0u);

  // The next interval is analysed as usual; the held records are tried first.
  ac->AnalyzeData(ConnectionMap{});
  records = log.records();
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[4], "INFO Collected data size: 0.000 MB (0.000 MB uncompressed)");
  // The 4 pairs belong to the first interval, as the current one is empty. "0 more held" does not
  // count the upload being sent.
  EXPECT_EQ(records[5], "INFO Sending again the statistics of an earlier interval (4 pairs, 0 more held)");
  EXPECT_EQ(records[6].rfind("ERROR [Post \"" + url + "\": ", 0), 0u) << records[6];
  // Still one: a failed retry puts the same upload back and does not add a second copy.
  EXPECT_EQ(ac->held(), 1u);
}

TEST_F(AnalyzerTest, ServerThatNeverAnswersIsCutOffByTheTimeLimit) {
  LoopbackHttpServer server;
  server.holdAnswers();
  server.start();
  UploadTargets targets = companionAt(server);
  // Both limits are 500 ms, while the check allows 4 s. The wide margin keeps a slow machine from
  // failing the test, yet a missing limit still shows.
  targets.limits = platform::HttpLimits{std::chrono::milliseconds(500), std::chrono::milliseconds(500)};
  auto ac = analyzer(targets);
  const auto started = std::chrono::steady_clock::now();
  ac->AnalyzeData(threeKeptOneIgnored());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  server.release();
  const auto records = log.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2].rfind("ERROR [Post \"" + targets.companionURL + "\": ", 0), 0u) << records[2];
  EXPECT_EQ(countPrefix(records, "INFO ---"), 0u);
  // The following interval is served as usual.
  server.answer(200, "ok");
  ac->AnalyzeData(threeKeptOneIgnored());
  EXPECT_EQ(tail(log.records(), 4), summary(4, 6, 1, "ok"));
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Each upload reply and what it leaves for the next interval: the log lines
// after the size line (compared by prefix), and whether the interval's
// records go out again before the next interval's upload.
TEST_F(AnalyzerTest, UploadRepliesAreReportedAndRetriedWhenSurelyNotTaken) {
  enum class Peer { kAnswers, kRefuses, kHangs, kSpeaksNoTls };
  struct Case {
    const char* name;
    Peer peer;
    // 0 means that no HTTP status arrives at all.
    int status;
    std::vector<std::string> lines;
    bool retried;
  };
  const std::string summaryLine =
      "INFO Information about 4 unique IP:PORT:IP:PORT pairs (from 6 packets) has been sent. 1 pairs were "
      "ingored because port information was empty.";
  // Builds the lines of any reply that arrived. The summary is logged for a refusal too, and the
  // error about the status comes after it.
  auto answered = [&](const std::string& response, std::vector<std::string> more) {
    std::vector<std::string> lines{"INFO ---------------------", summaryLine,
                                   "INFO Server Response: " + response, "INFO ---------------------"};
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  const std::string notAccepted = "the interval's statistics were not accepted";
  // Ends before the size of the held uploads. The comparison is by prefix, so the rest of the line
  // is left open.
  const std::string kept =
      "WARNING The statistics are kept and sent again before the next upload (1 interval held, ";
  // The rule behind the last column: an upload is held only when the server cannot have taken it
  // and a later try may succeed. That covers 429, 500, 503, a refused connection and a failed TLS
  // handshake. A redirect or rejected credentials would meet the same answer again, and after a
  // timeout the records may already be stored, so sending them again could count them twice.
  const Case cases[] = {
      {"200", Peer::kAnswers, 200, answered("stored", {}), false},
      {"204", Peer::kAnswers, 204, answered("", {}), false},
      {"301", Peer::kAnswers, 301,
       answered("stored",
                {"ERROR Upload answered with status 301: " + notAccepted + " and are not sent again"}),
       false},
      {"401", Peer::kAnswers, 401,
       answered("stored", {"ERROR Upload answered with status 401: " + notAccepted +
                           "; the credentials need fixing, the upload is not sent again"}),
       false},
      {"403", Peer::kAnswers, 403,
       answered("stored", {"ERROR Upload answered with status 403: " + notAccepted +
                           "; the credentials need fixing, the upload is not sent again"}),
       false},
      {"429", Peer::kAnswers, 429,
       answered("stored", {"ERROR Upload answered with status 429: " + notAccepted, kept}), true},
      {"500", Peer::kAnswers, 500,
       answered("stored", {"ERROR Upload answered with status 500: " + notAccepted, kept}), true},
      {"503", Peer::kAnswers, 503,
       answered("stored", {"ERROR Upload answered with status 503: " + notAccepted, kept}), true},
      {"connection refused", Peer::kRefuses, 0, {"ERROR [Post \"http://127.0.0.1:", kept}, true},
      {"TLS failure", Peer::kSpeaksNoTls, 0, {"ERROR [Post \"https://127.0.0.1:", kept}, true},
      // The request went out: the server may have stored it before it hung.
      {"server hangs",
       Peer::kHangs,
       0,
       {"ERROR [Post \"http://127.0.0.1:",
        "WARNING The server may have received the interval's statistics before the failure: they are not "
        "sent "
        "again"},
       false},
  };
  settings.IsStandalone = true;
  settings.Username = "demo";
  settings.Password = "pw";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer peer;
    if (c.status != 0) peer.answer(c.status, c.status == 204 ? "" : "stored");
    if (c.peer == Peer::kHangs) peer.holdAnswers();
    // In the refused case the peer is never started and the port is one that nobody listens on. In
    // the TLS case the peer runs, but speaks plain HTTP to a client that opens with a handshake.
    const int port = c.peer == Peer::kRefuses ? testsupport::UnusedLoopbackPort() : peer.start();
    settings.Hostname =
        (c.peer == Peer::kSpeaksNoTls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port);
    LogCapture local;
    UploadTargets targets;
    targets.limits = platform::HttpLimits{std::chrono::milliseconds(2000),
                                          std::chrono::milliseconds(c.peer == Peer::kHangs ? 500 : 5000)};
    // Made directly and not through InitAnalyzer, so there is no start line and record 0 is the
    // size line.
    AnalyzerContext ac(local.logger(), settings, targets);
    ac.AnalyzeData(threeKeptOneIgnored());
    peer.release();

    auto records = local.records();
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(startsWith(records[0], "INFO Collected data size: ")) << records[0];
    records.erase(records.begin());
    // An ASSERT, because the loop below uses the same index for both vectors.
    ASSERT_EQ(records.size(), c.lines.size()) << fmt::format("{}", fmt::join(records, "\n"));
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_TRUE(startsWith(records[i], c.lines[i])) << records[i] << "\nexpected: " << c.lines[i];
    }
    EXPECT_EQ(ac.held(), c.retried ? 1u : 0u);
    // Taken before the second interval, so that the last check can tell a new request to the
    // failing peer from the ones it had already.
    const std::size_t attempts = peer.requests().size();

    // The next interval, with the server in order again: a held upload goes
    // out first, with the same records.
    LoopbackHttpServer healthy;
    healthy.answer(200, "ok");
    healthy.start();
    // The analyzer stays the same while the setting changes under it. A held upload thus goes to
    // the host configured when it is sent, not to the one that failed.
    settings.Hostname = healthy.url();
    ac.AnalyzeData(ConnectionMap{});
    // AnalyzeData returns only after its uploads, so where nothing is expected there is no need to
    // wait.
    const auto resent = healthy.waitFor(c.retried ? 1 : 0, std::chrono::milliseconds(c.retried ? 10000 : 0));
    ASSERT_EQ(resent.size(), c.retried ? 1u : 0u);
    EXPECT_EQ(ac.held(), 0u);
    if (c.retried) {
      // The interval being analysed is empty, so these 3 records can only come from the held one.
      EXPECT_EQ(gunzip(resent[0].body).size(), 3 * kRecordSize);
      EXPECT_EQ(resent[0].header("Authorization"), "Basic ZGVtbzpwdw==");
      EXPECT_EQ(
          countPrefix(local.records(),
                      "INFO Sending again the statistics of an earlier interval (4 pairs, 0 more held)"),
          1u);
      // The held upload keeps its own counts: the summary shows 4, 6 and 1, not the zeros of the
      // empty interval that triggered the sending.
      EXPECT_EQ(tail(local.records(), 4), summary(4, 6, 1, "ok"));
    }
    EXPECT_EQ(peer.requests().size(), attempts) << "sent again to the failing peer";
  }
}

// Whoever answers on the port may send anything: of a reply only the head
// reaches the log, escaped so that it cannot add records of its own, and a
// reply that breaks off after a 2xx status is no failed upload.
TEST_F(AnalyzerTest, ReplyReachesTheLogBoundedAndEscaped) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t declared;            // a Content-Length the reply does not keep; 0: none
    std::vector<std::string> after;  // records right after the reply line
    std::string shown;
  };
  const std::string x1024(1024, 'x');
  // Up to 1024 bytes are shown and the rest is only counted: 1025 bytes leave "1 more bytes", and
  // 200 KiB after the first 1024 leave 204800. Line ends and control bytes become escapes, and the
  // backslash is doubled so that an escape in the log cannot be confused with the same characters
  // sent by the server.
  const Case cases[] = {
      {"plain", "stored", 0, {}, "stored"},
      {"forged records",
       "ok\n[ERROR] 2024-05-01T10:00:00+02:00 main.cpp:1: forged\r\n\x1b[2J\\",
       0,
       {},
       "ok\\n[ERROR] 2024-05-01T10:00:00+02:00 main.cpp:1: forged\\r\\n\\x1b[2J\\\\"},
      {"1024 bytes", x1024, 0, {}, x1024},
      {"1025 bytes", x1024 + "y", 0, {}, x1024 + "... (1 more bytes)"},
      {"200 KiB", x1024 + std::string(200 * 1024, 'z'), 0, {}, x1024 + "... (204800 more bytes)"},
      {"breaks off", "part", 1000, {"INFO The server's reply broke off after its status 200: "}, "part"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server;
    server.route("/netflow-processing", [&](const httplib::Request&, httplib::Response& res) {
      if (c.declared == 0) {
        res.set_content(c.body, "text/plain");
        return;
      }
      res.set_content_provider(c.declared, "text/plain",
                               [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write(c.body.data(), c.body.size());
                                 // Returning false ends the reply after 4 of the 1000 promised
                                 // bytes, so the client has a status and a partial body.
                                 return false;
                               });
    });
    server.start();
    LogCapture local;
    AnalyzerContext ac(local.logger(), settings, companionAt(server));
    ac.AnalyzeData(threeKeptOneIgnored());

    std::vector<std::string> expected = summary(4, 6, 1, c.shown);
    // The place before the last element is between the reply line and the closing rule, which is
    // where the note about a broken reply is logged.
    expected.insert(expected.end() - 1, c.after.begin(), c.after.end());
    auto records = local.records();
    ASSERT_EQ(records.size(), 1 + expected.size()) << fmt::format("{}", fmt::join(records, "\n"));
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_TRUE(startsWith(records[i + 1], expected[i])) << records[i + 1] << "\nexpected: " << expected[i];
    }
    // Also holds for the reply that breaks off: the 200 had arrived, so the upload counts as taken
    // and must not be repeated.
    EXPECT_EQ(ac.held(), 0u);
  }
}

TEST_F(AnalyzerTest, CompanionUploadRefusedByAnOverloadedServiceIsSentAgain) {
  settings.IsStandalone = false;
  LoopbackHttpServer server;
  server.answer(503, "busy");
  server.start();
  auto ac = analyzer(companionAt(server));
  ac->AnalyzeData(threeKeptOneIgnored());
  ASSERT_EQ(server.waitFor(1).size(), 1u);
  auto records = log.records();
  EXPECT_EQ(countPrefix(records,
                        "ERROR Upload answered with status 503: the interval's statistics were not accepted"),
            1u);
  server.answer(200, "stored");
  ac->AnalyzeData(ConnectionMap{});
  const auto got = server.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  // Byte for byte the same: the finished gzip stream is what is held, and it is not built again.
  EXPECT_EQ(got[1].body, got[0].body);
  EXPECT_EQ(tail(log.records(), 4), summary(4, 6, 1, "stored"));
}

// One packet per pair and no pair without a port, so an upload of n records is the interval made
// by pairs(n). The tests below recognise intervals by that size.
ConnectionMap pairs(int n) {
  ConnectionMap m;
  for (int i = 1; i <= n; ++i)
    record(m, key(6, "10.0.0.1", static_cast<std::uint16_t>(i), "10.0.0.2", 80), {kBase});
  return m;
}

TEST_F(AnalyzerTest, HeldUploadsStayInOrderAndWithinTheirBounds) {
  settings.IsStandalone = false;
  LoopbackHttpServer server;
  server.answer(500, "down");
  server.start();
  auto ac = analyzer(companionAt(server));
  // Four refused intervals of 1 to 4 pairs. A server that answers is tried
  // with every held upload, oldest first, and then with the new one: it may
  // refuse just one of them. Four held are one too many: the oldest goes.
  for (int n = 1; n <= 4; ++n) ac->AnalyzeData(pairs(n));
  // Interval 1 fails four times, interval 2 three times and so on, which is 10 requests. That
  // stays below five failures for each upload, so only the limit on the number held can cause the
  // drop.
  EXPECT_EQ(server.requests().size(), 1u + 2u + 3u + 4u);
  EXPECT_EQ(ac->held(), 3u);
  auto records = log.records();
  EXPECT_EQ(countPrefix(records, "INFO This interval's statistics wait until the held ones are sent"), 0u);
  EXPECT_EQ(countPrefix(records, "WARNING Dropping the held statistics of an earlier interval ("), 1u);
  EXPECT_EQ(countPrefix(records, "WARNING Dropping the held statistics of an earlier interval (1 pairs, "),
            1u);
  for (const auto& r : records) {
    if (startsWith(r, "WARNING Dropping")) {
      // The ending gives the reason for the drop and tells it apart from a drop after too many
      // failures.
      EXPECT_TRUE(r.ends_with("at most 3 intervals and 64 MiB are kept for sending again")) << r;
    }
  }

  server.answer(200, "ok");
  ac->AnalyzeData(pairs(5));
  const auto got = server.waitFor(14);
  ASSERT_EQ(got.size(), 14u);
  // Requests 10 to 13 are the last round: held intervals 2, 3 and 4, then the new 5. Request 10
  // has 10 - 8 = 2 records, request 13 has 5.
  for (std::size_t i = 10; i < 14; ++i) EXPECT_EQ(gunzip(got[i].body).size(), (i - 8) * kRecordSize) << i;
  EXPECT_EQ(ac->held(), 0u);
}

// A server that cannot be reached is not asked again within the same
// round: the newer interval waits with the held ones, without a request.
TEST_F(AnalyzerTest, AnUnreachableServerIsTriedOnceARound) {
  settings.IsStandalone = false;
  UploadTargets targets;
  targets.companionURL =
      "http://127.0.0.1:" + std::to_string(testsupport::UnusedLoopbackPort()) + "/netflow-processing";
  auto ac = analyzer(targets);
  for (int n = 1; n <= 3; ++n) ac->AnalyzeData(pairs(n));
  EXPECT_EQ(ac->held(), 3u);
  const auto records = log.records();
  // One failed request in each of the three rounds: the new upload in the first, the oldest held
  // one in the second and third.
  EXPECT_EQ(countPrefix(records, "ERROR [Post \""), 3u);
  // Only rounds 2 and 3 begin with something held, so only there does the new interval wait.
  EXPECT_EQ(countPrefix(records, "INFO This interval's statistics wait until the held ones are sent"), 2u);
  EXPECT_EQ(countPrefix(records, "WARNING The statistics are kept and sent again before the next upload (1 "
                                 "interval held, "),
            1u);
  EXPECT_EQ(countPrefix(records, "WARNING The statistics are kept and sent again before the next upload (3 "
                                 "intervals held, "),
            1u);
}

// One upload that the server refuses for good does not hold up the others,
// and is given up after its fifth failure.
TEST_F(AnalyzerTest, AnUploadRefusedForGoodIsDroppedAfterFiveTriesWithoutDelayingTheOthers) {
  settings.IsStandalone = false;
  LoopbackHttpServer server;
  // The server refuses the upload of exactly 2 pairs and takes the rest.
  server.route("/netflow-processing", [](const httplib::Request& req, httplib::Response& res) {
    const bool poisoned = gunzip(req.body).size() == 2 * kRecordSize;
    res.status = poisoned ? 500 : 200;
    res.set_content(poisoned ? "cannot store" : "ok", "text/plain");
  });
  server.start();
  auto ac = analyzer(companionAt(server));
  std::vector<std::size_t> delivered;  // pairs of each accepted upload, in order
  for (int n = 1; n <= 8; ++n) {
    // 10 + n keeps the other sizes, 11 and 13 to 18, clear of the 2 that the server refuses.
    ac->AnalyzeData(pairs(n == 2 ? 2 : 10 + n));
  }
  const auto got = server.requests();
  std::size_t poisonedTries = 0;
  for (const auto& r : got) {
    const std::size_t records = gunzip(r.body).size() / kRecordSize;
    if (records == 2) {
      poisonedTries++;
    } else {
      delivered.push_back(records);
    }
  }
  // Tried when it is new in round 2 and again in rounds 3 to 6. Rounds 7 and 8 are there to show
  // that no sixth try follows.
  EXPECT_EQ(poisonedTries, 5u);
  // Every other interval went out in its own round.
  EXPECT_EQ(delivered, (std::vector<std::size_t>{11, 13, 14, 15, 16, 17, 18}));
  EXPECT_EQ(ac->held(), 0u);
  EXPECT_EQ(countPrefix(log.records(), "WARNING Dropping the held statistics of an earlier interval (2 pairs, "
                                       "0.000 MB): sending failed 5 times"),
            1u);
}

// A request that cannot even be made never left: no warning that the
// server may have it, and it is held for a later round.
TEST_F(AnalyzerTest, AnUploadThatCouldNotBeMadeIsHeldWithoutTheMaybeReceivedWarning) {
  settings.IsStandalone = true;
  settings.Username = "u";
  settings.Password = "p";
  // The bracket that opens an IPv6 address is never closed, so no host can be read from this and
  // no connection is attempted.
  settings.Hostname = "http://[not-an-address";
  auto ac = analyzer();
  ac->AnalyzeData(threeKeptOneIgnored());
  EXPECT_EQ(ac->held(), 1u);
  const auto records = log.records();
  EXPECT_EQ(countPrefix(records, "WARNING The server may have received"), 0u) << fmt::format("{}", fmt::join(records, "\n"));
  EXPECT_EQ(countPrefix(records, "WARNING The statistics are kept"), 1u);
}

TEST_F(AnalyzerTest, AnUploadLargerThanTheByteBoundIsNotHeld) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(testsupport::UnusedLoopbackPort()) + "/netflow-processing";
  UploadTargets targets;
  targets.companionURL = url;
  // The gzip header and trailer alone take 18 bytes.
  targets.heldBytes = 16;  // less than any gzip stream of records
  auto ac = analyzer(targets);
  ac->AnalyzeData(threeKeptOneIgnored());
  EXPECT_EQ(ac->held(), 0u);
  const auto records = log.records();
  EXPECT_EQ(countPrefix(records, "WARNING Dropping the held statistics of an earlier interval (4 pairs, "),
            1u);
  // The upload is dropped at once, so the log must not also promise that it will be sent again.
  EXPECT_EQ(countPrefix(records, "WARNING The statistics are kept"), 0u);
}

TEST_F(AnalyzerTest, PanicHandlerLogsTheFaultAndReturns) {
  bool after = false;
  PanicHandler(log.logger(), [&] {
    // An exception type from the standard library, whose text has to turn up in the PANIC record.
    // That the lines after the call run at all shows that PanicHandler does not pass the exception
    // on.
    throw std::runtime_error("broken record");
    after = true;
  });
  EXPECT_FALSE(after);
  const auto records = log.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].rfind("PANIC ", 0), 0u);
  EXPECT_NE(records[0].find("broken record"), std::string::npos);
}

// Records made straight from the binary keys and compressed piece by piece
// reach the server as the very bytes of the records made through the address
// texts (FillRecord, ToBinary) and compressed in one call, whichever way the
// analysis reads the map.
TEST_F(AnalyzerTest, UploadIsTheOneCallStreamOfTheTextMadeRecords) {
  settings.IsStandalone = false;
  ConnectionMap m;
  std::uint32_t x = 99;
  for (std::uint32_t n = 1; n <= 3000; ++n) {
    // A fixed seed and unsigned arithmetic, which wraps by definition, give the same map on every
    // run, so a mismatch can be repeated.
    x = x * 1103515245u + 12345u;
    ConnectionKey k = key(n % 2 ? 6 : 17, "10.0.0.0", static_cast<std::uint16_t>(x >> 20), "192.168.0.0",
                          static_cast<std::uint16_t>(n % 50 == 0 ? 0 : n));
    // The addresses vary through their bytes while the second port is n itself, except for every
    // fiftieth pair, where it is 0 and the pair is to be left out.
    k.ip1.bytes[3] = static_cast<std::uint8_t>(n);
    k.ip2.bytes[2] = static_cast<std::uint8_t>(n >> 8);
    if (n % 17 == 0) k.ip2 = *ParseIP("2001:db8::" + std::to_string(n % 9000));
    // Three bytes are neither an IPv4 nor an IPv6 address. Both ways of making records have to
    // treat such a key alike.
    if (n % 41 == 0) k.ip1 = IPAddr::FromBytes(std::vector<std::uint8_t>{1, 2, 3});
    if (n % 43 == 0) k.ip1 = IPAddr::FromBytes(To16(k.ip1.span()));  // IPv4-mapped, 16 bytes
    // The second gap, up to 69999 ms, can exceed 65535, and the third time often lies before the
    // second. The statistics thus include large spans and backward steps.
    record(m, k, {kBase + n * kMs, kBase + n * kMs + (x % 70000) * kMs, kBase + 2 * kSecond + n});
  }
  // The reference: texts, parsed back, one zlib call.
  std::vector<std::uint8_t> payload;
  std::int64_t kept = 0;
  auto ac = analyzer();
  // The reference follows the iteration order of m, and so must the uploads, because the record
  // order changes the compressed bytes. The copy made below has to be read in that same order as
  // well.
  for (const auto& [k, stats] : m) {
    ServiceIpPort sip;
    if (!ac->FillRecord(k, stats, sip)) continue;
    const std::vector<std::uint8_t> rec = sip.ToBinary();
    if (rec.empty()) continue;
    ASSERT_EQ(rec.size(), kRecordSize);
    payload.insert(payload.end(), rec.begin(), rec.end());
    ++kept;
  }
  // Guards against a comparison of two nearly empty payloads. Of the 3000 pairs, 60 have no second
  // port, so most must remain.
  ASSERT_GT(kept, 2800);
  // Compared before compression first, so a failure here points to the records and a failure only
  // below points to the compression.
  EXPECT_EQ(ac->BuildPayload(m).payload, payload);
  const std::vector<std::uint8_t> zipped = testsupport::GzipInOneCall(payload);
  const std::string want(zipped.begin(), zipped.end());

  LoopbackHttpServer server;
  server.start();
  auto uploader = analyzer(companionAt(server));
  uploader->AnalyzeData(m);
  // A copy, so that the call that empties its map works on its own storage and starts from the
  // same pairs as the first.
  ConnectionMap consumed = m;
  uploader->AnalyzeData(std::move(consumed));
  // Looking at the map after the move is intended: AnalyzeData itself empties it, and the move
  // alone is only a cast.
  EXPECT_TRUE(consumed.empty()) << "the retired map's storage goes as it is read";
  const auto got = server.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, want) << "read in place";
  EXPECT_EQ(got[1].body, want) << "freed as read";
}

}  // namespace
}  // namespace netflow
