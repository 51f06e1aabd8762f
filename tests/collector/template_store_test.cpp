// Templates across a restart of the intake: written at the end of a run,
// restored at the start of the next, through real sockets.

#include "collector/template_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "collector/extract_internal.h"
#include "collector/netflow_context.h"
#include "flowdecode/template_file.h"
#include "tests/collector/intake_fixture.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "tools/packetbuild/packetbuild.h"

namespace collector::testing {
namespace {

using packetbuild::Bytes;
using packetbuild::FiveTupleRecord;
using packetbuild::FiveTupleV4;
using packetbuild::IpfixMessage;
using packetbuild::TemplatedMessage;
using packetbuild::V9Datagram;

constexpr std::int64_t kMinute = std::int64_t{60} * 1'000'000'000;

TemplatedMessage Message(std::uint16_t version, std::uint32_t sequence, std::uint32_t uptimeMs = 360000) {
  TemplatedMessage m = version == 9 ? TemplatedMessage(V9Datagram{}) : TemplatedMessage(IpfixMessage{});
  return m.domain(5).sequence(sequence).uptime(uptimeMs);
}

// A record told apart by its source port.
Bytes Flow(std::uint16_t srcPort) {
  return FiveTupleRecord("192.0.2.1", srcPort, "198.51.100.2", 80, 6);
}

class TemplateRestart : public IntakeFixture {
 protected:
  // Runs an intake of its own with the template file; the first run picks
  // the port, later ones listen on it again, so that the exporter (its
  // address and source port) stays the same.
  void StartRun() {
    const std::size_t before = CountLines("UDP server started");
    run_ = std::make_unique<NetflowContext>(
        *logger_, settings_, queue_,
        IntakeClocks{.wall = [] { return wallClock_() + shift_; }, .steady = [] { return steadyClock_(); }},
        file_);
    done_ = std::async(std::launch::async, [this] { run_->startServer(); });
    ASSERT_TRUE(WaitFor([&] { return CountLines("UDP server started") > before; }));
    if (auto s = run_->server.load(); s && settings_.ListenOn.ends_with(":0")) {
      settings_.ListenOn = platform::EndpointText(s->LocalEndpoint());
    }
  }
  void StopRun() {
    run_->stopServer();
    run_->waitStopped();
    done_.wait();
  }
  platform::UdpSocket& exporter() {
    if (!exporter_) exporter_ = Sender(settings_.ListenOn);
    return *exporter_;
  }
  // The source ports of the flows that came through, after sending a
  // datagram with the template and one flow of port 9999 as a marker.
  std::vector<std::uint16_t> PortsUpToMarker(std::uint16_t version, std::uint32_t sequence,
                                             std::uint32_t uptimeMs = 360000) {
    Send(exporter(), Message(version, sequence, uptimeMs)
                         .templateSet(256, FiveTupleV4())
                         .dataSet(256, {Flow(9999)})
                         .bytes());
    std::vector<std::uint16_t> ports;
    while (ports.empty() || ports.back() != 9999) {
      const std::vector<netflow::Entry> got = TakeEntries(1);
      if (got.empty()) break;
      ports.push_back(got[0].SrcPort);
    }
    return ports;
  }
  ~TemplateRestart() override {
    if (run_ && done_.valid()) StopRun();
    shift_ = 0;
  }

