#pragma once

// The real programs on the loopback interface, for the end-to-end tests:
// statsink as the management server, the collector in standalone mode
// uploading to it, and whatever a test starts beside them (flowgen). Each
// program runs in a folder of its own inside the test's folder, which is
// kept when the test fails. Linux only; needs TALVEX_COLLECTOR_EXE and
// TALVEX_STATSINK_EXE.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/udp.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

namespace testsupport {

// A UDP port on 127.0.0.1 that was free a moment ago; 0 when none is.
inline int FreeUdpPort() {
  talvex::Error err;
  platform::UdpEndpoint loopback;
  loopback.len = 4;
  loopback.addr[0] = 127;
  loopback.addr[3] = 1;
  auto probe = platform::UdpSocket::Listen(loopback, err);
  if (!probe) return 0;
  const int port = probe->LocalEndpoint().port;
  probe->Close();
  return port;
}

// The figures of every "Intake:" line in a collector's log, summed over the
// intervals.
struct IntakeTotals {
  long long lines = 0;
  long long datagrams = 0;
  long long records = 0;
  long long missedRecords = 0;
  long long missedDatagrams = 0;
  long long dropped = 0;
};

inline IntakeTotals SumIntakeLines(const std::string& log) {
  static const std::regex intake(
      "Intake: (\\d+) datagrams, (\\d+) records from \\d+ exporters; missed by sequence: (\\d+) records, "
      "(\\d+) datagrams; dropped by the system: (\\d+) datagrams; waited on a full queue: \\d+ ms");
  IntakeTotals t;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), intake); it != std::sregex_iterator(); ++it) {
    ++t.lines;
    t.datagrams += std::stoll((*it)[1]);
    t.records += std::stoll((*it)[2]);
    t.missedRecords += std::stoll((*it)[3]);
    t.missedDatagrams += std::stoll((*it)[4]);
    t.dropped += std::stoll((*it)[5]);
  }
  return t;
}

class EndToEndFixture : public ::testing::Test {
 protected:
  static constexpr int kIntervalSeconds = 2;
  // The credentials statsink asks of a standalone collector.
  static constexpr const char* kUser = "demo";
  static constexpr const char* kPassword = "pw";

  ~EndToEndFixture() override {
    // Children first: they may still write into the folder.
    for (ChildProcess* child : {collector.get(), statsink.get()}) {
      if (child != nullptr) {
        child->signal(SIGTERM);
        child->wait(std::chrono::seconds(5));
      }
    }
    collector.reset();
    statsink.reset();
    if (HasFailure()) {
      dir_.keep();
      std::cerr << "kept the run's files in " << dir() << "\n";
    }
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

  // Starts program in dir()/folder, where its output lands.
  std::unique_ptr<ChildProcess> start(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& folder) {
    std::filesystem::create_directories(dir() / folder);
    auto child = std::make_unique<ChildProcess>(program, args, dir() / folder);
    EXPECT_TRUE(child->started()) << program;
    return child;
  }

  // statsink on the given port (0: any free one), writing every record it
  // decodes to records.jsonl; returns the bound port, or 0.
  int startStatsink(int port, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--port",      std::to_string(port),
                                     "--port-file", (dir() / "statsink.port").string(),
                                     "--json",      (dir() / "records.jsonl").string(),
                                     "--out",       (dir() / "table.txt").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    statsink = start(TALVEX_STATSINK_EXE, args, "statsink");
    int bound = 0;
    WaitUntil(std::chrono::seconds(10), [&] {
      std::istringstream in(ReadFile(dir() / "statsink.port"));
      return static_cast<bool>(in >> bound) || statsink->wait(std::chrono::milliseconds(0));
    });
    return bound;
  }

  // statsink asking for credentials, then a standalone collector uploading
  // to it every kIntervalSeconds; returns the collector's UDP port once it
  // listens, or 0 (with the failure reported).
  int startStandaloneCollector(const std::vector<std::string>& extra = {}) {
    const int httpPort = startStatsink(0, {"--user", kUser, "--password", kPassword});
    if (httpPort <= 0) {
      ADD_FAILURE() << "statsink did not start: " << statsink->err();
      return 0;
    }
    const int udpPort = FreeUdpPort();
    if (udpPort <= 0) {
      ADD_FAILURE() << "no free UDP port on 127.0.0.1";
      return 0;
    }
    std::vector<std::string> args = {"-h",    "http://127.0.0.1:" + std::to_string(httpPort),
                                     "-u",    kUser,
                                     "-p",    kPassword,
                                     "-i",    std::to_string(kIntervalSeconds),
                                     "-addr", "127.0.0.1:" + std::to_string(udpPort)};
    args.insert(args.end(), extra.begin(), extra.end());
    collector = start(TALVEX_COLLECTOR_EXE, args, "collector");
    if (!collectorListening()) {
      ADD_FAILURE() << "the collector did not start: " << collector->out() << collector->err()
                    << collectorLog();
      return 0;
    }
    return udpPort;
  }

  std::filesystem::path collectorLogFile() const { return dir() / "collector" / "netflow-collector.log"; }
  std::string collectorLog() const { return ReadFile(collectorLogFile()); }

  // Waits until the collector receives; false when it ended instead.
  bool collectorListening() {
    auto listening = [&] { return collectorLog().find("UDP server started") != std::string::npos; };
    WaitUntil(std::chrono::seconds(30),
              [&] { return listening() || collector->wait(std::chrono::milliseconds(0)); });
    return listening() && collector->running();
  }

  // Every record statsink has decoded so far, one JSON object each.
  std::vector<nlohmann::json> uploadedRecords() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(ReadFile(dir() / "records.jsonl"));
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  std::unique_ptr<ChildProcess> statsink;
  std::unique_ptr<ChildProcess> collector;

 private:
  TempFolder dir_{"talvex-e2e"};
};

}  // namespace testsupport
