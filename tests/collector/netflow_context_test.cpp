#include "collector/netflow_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "base/address.h"
#include "collector/extract_internal.h"
#include "flowdecode/template_cache.h"
#include "platform/memory.h"
#include "tests/collector/intake_fixture.h"
#include "tools/packetbuild/packetbuild.h"

namespace collector::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Bytes = std::vector<std::uint8_t>;

std::shared_ptr<platform::UdpSocket> listenLoopback() {
  platform::UdpEndpoint ep;
  talvex::Error err = platform::ResolveUdpAddr("127.0.0.1:0", ep);
  auto s = platform::UdpSocket::Listen(ep, err);
  EXPECT_TRUE(s) << err.message();
  return s;
}

platform::UdpEndpoint sender(const std::string& text) {
  platform::UdpEndpoint ep;
  EXPECT_FALSE(platform::ResolveUdpAddr(text, ep));
  return ep;
}

// --- exporter table ----------------------------------------------------------

// Hands a datagram from `from` to the table; decode says whether it was a
// flow datagram. Returns the state it was decoded in.
ExporterState* Use(ExporterTable& table, const std::string& from, bool flow = true,
                   bool* firstEviction = nullptr) {
  ExporterState* used = nullptr;
  const bool first = table.decodeWith(sender(from), [&](ExporterState& s) {
    used = &s;
    return flow;
  });
  if (firstEviction) *firstEviction = first;
  return used;
}

// As Use, and the datagram taught the exporter one template.
ExporterState* Learn(ExporterTable& table, const std::string& from, std::uint16_t id = 256) {
  ExporterState* used = nullptr;
  table.decodeWith(sender(from), [&](ExporterState& s) {
    used = &s;
    const flowdecode::TemplateField f{7, 2, 0};
    TemplatesOf(s).learn(9, 0, id, std::span(&f, 1));
    return true;
  });
  return used;
}

TEST(ExporterTable, OneStatePerAddressAndPort) {
  ExporterTable table;
  ExporterState* a = Use(table, "192.0.2.1:2055");
  EXPECT_EQ(Use(table, "192.0.2.1:2055"), a) << "the same exporter keeps its decoder";
  ExporterState* otherPort = Use(table, "192.0.2.1:2056");
  ExporterState* otherAddr = Use(table, "192.0.2.2:2055");
  ExporterState* v6 = Use(table, "[2001:db8::1]:2055");
  EXPECT_NE(otherPort, a);
  EXPECT_NE(otherAddr, a);
  EXPECT_NE(v6, a);
  EXPECT_EQ(table.size(), 4u);
}

TEST(ExporterTable, OnlyFlowDatagramsMakeExporters) {
  ExporterTable table;
  const std::size_t usedBefore = table.used();
  // A datagram that is no flow datagram leaves nothing behind, not even
  // templates it taught before it turned out bad. (The state it was decoded
  // in is gone afterwards: only the table's books and the next sender's
  // state can show it.)
  table.decodeWith(sender("192.0.2.1:1"), [&](ExporterState& s) {
    const flowdecode::TemplateField f{7, 2, 0};
    TemplatesOf(s).learn(9, 0, 256, std::span(&f, 1));
    return false;
  });
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.peek(sender("192.0.2.1:1")), nullptr);
  EXPECT_EQ(table.used(), usedBefore);
  ExporterState* kept = Use(table, "192.0.2.1:1");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(TemplatesOf(*kept).size(), 0u);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.peek(sender("192.0.2.1:1")), kept);
}

TEST(ExporterTable, FullTableForgetsTheLongestIdleExporter) {
  ExporterTable table(2);
  ExporterState* a = Use(table, "192.0.2.1:1");
  Use(table, "192.0.2.2:1");
  EXPECT_EQ(Use(table, "192.0.2.1:1"), a);  // a is now the most recent

  bool first = false;
  Use(table, "192.0.2.3:1", true, &first);
  EXPECT_TRUE(first);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.peek(sender("192.0.2.1:1")), a) << "the recently used exporter stays";
  EXPECT_EQ(table.peek(sender("192.0.2.2:1")), nullptr);

  // 192.0.2.2 comes back as a new exporter, evicting again, and the first
  // eviction is reported only once.
  Use(table, "192.0.2.2:1", true, &first);
  EXPECT_FALSE(first);
  EXPECT_EQ(table.size(), 2u);
}