  testsupport::TempFolder folder_{"talvex-templates"};
  std::string file_ = (folder_.path() / "netflow-templates.dat").string();
  std::unique_ptr<NetflowContext> run_;
  std::future<void> done_;
  std::shared_ptr<platform::UdpSocket> exporter_;
  inline static std::int64_t shift_ = 0;  // added to the wall clock of the runs
};

struct Case {
  const char* name;
  std::uint16_t version;
  std::int64_t later;      // wall-clock time between the runs
  std::uint32_t sequence;  // of the first datagram after the restart
  std::uint32_t uptimeMs;  // NetFlow v9
  bool decoded;            // whether its data is read with the kept template
};

// Before the restart: sequence numbers 100000 and on, uptime 360 s.
const Case kCases[] = {
    {"v9 right after", 9, kMinute, 100010, 420000, true},
    {"IPFIX right after", 10, kMinute, 100010, 0, true},
    {"v9 file older than 10 minutes", 9, 11 * kMinute, 100010, 1020000, false},
    {"IPFIX file older than 10 minutes", 10, 11 * kMinute, 100010, 0, false},
    {"v9 sequence started again", 9, kMinute, 3, 420000, false},
    {"IPFIX sequence started again", 10, kMinute, 3, 0, false},
    {"v9 uptime went back", 9, kMinute, 100010, 20000, false},
    {"v9 a little behind", 9, kMinute, 99998, 359990, true},
    {"file from 5 minutes ahead (clock set back)", 9, -5 * kMinute, 100010, 420000, false},
};

TEST_F(TemplateRestart, KeptTemplatesReadDataAfterRestartUnlessTooOldOrExporterRestarted) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t wrote = CountLines("[INFO] Wrote 1 templates of 1 exporters to " + file_);
    const std::size_t restored = CountLines("[INFO] Restored 1 templates of 1 exporters from " + file_);
    const std::size_t tooOld = CountLines("[INFO] Templates in " + file_ + " not restored: written");
    std::filesystem::remove(file_);
    StartRun();
    Send(exporter(),
         Message(c.version, 100000).templateSet(256, FiveTupleV4()).dataSet(256, {Flow(1), Flow(2)}).bytes());
    ASSERT_EQ(TakeEntries(2).size(), 2u);
    StopRun();
    EXPECT_EQ(CountLines("[INFO] Wrote 1 templates of 1 exporters to " + file_), wrote + 1);

    shift_ = c.later;
    StartRun();
    // No template: only a kept one can read this.
    Send(exporter(), Message(c.version, c.sequence, c.uptimeMs).dataSet(256, {Flow(3)}).bytes());
    const std::vector<std::uint16_t> expected =
        c.decoded ? std::vector<std::uint16_t>{3, 9999} : std::vector<std::uint16_t>{9999};
    EXPECT_EQ(PortsUpToMarker(c.version, c.sequence + 1, c.uptimeMs + 10), expected);
    StopRun();
    shift_ = 0;
    const bool fresh = c.later > 0 && c.later < 10 * kMinute;
    EXPECT_EQ(CountLines("[INFO] Restored 1 templates of 1 exporters from " + file_),
              restored + (fresh ? 1 : 0));
    EXPECT_EQ(CountLines("[INFO] Templates in " + file_ + " not restored: written"),
              tooOld + (fresh ? 0 : 1));
  }
}

TEST_F(TemplateRestart, KeptTemplatesOutliveARunInWhichTheExporterWasSilent) {
  StartRun();
  Send(exporter(), Message(9, 50).templateSet(256, FiveTupleV4()).dataSet(256, {Flow(1)}).bytes());
  ASSERT_EQ(TakeEntries(1).size(), 1u);
  StopRun();
  StartRun();
  StopRun();
  StartRun();
  EXPECT_EQ(CountLines("[INFO] Restored 1 templates of 1 exporters"), 2u);
  // Restarted meanwhile: the numbers kept from the first run still tell.
  Send(exporter(), Message(9, 2).dataSet(256, {Flow(3)}).bytes());
  EXPECT_EQ(PortsUpToMarker(9, 3), std::vector<std::uint16_t>{9999});
}

TEST_F(TemplateRestart, TemplatesOfAnExporterSilentFor10MinutesAreNotRestored) {
  StartRun();
  Send(exporter(), Message(9, 50).templateSet(256, FiveTupleV4()).dataSet(256, {Flow(1)}).bytes());
  ASSERT_EQ(TakeEntries(1).size(), 1u);
  StopRun();
  shift_ = 6 * kMinute;
  StartRun();
  StopRun();
  // The file is 6 minutes old, the exporter last heard from 12 minutes ago.
  shift_ = 12 * kMinute;
  StartRun();
  EXPECT_EQ(CountLines("[INFO] Restored 0 templates of 0 exporters from " + file_), 1u);
  EXPECT_EQ(CountLines("(1 exporters silent for 10 minutes left out)"), 1u);
  Send(exporter(), Message(9, 60).dataSet(256, {Flow(3)}).bytes());
  EXPECT_EQ(PortsUpToMarker(9, 61), std::vector<std::uint16_t>{9999});
}

