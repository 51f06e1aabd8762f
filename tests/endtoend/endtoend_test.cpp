// The whole job with real programs on the loopback interface: flowgen sends
// NetFlow datagrams over UDP to the collector, whose uploads statsink
// receives over HTTP, decodes and writes as JSON lines. The records must
// account for exactly the flows that were sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/build_identity.h"
#include "platform/http_client.h"
#include "tests/endtoend/flow_checks.h"
#include "tests/support/endtoend_fixture.h"

namespace {

using namespace endtoend;

TEST_F(EndToEnd, StandaloneUploadsToTheServerWithCredentialsAndSourceTag) {
  const int udpPort = startStandaloneCollector();
  ASSERT_GT(udpPort, 0);

  sendFlows(udpPort, "v5", 40, 400);
  sendFlows(udpPort, "v1", 10, 30);
  sendFlows(udpPort, "v7", 10, 30);
  Expected expected;
  for (const char* f : {"v5", "v1", "v7"}) {
    addExpected(expected, readExpected(dir() / (std::string("expected-") + f + ".jsonl")),
                [](const PairKey&) { return true; });
  }
  checkRecords(expected, "/api/1.0/service_ip_port_packet/compressed/", true);

  const auto records = uploadedRecords();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0]["user"], kUser);
  EXPECT_EQ(records[0]["source"], std::string("talvex_corvane_linux_") + talvex::ArchWord() + "_v1.0.0");
  const std::string log = collectorLog();
  EXPECT_NE(log.find("Server Response: ok"), std::string::npos) << log;
  EXPECT_NE(log.find("Collected data size: "), std::string::npos);
}

// Template-based and sampled formats: v9 and IPFIX carry their templates
// in every datagram, IPFIX mixes IPv6 connections and a variable-length
// field into its records, and of sFlow's sampled packets only the TCP over
// IPv4 ones are observations (UDP samples and the counter samples are not).
TEST_F(EndToEnd, StandaloneCountsV9IpfixAndSflowFlows) {
  const int udpPort = startStandaloneCollector();
  ASSERT_FALSE(HasFailure());

  sendFlows(udpPort, "v9", 20, 100);
  sendFlows(udpPort, "ipfix", 21, 105);
  sendFlows(udpPort, "sflow", 20, 100);
  const auto all = [](const PairKey&) { return true; };
  Expected expected;
  addExpected(expected, readExpected(dir() / "expected-v9.jsonl"), all);
  const Expected ipfix = readExpected(dir() / "expected-ipfix.jsonl");
  const auto isIPv6 = [](const PairKey& k) { return std::get<0>(k).find(':') != std::string::npos; };
  ASSERT_TRUE(std::any_of(ipfix.records.begin(), ipfix.records.end(),
                          [&](const auto& kv) { return isIPv6(kv.first); }));
  addExpected(expected, ipfix, all);
  const Expected sflow = readExpected(dir() / "expected-sflow.jsonl");
  const auto tcp = [](const PairKey& k) { return std::get<4>(k) == 6; };
  ASSERT_TRUE(std::any_of(sflow.records.begin(), sflow.records.end(),
                          [&](const auto& kv) { return !tcp(kv.first); }));
  addExpected(expected, sflow, tcp);
  checkRecords(expected, "/api/1.0/service_ip_port_packet/compressed/", true);
}

TEST_F(EndToEnd, NonStandaloneUploadsToTheCompanionWithoutCredentials) {
  if (fs::exists("/opt/vq/configs/client-tools.json")) {
    GTEST_SKIP() << "a companion configuration file on this machine would override the test's settings";
  }
  // The companion's address is fixed; the test can only stand in for it
  // when nothing else holds the port.
  const int httpPort = startStatsink(10252);
  if (httpPort != 10252) {
    GTEST_SKIP() << "127.0.0.1:10252 is in use: " << statsink->err();
  }
  const int udpPort = FreeUdpPort();
  ASSERT_GT(udpPort, 0);
  const Json settings = {{"enabled", true},
                         {"listen_on", "127.0.0.1:" + std::to_string(udpPort)},
                         {"interval", kIntervalSeconds},
                         {"default_protocol", "tcp"}};
  fs::create_directories(dir() / "collector");
  std::ofstream(dir() / "collector" / "settings.json") << settings.dump();
  collector = start(TALVEX_COLLECTOR_EXE, {"internal"}, "collector");
  ASSERT_TRUE(collectorListening()) << collector->out() << collector->err() << collectorLog();

  sendFlows(udpPort, "v5", 25, 250);
  checkRecords(readExpected(dir() / "expected-v5.jsonl"), "/netflow-processing", false);

  const auto records = uploadedRecords();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0]["user"], "");
  EXPECT_EQ(records[0]["source"], "");
  // The companion has the records before the collector has read its answer
  // and the log writer has written the line about it.
  std::string log;
  EXPECT_TRUE(WaitUntil(10s, [&] {
    log = collectorLog();
    return log.find("Server Response: ok") != std::string::npos;
  })) << log;
}

}  // namespace