TEST(ExporterTable, FullTableForgetsExportersWithoutTemplatesFirst) {
  ExporterTable table(3);
  Learn(table, "192.0.2.1:1");  // the longest idle, but it holds templates
  Use(table, "192.0.2.2:1");
  Learn(table, "192.0.2.3:1");
  Use(table, "192.0.2.4:1");
  EXPECT_EQ(table.peek(sender("192.0.2.2:1")), nullptr);
  ASSERT_NE(table.peek(sender("192.0.2.1:1")), nullptr);
  EXPECT_EQ(table.takeForgotten(), 0u);
  // Once every exporter holds templates, the longest idle of them goes.
  Learn(table, "192.0.2.4:1");
  Use(table, "192.0.2.5:1");
  EXPECT_EQ(table.peek(sender("192.0.2.1:1")), nullptr);
  ASSERT_NE(table.peek(sender("192.0.2.3:1")), nullptr);
  EXPECT_EQ(TemplatesOf(*table.peek(sender("192.0.2.3:1"))).size(), 1u);
  EXPECT_EQ(table.takeForgotten(), 1u);
}

// --- the receive task ----------------------------------------------------------

TEST_F(IntakeFixture, FirstStartStopsThenStartsAndListens) {
  settings_.IsStandalone = false;
  StartIntake();
  EXPECT_THAT(AllMessages(),
              ElementsAre("[INFO] Stopping UDP server\n", "[INFO] UDP server stopped\n",
                          "[INFO] Starting UDP server ...\n", "[INFO] Server is listening on: 127.0.0.1:0\n",
                          "[INFO] UDP server started\n"));
  EXPECT_FALSE(nc_.passEnabled.load());
}

TEST_F(IntakeFixture, ListeningLineDependsOnModeAndDebug) {
  struct Case {
    bool standalone, debug, listeningLine;
  };
  for (Case c : {Case{false, false, true}, Case{false, true, true}, Case{true, false, false},
                 Case{true, true, true}}) {
    SCOPED_TRACE(::testing::Message() << "standalone " << c.standalone << " debug " << c.debug);
    settings_.IsStandalone = c.standalone;
    settings_.Debug = c.debug;
    StartIntake();
    EXPECT_TRUE(StopIntake());
    auto lines = NewMessages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[INFO] Server is listening on: 127.0.0.1:0\n"),
              c.listeningLine ? 1 : 0);
  }
}

TEST_F(IntakeFixture, BadListenAddressGivesOneErrorLineAndNoSocket) {
  auto busy = listenLoopback();
  const std::string busyAddr = platform::EndpointText(busy->LocalEndpoint());
  struct Case {
    std::string listenOn, error;
  };
  const Case cases[] = {
#ifndef _WIN32
      {busyAddr, "[ERROR] listen udp " + busyAddr + ": bind: address already in use\n"},
#endif
      {"2055", "[ERROR] address 2055: missing port in address\n"},
      {"127.0.0.1:70000", "[ERROR] address 70000: invalid port\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listenOn);
    settings_.ListenOn = c.listenOn;
    nc_.startServer();  // returns: the run ends at the failure
    auto lines = NewMessages();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("[ERROR]"); }),
              1);
    EXPECT_EQ(lines.back(), c.error);
    EXPECT_EQ(nc_.server.load(), nullptr);
  }
  // Windows words the bind error its own way; the line is there all the same.
  settings_.ListenOn = busyAddr;
  nc_.startServer();
  EXPECT_THAT(NewMessages().back(), HasSubstr("[ERROR] listen udp " + busyAddr + ": bind: "));
}

TEST_F(IntakeFixture, EveryDatagramIsForwardedUnchangedAndStillDecoded) {
  auto target = listenLoopback();
  settings_.ForwardTo = platform::EndpointText(target->LocalEndpoint());
  settings_.Debug = true;
  auto intake = Sender(StartIntake());
  EXPECT_TRUE(nc_.passEnabled.load());

  const Bytes v5 = packetbuild::V5Datagram{}.record("10.0.0.1", 53, "10.0.0.2", 4000, 17).bytes();
  const Bytes datagrams[] = {v5, {0, 5, 255}, {}, Bytes(9000, 7)};
  for (const Bytes& d : datagrams) Send(*intake, d);

  Bytes buf(16384);
  for (const Bytes& d : datagrams) {
    std::size_t n = 0;
    platform::UdpEndpoint from;
    talvex::Error err;
    ASSERT_TRUE(target->Receive(buf, n, from, err)) << err.message();
    // A datagram longer than the buffer was cut before it was passed on.
    const std::size_t want = std::min(d.size(), kDatagramBufferSize);
    ASSERT_EQ(n, want);
    EXPECT_TRUE(std::equal(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(want), buf.begin()));
  }
  auto entries = TakeEntries(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].DstPort, 4000);
  EXPECT_EQ(CountLines("[INFO] Passing: "), 4u);
  EXPECT_EQ(CountLines("[INFO] Passing: 3\n"), 1u);
  EXPECT_EQ(CountLines("[INFO] Passing: 8192\n"), 1u);
}