struct Broken {
  const char* name;
  std::function<std::string(const std::string&)> damage;  // from a sound file
};

const Broken kBroken[] = {
    {"cut short", [](const std::string& f) { return f.substr(0, f.size() - 3); }},
    {"a byte changed",
     [](const std::string& f) {
       std::string b = f;
       b[b.size() - 10] ^= 1;
       return b;
     }},
    {"not such a file", [](const std::string&) { return std::string("{\"templates\": []}\n"); }},
};

TEST_F(TemplateRestart, BrokenFileIsSetAsideWithAWarningAndTheRunGoesOn) {
  StartRun();
  Send(exporter(), Message(10, 1).templateSet(256, FiveTupleV4()).dataSet(256, {Flow(1)}).bytes());
  ASSERT_EQ(TakeEntries(1).size(), 1u);
  StopRun();
  const std::string sound = testsupport::ReadFile(file_);
  ASSERT_FALSE(sound.empty());
  for (const Broken& c : kBroken) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file_ + ".bad");
    testsupport::WriteFile(file_, c.damage(sound));
    const std::size_t warned = CountLines("[WARNING] Template file " + file_);
    StartRun();
    EXPECT_EQ(CountLines("[WARNING] Template file " + file_), warned + 1);
    EXPECT_EQ(CountLines("set aside as " + file_ + ".bad"), warned + 1);
    EXPECT_EQ(testsupport::ReadFile(file_ + ".bad"), c.damage(sound));
    // Nothing restored, and the intake works.
    Send(exporter(), Message(10, 2).dataSet(256, {Flow(3)}).bytes());
    EXPECT_EQ(PortsUpToMarker(10, 3), std::vector<std::uint16_t>{9999});
    StopRun();
  }
}

// Loading charges the decoder-state budget as learning does, and forgets
// nothing to make room: what does not fit is left out.
TEST_F(TemplateRestart, LoadingStaysWithinTheBudget) {
  flowdecode::TemplateFileWriter w(WallClockNs());
  const std::vector<flowdecode::TemplateField> fields(100, flowdecode::TemplateField{8, 4, 0});
  for (std::uint8_t i = 1; i <= 40; i++) {
    w.exporter(Bytes{10, 0, 0, i}, 2055, 0, WallClockNs(), false, 0);
    for (std::uint16_t id = 256; id < 266; id++) w.add(flowdecode::Template(9, 0, id, fields));
  }
  const Bytes file = w.finish();
  testsupport::WriteFile(file_, std::string(file.begin(), file.end()));

  const std::size_t budget =
      ExporterTable().used() +
      25 * (ExporterTable::ExporterBytes() + 10 * flowdecode::TemplateCache::TemplateBytes(100));
  ExporterTable table(kMaxExporters, budget);
  RestoreTemplates(file_, table, WallClockNs(), *logger_);
  EXPECT_LE(table.used(), table.budget());
  EXPECT_GT(table.size(), 10u);
  EXPECT_LT(table.size(), 40u);
  EXPECT_EQ(table.takeForgotten(), 0u);
  EXPECT_EQ(CountLines("left out: decoder memory limit"), 1u);
  // The first exporters of the file (the most recently used) are the ones kept.
  platform::UdpEndpoint first;
  first.len = 4;
  first.addr = {10, 0, 0, 1};
  first.port = 2055;
  ASSERT_NE(table.peek(first), nullptr);
  EXPECT_EQ(TemplatesOf(*table.peek(first)).restoredCount(), 10u);
}

}  // namespace
}  // namespace collector::testing