// Loss that flowgen simulates (every tenth datagram left out, its sequence
// numbers used up) shows in the collector's intake lines exactly: NetFlow v5
// numbers records, v9 numbers datagrams, sFlow numbers datagrams and each
// source's flow samples. Eight datagrams follow the last one left out, so
// every gap is confirmed.
TEST_F(EndToEnd, IntakeLinesCountWhatFlowgenLeftOut) {
  const int udpPort = startStandaloneCollector();
  ASSERT_FALSE(HasFailure());
  // 108 datagrams of 30 records; the 10th, 20th, ... 100th are left out.
  for (const std::string format : {"v5", "v9"}) {
    std::string err;
    ASSERT_NO_FATAL_FAILURE(runFlowgen(udpPort, format,
                                       {"--connections", "30", "--count", "3240", "--per-datagram", "30",
                                        "--rate", "20000", "--lose-every", "10"},
                                       &err));
    EXPECT_NE(err.find("left out 10 datagrams (300 flow records)"), std::string::npos) << err;
  }
  // 108 datagrams of 8 TCP flows, one flow sample each.
  std::string err;
  ASSERT_NO_FATAL_FAILURE(runFlowgen(
      udpPort, "sflow",
      {"--connections", "30", "--protocol", "tcp", "--count", "864", "--rate", "20000", "--lose-every", "10"},
      &err));
  EXPECT_NE(err.find("left out 10 datagrams (80 flow records)"), std::string::npos) << err;

  // The figures of all intervals until every datagram sent is accounted for.
  std::string log;
  const testsupport::IntakeTotals intake =
      waitForIntake(log, [](const auto& totals, const std::string& text) {
        // The exporter lines follow their interval's intake line: they are all
        // written once that interval's analysis has logged its data size.
        return totals.datagrams >= 3 * 98 &&
               text.find("Collected data size: ", text.rfind("Intake: ")) != std::string::npos;
      });
  EXPECT_EQ(intake.datagrams, 3 * 98) << log;
  EXPECT_EQ(intake.records, 2 * 98 * 30 + 98 * 8);
  EXPECT_EQ(intake.missedRecords, 300 + 80) << log;
  EXPECT_EQ(intake.missedDatagrams, 10 + 10) << log;
  EXPECT_EQ(intake.dropped, 0);
  // Per exporter and domain, over the intervals a stream may have spanned.
  static const std::regex exporterRe(
      "Exporter 127\\.0\\.0\\.1:\\d+ \\(([^)]+)\\): missed (\\d+) records, (\\d+) datagrams");
  std::map<std::string, std::pair<long long, long long>> missedBy;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), exporterRe); it != std::sregex_iterator();
       ++it) {
    missedBy[(*it)[1]].first += std::stoll((*it)[2]);
    missedBy[(*it)[1]].second += std::stoll((*it)[3]);
  }
  using Missed = std::pair<long long, long long>;
  EXPECT_EQ(missedBy["NetFlow v5, domain 0/0"], Missed(300, 0)) << log;
  EXPECT_EQ(missedBy["NetFlow v9, domain 1"], Missed(0, 10)) << log;
  EXPECT_EQ(missedBy["sFlow v5, domain 127.0.0.1/0"], Missed(80, 10)) << log;
  EXPECT_EQ(missedBy.size(), 3u) << log;
  // Each interval's intake lines come just before its upload report, which
  // the log writer may not have written yet when the counts are complete.
  std::size_t firstIntake = std::string::npos;
  std::size_t collected = std::string::npos;
  WaitUntil(
      10s,
      [&] {
        log = collectorLog();
        firstIntake = log.find("Intake: ");
        collected = firstIntake == std::string::npos ? std::string::npos
                                                     : log.find("Collected data size: ", firstIntake);
        return collected != std::string::npos;
      },
      50ms);
  ASSERT_NE(firstIntake, std::string::npos) << log;
  ASSERT_NE(collected, std::string::npos) << log;
  std::istringstream between(log.substr(firstIntake, log.rfind('\n', collected) - firstIntake));
  for (std::string line; std::getline(between, line);) {
    EXPECT_TRUE(line.find("Intake: ") != std::string::npos || line.find(": Exporter ") != std::string::npos ||
                line.find(": and ") != std::string::npos)
        << line;
  }
}

// An exporter that starts its numbers again (flowgen --restart-after) is
// seen restarting, with -debug once per restart and stream, and nothing is
// counted as missed: not its datagrams, records or sFlow flow samples.
TEST_F(EndToEnd, ExporterRestartsAreNotLoss) {
  const int udpPort = startStandaloneCollector({"-debug"});
  ASSERT_FALSE(HasFailure());
  // 100 datagrams each, numbered from 0 again after the 40th and the 80th,
  // slow enough for a collector that writes debug lines.
  struct Stream {
    const char* format;
    int records;
  };
  for (const Stream st : {Stream{"v5", 3000}, Stream{"v9", 3000}, Stream{"sflow", 800}}) {
    ASSERT_NO_FATAL_FAILURE(
        runFlowgen(udpPort, st.format,
                   {"--connections", "30", "--protocol", "tcp", "--count", std::to_string(st.records),
                    "--rate", "4000", "--restart-after", "40"}));
  }
  std::string log;
  const testsupport::IntakeTotals intake =
      waitForIntake(log, [](const auto& totals, const std::string&) { return totals.datagrams >= 300; });
  EXPECT_EQ(intake.datagrams, 300);
  EXPECT_EQ(intake.records, 3000 + 3000 + 800);
  EXPECT_EQ(intake.missedRecords, 0);
  EXPECT_EQ(intake.missedDatagrams, 0);
  for (const std::string domain :
       {"(NetFlow v5, domain 0/0)", "(NetFlow v9, domain 1)", "(sFlow v5, domain 127.0.0.1/0)"}) {
    const std::regex restartRe("Sequence 127\\.0\\.0\\.1:\\d+ " +
                               std::regex_replace(domain, std::regex("[().]"), "\\$&") +
                               ": 0 \\(\\+\\d+ \\w+\\), expected \\d+: exporter restarted");
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), restartRe), std::sregex_iterator()),
              2)
        << domain;
  }
}