TEST_F(IntakeFixture, NoForwardAddressNoPassing) {
  settings_.Debug = true;
  auto intake = Sender(StartIntake());
  Send(*intake, packetbuild::V5Datagram{}.record("10.0.0.1", 1, "10.0.0.2", 2).bytes());
  EXPECT_EQ(TakeEntries(1).size(), 1u);
  EXPECT_FALSE(nc_.passEnabled.load());
  EXPECT_EQ(nc_.forwardTo.load(), nullptr);
  EXPECT_EQ(CountLines("Passing"), 0u);
}

// Forwarding that cannot start is said once, at start; collection goes on.
TEST_F(IntakeFixture, ForwardTargetThatCannotBeConnectedIsReportedOnce) {
  settings_.ForwardTo = "127.0.0.1";  // no port
  auto intake = Sender(StartIntake());
  Send(*intake, packetbuild::V5Datagram{}.record("10.0.0.1", 1, "10.0.0.2", 2).bytes());
  Send(*intake, packetbuild::V5Datagram{}.record("10.0.0.1", 1, "10.0.0.2", 2).bytes());
  EXPECT_EQ(TakeEntries(2).size(), 2u);
  EXPECT_FALSE(nc_.passEnabled.load());
  EXPECT_EQ(CountLines("[ERROR] Forwarding to 127.0.0.1 is off: "), 1u);
  EXPECT_EQ(CountLines("[ERROR]"), 1u);
}

TEST_F(IntakeFixture, ForwardTargetThatRejectsGivesErrorLinesAndDecodingGoesOn) {
  std::string closedPort;
  {
    auto gone = listenLoopback();
    closedPort = platform::EndpointText(gone->LocalEndpoint());
  }
  settings_.ForwardTo = closedPort;
  auto intake = Sender(StartIntake());
  ASSERT_TRUE(nc_.passEnabled.load());
  constexpr int kDatagrams = 6;
  for (int i = 0; i < kDatagrams; ++i) {
    Send(*intake,
         packetbuild::V5Datagram{}.record("10.0.0.1", static_cast<std::uint16_t>(i), "10.0.0.2", 2).bytes());
  }
  auto entries = TakeEntries(kDatagrams);
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kDatagrams));
  for (int i = 0; i < kDatagrams; ++i) EXPECT_EQ(entries[static_cast<std::size_t>(i)].SrcPort, i);
#ifndef _WIN32
  // The system reports the refusal on the write after the one refused.
  EXPECT_GE(CountLines("[ERROR] Error forwarding packet: 0 write udp "), 1u);
  EXPECT_GE(CountLines(closedPort + ": write: connection refused"), 1u);
#endif
}

#ifndef _WIN32
// A refusing target fails about every other write; the log gets one line a
// second and the count of the rest, not a line per datagram.
TEST_F(IntakeFixture, ForwardErrorsOfABurstAreCollapsed) {
  std::string closedPort;
  {
    auto gone = listenLoopback();
    closedPort = platform::EndpointText(gone->LocalEndpoint());
  }
  settings_.ForwardTo = closedPort;
  auto intake = Sender(StartIntake());
  constexpr int kDatagrams = 300;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kDatagrams; ++i) {
    Send(*intake, packetbuild::V5Datagram{}.record("10.0.0.1", 1, "10.0.0.2", 2).bytes());
  }
  ASSERT_EQ(TakeEntries(kDatagrams).size(), static_cast<std::size_t>(kDatagrams));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  // The burst's count is written by the log writer once its second is over.
  ASSERT_TRUE(WaitForLine(" similar lines suppressed)"));
  const std::size_t written = CountLines("[ERROR] Error forwarding packet: ");
  EXPECT_GE(written, 1u);
  EXPECT_LE(written, static_cast<std::size_t>(seconds.count()) + 2);
  std::size_t suppressed = 0;
  for (const auto& m : AllMessages()) {
    const auto at = m.find("[ERROR] (");
    if (at == 0) suppressed += std::stoul(m.substr(9));
  }
  EXPECT_GT(suppressed, 0u);
  EXPECT_LE(written + suppressed, static_cast<std::size_t>(kDatagrams));
}
#endif

TEST_F(IntakeFixture, RawDumpWithDebugAndRawp) {
  settings_.Debug = true;
  settings_.Rawp = true;
  auto intake = Sender(StartIntake());
  Send(*intake, {0, 5, 255});
  Send(*intake, {});
  EXPECT_TRUE(WaitForLine("Raw Data len 0"));
  EXPECT_EQ(CountLines("[DEBUG] Raw Data len 3: Data: [0 5 255]\n"), 1u);
  EXPECT_EQ(CountLines("[DEBUG] Raw Data len 0: Data: []\n"), 1u);
}

TEST_F(IntakeFixture, NoRawDumpWithoutRawp) {
  settings_.Debug = true;
  auto intake = Sender(StartIntake());
  Send(*intake, {0, 5, 255});
  Send(*intake, packetbuild::V5Datagram{}.record("10.0.0.1", 1, "10.0.0.2", 2).bytes());
  EXPECT_EQ(TakeEntries(1).size(), 1u);
  EXPECT_EQ(CountLines("Raw Data"), 0u);
}

