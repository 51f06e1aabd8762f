// The intake's own account of loss, against a running receive task: a
// full entry queue holds the receive task (and loses nothing), and a flood
// while it is held overflows the socket's buffer.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/udp.h"
#include "tests/collector/intake_fixture.h"
#include "tools/packetbuild/packetbuild.h"

namespace collector::testing {
namespace {

constexpr std::uint32_t kFlows = 30;

std::vector<std::uint8_t> V5(std::uint32_t index) {
  packetbuild::V5Datagram d;
  d.sequence(index * kFlows);
  for (std::uint32_t i = 0; i < kFlows; i++) d.record("10.0.0.1", 1000, "10.0.0.2", 80);
  return d.bytes();
}

struct IntakeLine {
  std::uint64_t datagrams = 0, records = 0, exporters = 0, missedRecords = 0, missedDatagrams = 0;
  std::string dropped;
  std::uint64_t waitedMs = 0;
};

bool ParseIntakeLine(const std::string& message, IntakeLine& out) {
  static const std::regex re(
      "Intake: (\\d+) datagrams, (\\d+) records from (\\d+) exporters; missed by sequence: (\\d+) records, "
      "(\\d+) "
      "datagrams; dropped by the system: (\\d+|unknown) datagrams; waited on a full queue: (\\d+) ms\n");
  std::smatch m;
  if (!std::regex_search(message, m, re)) return false;
  out.datagrams = std::stoull(m[1]);
  out.records = std::stoull(m[2]);
  out.exporters = std::stoull(m[3]);
  out.missedRecords = std::stoull(m[4]);
  out.missedDatagrams = std::stoull(m[5]);
  out.dropped = m[6];
  out.waitedMs = std::stoull(m[7]);
  return true;
}

class IntakeLoss : public IntakeFixture {
 protected:
  // Sends datagrams first..last-1 in bursts the socket buffer holds easily,
  // letting the intake keep up, until the queue is full.
  void SendUntilQueueFull(platform::UdpSocket& s, std::uint32_t& next) {
    while (queue_.size() < queue_.capacity()) {
      for (int i = 0; i < 20; i++) Send(s, V5(next++));
      ASSERT_TRUE(WaitFor(
          [&] { return nc_.intakeStats.datagrams.load() == next || queue_.size() == queue_.capacity(); }));
    }
    // The receive task is now held in its put.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  IntakeLine Report() {
    nc_.LogIntakeReport();
    for (const std::string& m : NewMessages()) {
      IntakeLine line;
      if (ParseIntakeLine(m, line)) return line;
    }
    ADD_FAILURE() << "no intake line";
    return {};
  }
};

TEST_F(IntakeLoss, FullQueueHoldsTheIntakeWithoutLosingAnObservation) {
  auto s = Sender(StartIntake());
  std::uint32_t next = 0;
  SendUntilQueueFull(*s, next);
  // A slow entry processor: nothing is taken for a while.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const std::size_t sent = std::size_t{next} * kFlows;
  EXPECT_EQ(TakeEntries(sent).size(), sent);

  const IntakeLine line = Report();
  EXPECT_EQ(line.datagrams, next);
  EXPECT_EQ(line.records, sent);
  EXPECT_EQ(line.exporters, 1u);
  EXPECT_EQ(line.missedRecords, 0u);
  EXPECT_EQ(line.dropped, platform::UdpDropsCounted() ? "0" : "unknown");
  EXPECT_GE(line.waitedMs, 100u);
}

TEST_F(IntakeLoss, FloodWhileHeldIsSeenByTheSystemAndByTheSequence) {
  auto s = Sender(StartIntake());
  std::uint32_t next = 0;
  SendUntilQueueFull(*s, next);
  // Far more than the socket's buffer holds while the intake is held.
  for (int i = 0; i < 600; i++) Send(*s, V5(next++));
  // Release the intake, then send enough in order that every gap is
  // confirmed and the system's count reaches the receiver.
  std::vector<netflow::Entry> taken = TakeEntries(queue_.capacity());
  EXPECT_EQ(taken.size(), queue_.capacity());
  for (int i = 0; i < 20; i++) {
    Send(*s, V5(next++));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(WaitFor([&] {
    while (queue_.size() > 0) queue_.Take();
    return nc_.intakeStats.records.load() + nc_.intakeStats.missedRecords.load() ==
           std::uint64_t{next} * kFlows;
  }));

  const IntakeLine line = Report();
  EXPECT_EQ(line.datagrams * kFlows + line.missedRecords, std::uint64_t{next} * kFlows);
  if (platform::UdpDropsCounted()) {
    EXPECT_GT(line.missedRecords, 0u);
    EXPECT_EQ(line.dropped, std::to_string(line.missedRecords / kFlows))
        << "the system's count and the exporter's numbers tell the same loss";
  } else {
    EXPECT_EQ(line.dropped, "unknown");
  }
}

}  // namespace
}  // namespace collector::testing
