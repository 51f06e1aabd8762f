// The intake's own account of loss, against a running receive task: a
// full entry queue holds the receive task (and loses nothing), and a flood
// while it is held overflows the socket's buffer.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "platform/localtime.h"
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

// The intake's steady clock, set by the tests below; the wall clock stands
// still at kWall.
std::atomic<std::int64_t> steadyNow{0};
constexpr std::int64_t kWall = 1'700'000'000'000'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;

class IntakeAtTimes : public IntakeLoss {
 protected:
  IntakeAtTimes() {
    steadyNow = 100 * kSecond;
    steadyClock_ = [] { return steadyNow.load(); };
    wallClock_ = [] { return kWall; };
  }
  // Sends and waits until the intake has counted the datagram.
  void SendCounted(platform::UdpSocket& s, const std::vector<std::uint8_t>& datagram) {
    const std::uint64_t before = nc_.intakeStats.datagrams.load();
    Send(s, datagram);
    ASSERT_TRUE(WaitFor([&] { return nc_.intakeStats.datagrams.load() > before; }));
    while (queue_.size() > 0) queue_.Take();
  }
  // The interval's lines from the intake line on.
  std::vector<std::string> ReportLines() {
    nc_.LogIntakeReport();
    std::vector<std::string> out;
    for (std::string m : NewMessages()) {
      if (m.find("Intake: ") != std::string::npos) out.clear();
      while (!m.empty() && m.back() == '\n') m.pop_back();
      out.push_back(m);
    }
    return out;
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

TEST_F(IntakeAtTimes, ATrailingGapThenSilenceShowsInTheNextIntervalLine) {
  auto s = Sender(StartIntake());
  SendCounted(*s, V5(0));
  SendCounted(*s, V5(1));
  SendCounted(*s, V5(7));  // 5 datagrams of 30 records lost, then nothing more
  IntakeLine line = Report();
  EXPECT_EQ(line.missedRecords, 0u) << "a gap younger than a second may still fill";

  steadyNow += kSecond + 1;
  line = Report();
  EXPECT_EQ(line.missedRecords, 5 * kFlows);
  EXPECT_EQ(line.datagrams, 0u);
  steadyNow += 10 * kSecond;
  EXPECT_EQ(Report().missedRecords, 0u) << "counted once";

  // The reorder window goes on: a datagram after the counted gap is no new loss.
  SendCounted(*s, V5(8));
  steadyNow += 10 * kSecond;
  EXPECT_EQ(Report().missedRecords, 0u);
}

TEST_F(IntakeAtTimes, AGapFilledByADatagram50MsLateIsNotCounted) {
  auto s = Sender(StartIntake());
  SendCounted(*s, V5(0));
  SendCounted(*s, V5(2));
  steadyNow += 50'000'000;
  SendCounted(*s, V5(1));
  steadyNow += 5 * kSecond;
  const IntakeLine line = Report();
  EXPECT_EQ(line.datagrams, 3u);
  EXPECT_EQ(line.missedRecords, 0u);
}

TEST_F(IntakeAtTimes, AnExporterThatFallsSilentIsReportedOnceEachTimeItFallsSilent) {
  const std::string target = StartIntake();
  auto steady = Sender(target);
  auto flaky = Sender(target);
  const std::string flakyName = platform::EndpointText(flaky->LocalEndpoint());
  std::uint32_t next = 0, flakyNext = 0;
  auto interval = [&](bool flakySends) {
    SendCounted(*steady, V5(next++));
    if (flakySends) SendCounted(*flaky, V5(flakyNext++));
    steadyNow += 300 * kSecond;
    return ReportLines();
  };
  // Its last datagram comes in the third interval, two interval lengths
  // before the fourth's report.
  const auto when = platform::LocalTime(
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(kWall - 600 * kSecond))));
  const std::string warning = fmt::format(
      "Exporter 127.0.0.1:{} (NetFlow v5) sent nothing this interval; its last datagram came at "
      "{:04}-{:02}-{:02} {:02}:{:02}:{:02}",
      flaky->LocalEndpoint().port, when.year, when.month, when.day, when.hour, when.minute, when.second);

  EXPECT_FALSE(Has(interval(true), "sent nothing"));
  EXPECT_FALSE(Has(interval(true), "sent nothing"));
  EXPECT_FALSE(Has(interval(true), "sent nothing"));
  const std::vector<std::string> silent = interval(false);
  ASSERT_EQ(silent.size(), 2u);
  EXPECT_EQ(silent[1], "[WARNING] " + warning);
  EXPECT_FALSE(Has(interval(false), "sent nothing")) << "reported once";
  EXPECT_FALSE(Has(interval(true), "sent nothing")) << "back";
  EXPECT_TRUE(Has(interval(false), "Exporter " + flakyName + " (NetFlow v5) sent nothing this interval"))
      << "silent again";
}