TEST_F(IntakeFixture, StopEndsAWaitingReceivePromptly) {
  settings_.Debug = true;
  const std::string addr = StartIntake();
  // A datagram taken shows the task in its loop (its start can take longer
  // than any fixed pause on a slow or instrumented build); it then waits in
  // its receive.
  auto intake = Sender(addr);
  packetbuild::V5Datagram v5;
  v5.record("192.0.2.1", 1, "198.51.100.7", 80, 6);
  Send(*intake, v5.bytes());
  ASSERT_EQ(TakeEntries(1).size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(StopIntake()) << "the receive task must end within a second of the stop";
  EXPECT_EQ(nc_.server.load(), nullptr);
  EXPECT_EQ(CountLines("[ERROR] Error reading from UDP connection: read udp " + addr +
                       ": use of closed network connection\n"),
            1u);
  // The address is free again: a new start binds it.
  settings_.ListenOn = addr;
  EXPECT_EQ(StartIntake(), addr);
}

TEST_F(IntakeFixture, NetflowV5EntriesArriveInOrder) {
  wallClock_ = &FakeClock;  // ticks once per reading
  auto intake = Sender(StartIntake());
  constexpr int kDatagrams = 50;
  for (int d = 0; d < kDatagrams; ++d) {
    packetbuild::V5Datagram v5;
    for (int r = 0; r < 3; ++r) {
      v5.record("192.0.2.1", static_cast<std::uint16_t>(d * 3 + r), "198.51.100.7", 80, 6);
    }
    Send(*intake, v5.bytes());
  }
  auto entries = TakeEntries(kDatagrams * 3);
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kDatagrams * 3));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].SrcPort, i);
    EXPECT_EQ(entries[i].Version, 5);
    EXPECT_EQ(netflow::AddressText(entries[i].SrcIP.span()), "192.0.2.1");
    EXPECT_EQ(entries[i].Protocol, 6);
    if (i > 0) {
      EXPECT_EQ(entries[i].Timestamp, entries[i - 1].Timestamp + 1) << "one clock reading per record";
    }
  }
}

TEST_F(IntakeFixture, TemplatesBelongToTheSendingAddressAndPort) {
  const std::string addr = StartIntake();
  auto a = Sender(addr);
  auto otherPort = Sender(addr);  // same address, another source port
  ASSERT_NE(a->LocalEndpoint().port, otherPort->LocalEndpoint().port);
  using packetbuild::FiveTupleRecord;
  const Bytes data =
      packetbuild::V9Datagram{}.dataSet(256, {FiveTupleRecord("10.0.0.1", 1234, "10.0.0.2", 80, 6)}).bytes();

  Send(*a, packetbuild::V9Datagram{}.templateSet(256, packetbuild::FiveTupleV4()).bytes());
  Send(*otherPort, data);  // this exporter never sent the template
  Send(*a, data);
  Send(*otherPort, packetbuild::V5Datagram{}.record("10.0.0.9", 9, "10.0.0.2", 2).bytes());

  auto entries = TakeEntries(2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Version, 9);
  EXPECT_EQ(entries[0].SrcPort, 1234);
  EXPECT_EQ(entries[1].Version, 5);
  EXPECT_EQ(queue_.size(), 0u);
}

TEST_F(IntakeFixture, UndecodableDatagramsQueueNothing) {
  auto intake = Sender(StartIntake());
  Send(*intake, {0, 8, 0, 1});  // version 8: neither decoder reads it
  Send(*intake, packetbuild::V5Datagram{}.record("10.0.0.1", 1, "10.0.0.2", 2).count(33).bytes());
  Send(*intake, packetbuild::V5Datagram{}.record("10.0.0.9", 9, "10.0.0.2", 2).bytes());
  auto entries = TakeEntries(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].SrcPort, 9);
  EXPECT_EQ(queue_.size(), 0u);
}

// In debug mode every undecodable datagram has its line, but a stream of
// them writes one a second and the count of the rest.
TEST_F(IntakeFixture, DecodeErrorLinesOfAStreamAreCollapsed) {
  settings_.Debug = true;
  auto intake = Sender(StartIntake());
  constexpr int kJunk = 100;
  for (int i = 0; i < kJunk; ++i) Send(*intake, {0, 8, 0, static_cast<std::uint8_t>(i)});
  Send(*intake, packetbuild::V5Datagram{}.record("10.0.0.9", 9, "10.0.0.2", 2).bytes());
  ASSERT_EQ(TakeEntries(1).size(), 1u);
  ASSERT_TRUE(WaitForLine("similar lines suppressed)"));
  std::size_t written = 0;
  std::size_t suppressed = 0;
  for (const auto& m : AllMessages()) {
    if (m.rfind("[INFO] Error ", 0) == 0) written++;
    if (m.rfind("[INFO] (", 0) == 0) suppressed += std::stoul(m.substr(8));
  }
  EXPECT_GE(written, 1u);
  EXPECT_LT(written, 5u);
  EXPECT_EQ(written + suppressed, static_cast<std::size_t>(kJunk));
}

