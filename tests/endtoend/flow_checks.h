#pragma once

// The end-to-end tests' view of a run: flowgen's flows as it wrote them
// down, and the records statsink decoded, held against each other.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/endtoend_fixture.h"

namespace endtoend {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::FreeUdpPort;
using testsupport::ReadFile;
using testsupport::SumIntakeLines;
using testsupport::WaitUntil;

// One connection as the collector keys it: the endpoint with the smaller
// IPv4 number first (flowgen's sources 10.1/16 are below its servers 10.2/24).
using PairKey = std::tuple<std::string, int, std::string, int, int>;

struct Expected {
  std::map<PairKey, long long> records;
  long long total = 0;
};

// Adds from's connections to into; keep picks the ones that are observations.
template <typename Keep>
inline void addExpected(Expected& into, const Expected& from, Keep keep) {
  for (const auto& [k, n] : from.records) {
    if (!keep(k)) continue;
    into.records[k] += n;
    into.total += n;
  }
}

inline Expected readExpected(const fs::path& p) {
  Expected e;
  std::istringstream lines(ReadFile(p));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const Json j = Json::parse(line);
    const PairKey key{j["src"].get<std::string>(), j["src_port"].get<int>(), j["dst"].get<std::string>(),
                      j["dst_port"].get<int>(), j["protocol"].get<int>()};
    e.records[key] += j["records"].get<long long>();
    e.total += j["records"].get<long long>();
  }
  return e;
}

class EndToEnd : public testsupport::EndToEndFixture {
 protected:
  // Runs flowgen to its end, sending format to the collector's port, in a
  // folder of its own; what it writes on standard error goes to err.
  void runFlowgen(int udpPort, const std::string& format, const std::vector<std::string>& extra,
                  std::string* err = nullptr) {
    std::vector<std::string> args = {"--to", "127.0.0.1:" + std::to_string(udpPort), "--format", format};
    args.insert(args.end(), extra.begin(), extra.end());
    auto gen = start(TALVEX_FLOWGEN_EXE, args, "flowgen-" + format);
    ASSERT_TRUE(gen->wait(60s));
    ASSERT_EQ(gen->exitStatus(), 0) << gen->err();
    if (err != nullptr) *err = gen->err();
  }

  // Sends count flows over the given number of connections, ten to a
  // datagram, and writes what it sent to expected-<format>.jsonl.
  void sendFlows(int udpPort, const std::string& format, int connections, int count) {
    runFlowgen(
        udpPort, format,
        {"--connections", std::to_string(connections), "--count", std::to_string(count), "--per-datagram",
         "10", "--rate", "400", "--expected", (dir() / ("expected-" + format + ".jsonl")).string()});
  }

  // The intake figures of all intervals once done(figures, log) holds for
  // the collector's log, or after a few intervals; log is the log then.
  template <typename Done>
  testsupport::IntakeTotals waitForIntake(std::string& log, Done done) {
    testsupport::IntakeTotals intake;
    WaitUntil(
        std::chrono::seconds(6 * kIntervalSeconds + 20),
        [&] {
          log = collectorLog();
          intake = SumIntakeLines(log);
          return done(intake, log);
        },
        50ms);
    return intake;
  }

  // Waits until the uploads account for every record sent, then checks each
  // decoded record against the flows.
  void checkRecords(const Expected& expected, const std::string& path, bool authenticated,
                    int interval = kIntervalSeconds) {
    std::map<PairKey, long long> seen;
    long long total = 0;
    std::vector<Json> records;
    WaitUntil(
        std::chrono::seconds(8 * kIntervalSeconds + 20),
        [&] {
          records = uploadedRecords();
          total = 0;
          for (const auto& r : records) total += r["count_span"].get<long long>();
          return total >= expected.total;
        },
        50ms);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    for (const auto& r : records) {
      const PairKey key{r["ip1"].get<std::string>(), r["port1"].get<int>(), r["ip2"].get<std::string>(),
                        r["port2"].get<int>(), r["protocol"].get<int>()};
      seen[key] += r["count_span"].get<long long>();
      EXPECT_EQ(r["path"], path);
      EXPECT_EQ(r["authorization"], authenticated);
      EXPECT_EQ(r["interval"], interval);
      const long long first = r["first_unix"], last = r["last_unix"];
      EXPECT_LE(first, last);
      EXPECT_GT(first, now - 600);
      EXPECT_LE(last, now + 1);
      const long long count = r["count_span"];
      const long long minSpan = r["minimum_span"], maxSpan = r["maximum_span"], totalSpan = r["total_span"];
      const unsigned long long sqr = r["sqr_total_span"];
      if (count == 1) {
        EXPECT_EQ(maxSpan + totalSpan + static_cast<long long>(sqr) + minSpan, 0);
      } else {
        EXPECT_LE(minSpan, maxSpan);
        EXPECT_LE(maxSpan, totalSpan);
        EXPECT_LE(totalSpan, (last - first + 1) * 1000);
        // The gaps' squares sum to at least total^2 / gaps.
        EXPECT_GE(static_cast<double>(sqr) * static_cast<double>(count - 1),
                  static_cast<double>(totalSpan) * static_cast<double>(totalSpan) * 0.999);
      }
    }
    EXPECT_EQ(total, expected.total);
    EXPECT_EQ(seen, expected.records);
  }
};

}  // namespace endtoend