TEST_F(IntakeAtTimes, SilentExportersBeyondTwentyAreCounted) {
  const std::string target = StartIntake();
  std::vector<std::shared_ptr<platform::UdpSocket>> senders;
  for (int i = 0; i < 22; i++) {
    senders.push_back(Sender(target));
    SendCounted(*senders.back(), V5(0));
  }
  ReportLines();
  steadyNow += 300 * kSecond;
  const std::vector<std::string> lines = ReportLines();
  ASSERT_EQ(lines.size(), 22u);  // the intake line, 20 exporters, the rest
  EXPECT_EQ(lines.back(), "[WARNING] and 2 more");
}

TEST_F(IntakeAtTimes, RecordsWithoutATemplateAreCountedPerExporter) {
  const std::string target = StartIntake();
  auto v9 = Sender(target);
  auto ipfix = Sender(target);
  const auto rec = packetbuild::FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6);
  EXPECT_FALSE(Has(ReportLines(), "Without a template")) << "only when not zero";

  // v9: the header counts the records of the set it cannot read.
  SendCounted(*v9, packetbuild::V9Datagram{}.sequence(0).dataSet(256, {rec, rec, rec}).bytes());
  SendCounted(*v9, packetbuild::V9Datagram{}.sequence(1).dataSet(256, {rec, rec}).bytes());
  // IPFIX: the next message's number tells how many the one before held.
  SendCounted(*ipfix, packetbuild::IpfixMessage{}.sequence(0).dataSet(256, {rec, rec, rec, rec}).bytes());
  SendCounted(*ipfix, packetbuild::IpfixMessage{}
                          .sequence(4)
                          .templateSet(256, packetbuild::FiveTupleV4())
                          .dataSet(256, {rec})
                          .bytes());
  const std::vector<std::string> lines = ReportLines();
  EXPECT_TRUE(Has(lines,
                  "Without a template: 9 records in 3 datagrams from 2 exporters (dropped until their "
                  "templates arrive)"))
      << ::testing::PrintToString(lines);
  EXPECT_FALSE(Has(ReportLines(), "Without a template")) << "per interval";
}

// Sampler and interface tables come as options data: known for what they
// are, they are not "without a template", and IPFIX, which numbers their
// records with the flows', keeps checking its sequence across them.
TEST_F(IntakeAtTimes, OptionsDataIsNeitherWithoutATemplateNorAGap) {
  const std::string target = StartIntake();
  const auto rec = packetbuild::FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6);
  const auto sampler = packetbuild::Writer{}.u16(1).u32(100).take();
  const std::vector<packetbuild::FieldSpec> scope = {{302, 2}}, options = {{305, 4}};  // sampler id, interval
  struct Case {
    const char* what;
    std::uint16_t version;
    std::uint32_t lost;  // numbers skipped before the last datagram
    const char* missed;
  };
  const Case cases[] = {
      {"v9", 9, 1, "missed 0 records, 1 datagrams"},
      {"IPFIX", 10, 4, "missed 4 records, 0 datagrams"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = Sender(target);
    auto message = [&](std::uint32_t sequence) {
      packetbuild::TemplatedMessage m = packetbuild::V9Datagram{};
      if (c.version == 10) m = packetbuild::IpfixMessage{};
      return m.sequence(sequence);
    };
    const bool ipfix = c.version == 10;
    SendCounted(*s, message(0)
                        .optionsTemplateSet(260, scope, options)
                        .dataSet(260, {sampler, sampler})
                        .templateSet(256, packetbuild::FiveTupleV4())
                        .dataSet(256, {rec})
                        .bytes());
    SendCounted(*s, message(ipfix ? 3 : 1).dataSet(260, {sampler, sampler, sampler}).bytes());
    SendCounted(*s, message((ipfix ? 6 : 2) + c.lost).dataSet(256, {rec}).bytes());
    steadyNow += kSecond + 1;
    const std::vector<std::string> lines = ReportLines();
    IntakeLine line;
    ASSERT_TRUE(ParseIntakeLine(lines.at(0) + "\n", line)) << lines.at(0);
    EXPECT_EQ(line.datagrams, 3u);
    EXPECT_EQ(line.records, 2u) << "options records are no observations";
    EXPECT_TRUE(Has(lines, c.missed)) << ::testing::PrintToString(lines);
    EXPECT_FALSE(Has(lines, "Without a template")) << ::testing::PrintToString(lines);
  }
}

}  // namespace
}  // namespace collector::testing