TEST_F(IntakeFixture, FullExporterTableIsReportedOnce) {
  settings_.Debug = false;
  ExporterTable table(2);
  EntryBatch batch(queue_);
  const Bytes v5 = packetbuild::V5Datagram{}.record("10.0.0.1", 1, "10.0.0.2", 2).bytes();
  for (const char* from : {"192.0.2.1:1", "192.0.2.2:1", "192.0.2.3:1", "192.0.2.4:1"}) {
    nc_.handleDatagram(v5, sender(from), table, batch);
  }
  EXPECT_EQ(queue_.size(), 4u) << "every datagram was decoded and its entries handed over";
  auto lines = AllMessages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      "[WARNING] More than 2 exporters: the exporter idle for the longest time is forgotten for each new one "
      "(from 192.0.2.3:1)\n");
}

// --- the decoder state budget ---------------------------------------------------

using flowdecode::TemplateCache;
using packetbuild::FieldSpec;
using packetbuild::TemplateSpec;
namespace field = packetbuild::field;

// An exporter's caps' worth of templates: kMaxTemplates templates whose
// fields add up to kMaxTotalFields, in datagrams that fit the receive buffer.
std::vector<Bytes> TemplatesToTheCaps() {
  const std::size_t fieldsEach = TemplateCache::kMaxTotalFields / TemplateCache::kMaxTemplates;
  const std::size_t perDatagram = (kDatagramBufferSize - 24) / (4 + 4 * fieldsEach);
  std::vector<Bytes> out;
  for (std::size_t first = 0; first < TemplateCache::kMaxTemplates; first += perDatagram) {
    std::vector<TemplateSpec> batch;
    for (std::size_t i = first; i < std::min(first + perDatagram, TemplateCache::kMaxTemplates); i++) {
      batch.push_back(
          {static_cast<std::uint16_t>(256 + i), std::vector<FieldSpec>(fieldsEach, {field::kOctets, 4})});
    }
    out.push_back(packetbuild::V9Datagram{}.templateSet(batch).bytes());
  }
  return out;
}

// How many templates the table holds for from (none when it forgot from).
std::size_t TemplatesHeld(const ExporterTable& table, const std::string& from) {
  ExporterState* state = table.peek(sender(from));
  return state ? TemplatesOf(*state).size() : 0;
}

std::string Spoofed(std::size_t i) {
  return "127." + std::to_string(1 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256) + ":2055";
}

TEST_F(IntakeFixture, ExportersFilledToTheirCapsStayWithinTheBudget) {
  constexpr std::size_t kBudget = std::size_t{8} << 20;
  constexpr std::size_t kExporters = 10;
  const std::vector<Bytes> fill = TemplatesToTheCaps();
  EntryBatch batch(queue_);
  const std::size_t heapBefore = platform::HeapBytesInUse();
  ExporterTable table(kMaxExporters, kBudget);
  std::size_t peak = 0;
  for (std::size_t e = 0; e < kExporters; e++) {
    for (const Bytes& d : fill) {
      nc_.handleDatagram(d, sender(Spoofed(e)), table, batch);
      peak = std::max(peak, table.used());
    }
    EXPECT_EQ(TemplatesHeld(table, Spoofed(e)), TemplateCache::kMaxTemplates);
  }
  EXPECT_LE(peak, kBudget);
  // Whole exporters' templates were forgotten, the longest idle first.
  EXPECT_EQ(TemplatesHeld(table, Spoofed(0)), 0u);
  EXPECT_EQ(TemplatesHeld(table, Spoofed(kExporters - 2)), TemplateCache::kMaxTemplates);
  const std::size_t forgotten = table.takeForgotten();
  EXPECT_GE(forgotten, kExporters - 4);
  EXPECT_LE(forgotten, kExporters - 1);
  // The accounting is an upper estimate of the heap the table really holds
  // (the receive buffer and the decoder's working memory aside), and not far above it.
  if (heapBefore == 0) return;
  const std::size_t grown = platform::HeapBytesInUse() - heapBefore;
  EXPECT_LE(grown, table.used() + 64 * 1024);
  EXPECT_GE(grown, table.used() / 2);
}

TEST_F(IntakeFixture, WhatADatagramLeavesBehindIsCharged) {
  if (platform::HeapBytesInUse() == 0) GTEST_SKIP() << "the heap in use is not known here";
  // A thousand tiny data sets in one datagram: the decoder's working memory
  // for them is shared, not kept by each sender.
  packetbuild::V9Datagram tiny;
  tiny.templateSet(256, {{field::kSrcPort, 2}});
  for (int i = 0; i < 1000; i++) tiny.dataSet(256, {Bytes{0, 1}});
  const Bytes datagram = tiny.bytes();
  ASSERT_LE(datagram.size(), kDatagramBufferSize);
  EntryBatch batch(queue_);
  std::vector<netflow::Entry> taken(2000);
  const std::size_t heapBefore = platform::HeapBytesInUse();
  ExporterTable table;
  for (std::size_t e = 0; e < 200; e++) {
    nc_.handleDatagram(datagram, sender(Spoofed(e)), table, batch);
    while (queue_.size() > 0) queue_.TakeBatch(taken);
  }
  const std::size_t grown = platform::HeapBytesInUse() - heapBefore;
  EXPECT_LE(grown, table.used() + 128 * 1024);
}

// The working memory that the decoders share and the state in which a new
// sender's first datagram is decoded are charged from the start: the heap the
// table holds stays within its books at every moment, while that datagram is
// decoded too, and whatever fills the working memory.
TEST_F(IntakeFixture, SharedWorkingMemoryAndANewSendersStateAreCharged) {
  if (platform::HeapBytesInUse() == 0) GTEST_SKIP() << "the heap in use is not known here";
  // The two ways a datagram fills the working memory: as many data sets as
  // it can hold, and a template of more fields than any may have.
  packetbuild::IpfixMessage sets;
  sets.templateSet(256, {{field::kProtocol, 1}});
  for (std::size_t n = sets.bytes().size(); n + 5 <= kDatagramBufferSize; n += 5)
    sets.dataSet(256, {Bytes{6}}, false);
  const Bytes manySets = sets.bytes();
  const Bytes wideTemplate =
      packetbuild::IpfixMessage{}
          .templateSet(256, std::vector<FieldSpec>((kDatagramBufferSize - 24) / 4, {field::kOctets, 4}))
          .bytes();
  ASSERT_LE(manySets.size(), kDatagramBufferSize);
  ASSERT_LE(wideTemplate.size(), kDatagramBufferSize);
  const Bytes undecodable(20, 0xff);
  logger_->Drain();  // the log writer's task allocates too
  const std::size_t heapBefore = platform::HeapBytesInUse();
  ExporterTable table;
  auto heldAt = [&](std::size_t used) {
    const std::size_t grown = platform::HeapBytesInUse() - heapBefore;
    return grown > used ? grown - used : 0;
  };
  EXPECT_EQ(heldAt(table.used()), 0u) << "before any datagram";
  std::size_t senders = 0;
  for (int round = 0; round < 3; round++) {
    for (const Bytes* d : {&manySets, &wideTemplate, &undecodable}) {
      std::size_t overDuring = 0;
      table.decodeWith(sender(Spoofed(senders++)), [&](ExporterState& state) {
        const bool flow = !state.decoder.decode(*d, state.packet);
        overDuring = heldAt(table.used());
        return flow;
      });
      EXPECT_EQ(overDuring, 0u) << "while a datagram of " << d->size() << " bytes is decoded";
      EXPECT_EQ(heldAt(table.used()), 0u) << "after a datagram of " << d->size() << " bytes";
    }
  }
  EXPECT_EQ(table.size(), 6u);
}

TEST_F(IntakeFixture, ARealExporterKeepsItsTemplatesThroughASpoofedFlood) {
  const Bytes templates = packetbuild::V9Datagram{}.templateSet(256, packetbuild::FiveTupleV4()).bytes();
  const Bytes data = packetbuild::V9Datagram{}
                         .dataSet(256, {packetbuild::FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6)})
                         .bytes();
  struct Case {
    const char* what;
    Bytes flood;
    std::size_t budget;
  };
  const Case cases[] = {
      {"v9 headers", packetbuild::V9Datagram{}.bytes(), kDecoderStateBudget},
      {"v9 headers, a budget smaller than their entries", packetbuild::V9Datagram{}.bytes(),
       std::size_t{1} << 20},
      {"IPFIX headers", packetbuild::IpfixMessage{}.bytes(), kDecoderStateBudget},
      {"undecodable", Bytes(20, 0xff), kDecoderStateBudget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExporterTable table(kMaxExporters, c.budget);
    EntryBatch batch(queue_);
    nc_.handleDatagram(templates, sender("192.0.2.1:2055"), table, batch);
    for (std::size_t i = 0; i < 66000; i++) nc_.handleDatagram(c.flood, sender(Spoofed(i)), table, batch);
    EXPECT_LE(table.used(), c.budget);
    nc_.handleDatagram(data, sender("192.0.2.1:2055"), table, batch);
    auto entries = TakeEntries(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].SrcPort, 1);
    EXPECT_EQ(table.takeForgotten(), 0u);
  }
}

// The datagrams of an sFlow agent sampling kMaxSources interfaces (UDP
// packets, so that nothing is queued), or of a v9 exporter numbering
// kMaxDomains source ids.
std::vector<Bytes> ManySources() {
  const Bytes udp = packetbuild::RawPacketHeader(
      packetbuild::kHeaderEthernet,
      packetbuild::EthernetFrame(
          packetbuild::kEtherIPv4,
          packetbuild::Ipv4Packet("10.0.0.1", "10.0.0.2", 17, packetbuild::UdpDatagram(1, 2))));
  std::vector<Bytes> out;
  for (std::uint32_t first = 0; first < ExporterAccounts::kMaxSources; first += 60) {
    packetbuild::SflowDatagram d;
    d.sequence(first / 60);
    for (std::uint32_t src = first; src < std::min<std::uint32_t>(first + 60, ExporterAccounts::kMaxSources);
         src++) {
      d.flowSample({0, src}, 1, {udp});
    }
    out.push_back(d.bytes());
  }
  return out;
}
std::vector<Bytes> ManyDomains() {
  std::vector<Bytes> out;
  for (std::uint32_t d = 0; d < ExporterAccounts::kMaxDomains; d++) {
    out.push_back(packetbuild::V9Datagram{}.domain(d).sequence(1).bytes());
  }
  return out;
}

TEST_F(IntakeFixture, SequenceAccountsAreChargedToTheBudget) {
  const std::vector<Bytes> kinds[2] = {ManyDomains(), ManySources()};
  constexpr std::size_t kExporters = 10;  // v9 and sFlow in turn, sFlow last
  auto held = [](ExporterTable& table, std::size_t e) {
    ExporterState* state = table.peek(sender(Spoofed(e)));
    return state ? state->accounts.heldBytes() : 0;
  };
  struct Case {
    const char* what;
    std::size_t budget;
    bool allChecked;  // every source and domain finds room
  };
  const std::size_t empty = ExporterTable(64, SIZE_MAX).used();
  const Case cases[] = {
      {"no limit", SIZE_MAX, true},
      {"room for two sFlow agents", empty + (std::size_t{320} << 10), true},
      {"no room for one agent's sources", empty + (std::size_t{64} << 10), false},
  };
  EntryBatch batch(queue_);
  {
    // The intake's own counters for the domains to come are made once.
    ExporterTable warm;
    nc_.handleDatagram(kinds[0][0], sender("192.0.2.200:1"), warm, batch);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t uncheckedBefore = nc_.intakeStats.uncheckedSamples.load();
    const std::size_t heapBefore = platform::HeapBytesInUse();
    ExporterTable table(64, c.budget);
    const std::size_t base = table.used();
    std::size_t peak = 0;
    for (std::size_t e = 0; e < kExporters; e++) {
      for (const Bytes& d : kinds[e % 2]) {
        nc_.handleDatagram(d, sender(Spoofed(e)), table, batch);
        peak = std::max(peak, table.used());
      }
    }
    EXPECT_LE(peak, c.budget);
    const std::uint64_t unchecked = nc_.intakeStats.uncheckedSamples.load() - uncheckedBefore;
    if (!c.allChecked) {
      EXPECT_GT(unchecked, 0u) << "what found no room is counted";
      continue;
    }
    EXPECT_EQ(unchecked, 0u);
    // The agent decoded last has every source followed, and its bytes charged.
    EXPECT_GE(held(table, kExporters - 1), ExporterAccounts::kMaxSources * sizeof(SequenceTracker));
    if (c.budget != SIZE_MAX) continue;
    std::size_t charged = 0;
    for (std::size_t e = 0; e < kExporters; e++) charged += ExporterTable::ExporterBytes() + held(table, e);
    EXPECT_EQ(table.used() - base, charged);
    EXPECT_GE(held(table, 0), ExporterAccounts::kMaxDomains * sizeof(SequenceTracker));
    if (heapBefore == 0) continue;
    // The charge is an upper estimate of the heap the accounts take.
    EXPECT_LE(platform::HeapBytesInUse() - heapBefore, table.used() + 64 * 1024);
  }
}

std::int64_t steadyNs = 0;
std::int64_t FakeSteadyClock() {
  return steadyNs;
}

TEST_F(IntakeFixture, ForgottenTemplatesAreReportedOncePerInterval) {
  settings_.Interval = 60;
  steadyClock_ = &FakeSteadyClock;
  constexpr std::int64_t kSecond = 1'000'000'000;
  const std::vector<FieldSpec> fields(100, {field::kOctets, 4});
  const Bytes templates = packetbuild::V9Datagram{}.templateSet(256, fields).bytes();
  // Room for the templates of one exporter and the entries of two: each new
  // exporter's template forgets those of the one before.
  const std::size_t base = ExporterTable(kMaxExporters, SIZE_MAX).used();
  const std::size_t oneExporter = TemplateCache::TableBytes() + TemplateCache::TemplateBytes(fields.size());
  ASSERT_GT(oneExporter / 2, ExporterTable::ExporterBytes());
  ExporterTable table(kMaxExporters,
                      base + 2 * ExporterTable::ExporterBytes() + oneExporter + oneExporter / 2);
  EntryBatch batch(queue_);
  auto at = [&](std::int64_t seconds, const std::string& from) {
    steadyNs = (1000 + seconds) * kSecond;
    nc_.handleDatagram(templates, sender(from), table, batch);
    EXPECT_GT(TemplatesHeld(table, from), 0u);
  };
  // Log lines are written by another task: a marker logged after a step
  // shows that every line of that step is visible.
  auto warningsBefore = [&](const std::string& marker) {
    logger_->Info(marker);
    EXPECT_TRUE(WaitForLine(marker));
    std::vector<std::string> warnings;
    for (const std::string& l : NewMessages()) {
      if (l.starts_with("[WARNING]")) warnings.push_back(l);
    }
    return warnings;
  };
  const std::string line =
      "[WARNING] Decoder memory limit of " + BytesText(table.budget()) +
      " reached: forgot the templates of 2 exporters idle for the longest time (their data "
      "is lost until they send their templates again)\n";
  at(0, "192.0.2.1:1");
  at(1, "192.0.2.2:1");  // forgets 192.0.2.1's and opens the interval
  at(30, "192.0.2.3:1");
  at(60, "192.0.2.3:1");
  EXPECT_THAT(warningsBefore("one"), ElementsAre()) << "not before the interval has passed";
  at(61, "192.0.2.3:1");
  EXPECT_THAT(warningsBefore("two"), ElementsAre(line));
  at(62, "192.0.2.3:1");
  at(200, "192.0.2.4:1");
  at(210, "192.0.2.5:1");
  at(259, "192.0.2.5:1");
  EXPECT_THAT(warningsBefore("three"), ElementsAre());
  at(260, "192.0.2.5:1");
  EXPECT_THAT(warningsBefore("four"), ElementsAre(line));
  EXPECT_EQ(table.pendingForgotten(), 0u);
}

// However long the interval, its end never wraps round to the past: the
// report waits until the interval has passed, and one that ends beyond the
// clock's range never comes.
TEST_F(IntakeFixture, ForgottenTemplatesReportWaitsOutAnyInterval) {
  steadyClock_ = &FakeSteadyClock;
  constexpr std::int64_t kSecond = 1'000'000'000;
  constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  const std::vector<FieldSpec> fields(100, {field::kOctets, 4});
  const Bytes templates = packetbuild::V9Datagram{}.templateSet(256, fields).bytes();
  const std::size_t base = ExporterTable(kMaxExporters, SIZE_MAX).used();
  const std::size_t oneExporter = TemplateCache::TableBytes() + TemplateCache::TemplateBytes(fields.size());
  struct Case {
    netflow::MachineInt interval;
    std::int64_t end;  // when the report falls due, in ns after the window opened at 1 s
  };
  std::vector<Case> cases = {
      {1, kSecond},
      {300, 300 * kSecond},
      {netflow::MachineInt{2147483647}, std::int64_t{2147483647} * kSecond},
      {std::numeric_limits<netflow::MachineInt>::max(), kNever},
  };
  if constexpr (sizeof(netflow::MachineInt) == 8) {
    cases.push_back({static_cast<netflow::MachineInt>(std::int64_t{1} << 62), kNever});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    settings_.Interval = c.interval;
    ExporterTable table(kMaxExporters,
                        base + 2 * ExporterTable::ExporterBytes() + oneExporter + oneExporter / 2);
    EntryBatch batch(queue_);
    int next = 1;
    auto at = [&](std::int64_t ns) {
      steadyNs = ns;
      nc_.handleDatagram(templates, sender("192.0.2." + std::to_string(next++) + ":1"), table, batch);
    };
    auto warnings = [&](const std::string& marker) {
      logger_->Info(marker);
      EXPECT_TRUE(WaitForLine(marker));
      std::size_t n = 0;
      for (const std::string& l : NewMessages()) n += l.starts_with("[WARNING] Decoder memory limit") ? 1 : 0;
      return n;
    };
    const std::int64_t opened = kSecond;
    at(0);
    at(opened);  // forgets the first exporter's templates and opens the interval
    at(opened + 1);
    const std::int64_t due = c.end == kNever ? kNever : opened + c.end;
    at(due - 1);
    EXPECT_EQ(warnings("before " + std::to_string(c.interval)), 0u);
    if (due == kNever) continue;
    at(due);
    EXPECT_EQ(warnings("at " + std::to_string(c.interval)), 1u);
  }
}

}  // namespace
}  // namespace collector::testing
