// The entry processor: default protocol, the verdict of isOK with its
// reasons in order, the verdict prints and the fault guard around the loop.

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "tests/netflowlib/entry_test_support.h"

namespace netflow {
namespace {

using test_support::Addr;
using test_support::CountOf;
using test_support::MakeEntry;
using test_support::Mapped;
using test_support::ProcessorRig;

// Calls isOK directly, without the processing loop, so no default protocol steps in: protocol 0 is
// judged as it stands and rejected. Each case checks both the returned verdict and the exact
// reason text.
TEST(IsOK, VerdictAndReasons) {
  struct Case {
    const char* name;
    Entry e;
    // Picks the rig a case runs under: true means port 0 is in the ignored port list. Without
    // that, a zero port is no ground for rejection, so the "protocol 1" case with both ports 0
    // yields the protocol reason alone.
    bool zeroPortIgnored;
    bool ok;
    std::string reason;
  };
  // The first two reasons stand alone and end the judgement: a broadcast destination with ignored
  // port 22 and protocol 1 still gives only the invalid text. The last three add up, joined by ",
  // " in the order address, port, protocol.
  const std::string missing = "Missing source or destination IP address";
  const std::string invalid = "Invalid source or destination IP address";
  const std::string ignoredIp = "Source or destination IP is in the ignored IP list";
  const std::string ignoredPort = "Source or destination port is in ignored Port list";
  const std::string proto = "Protocol is not TCP or UDP";
  // Swaps the address in a finished entry, so that a case can carry the 16-byte IPv4-mapped form
  // that Mapped returns. The address given to MakeEntry in such a case is only a filler and is
  // overwritten.
  auto withSrc = [](Entry e, IPAddr a) {
    e.SrcIP = a;
    return e;
  };
  auto withDst = [](Entry e, IPAddr a) {
    e.DstIP = a;
    return e;
  };
  const Case cases[] = {
      {"tcp accepted", MakeEntry(6, "192.0.2.10", 51000, "192.0.2.1", 443), false, true, ""},
      {"udp accepted", MakeEntry(17, "2001:db8::1", 5353, "2001:db8::2", 53), false, true, ""},
      {"no source", MakeEntry(6, "", 1, "192.0.2.1", 443), false, false, missing},
      {"no destination, even with protocol 1", MakeEntry(1, "192.0.2.1", 1, "", 0), false, false, missing},
      {"missing wins over invalid", MakeEntry(6, "", 1, "0.0.0.0", 2), false, false, missing},
      {"source 0.0.0.0", MakeEntry(6, "0.0.0.0", 1, "192.0.2.1", 443), false, false, invalid},
      {"destination broadcast alone", MakeEntry(1, "192.0.2.9", 1, "255.255.255.255", 22), false, false,
       invalid},
      {"IPv4-mapped 0.0.0.0", withSrc(MakeEntry(6, "192.0.2.2", 1, "192.0.2.1", 443), Mapped("0.0.0.0")),
       false, false, invalid},
      {"IPv4-mapped broadcast",
       withDst(MakeEntry(6, "192.0.2.2", 1, "192.0.2.1", 443), Mapped("255.255.255.255")), false, false,
       invalid},
      {"IPv6 :: is no invalid text", MakeEntry(6, "::", 1, "2001:db8::1", 443), false, true, ""},
      {"IPv6 all ones is no invalid text",
       MakeEntry(6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1, "::1", 2), false, true, ""},
      {"ignored source", MakeEntry(6, "192.0.2.99", 1000, "192.0.2.1", 443), false, false, ignoredIp},
      {"ignored destination in its mapped form",
       withDst(MakeEntry(17, "192.0.2.1", 1000, "192.0.2.1", 53), Mapped("192.0.2.99")), false, false,
       ignoredIp},
      {"ignored IPv6 destination", MakeEntry(17, "2001:db8::1", 1000, "2001:db8::99", 53), false, false,
       ignoredIp},
      {"ignored destination port", MakeEntry(6, "192.0.2.10", 51000, "192.0.2.1", 22), false, false,
       ignoredPort},
      {"ignored source port", MakeEntry(17, "192.0.2.10", 22, "192.0.2.1", 53), false, false, ignoredPort},
      {"protocol 1", MakeEntry(1, "192.0.2.10", 0, "192.0.2.1", 0), false, false, proto},
      {"protocol 0", MakeEntry(0, "192.0.2.10", 1, "192.0.2.1", 2), false, false, proto},
      {"all three reasons in order", MakeEntry(1, "192.0.2.99", 22, "192.0.2.1", 0), false, false,
       ignoredIp + ", " + ignoredPort + ", " + proto},
      {"address and protocol", MakeEntry(47, "192.0.2.1", 5, "192.0.2.99", 6), false, false,
       ignoredIp + ", " + proto},
      {"port 0 ignored: zero source port", MakeEntry(6, "192.0.2.10", 0, "192.0.2.1", 443), true, false,
       ignoredPort},
      {"port 0 ignored: zero destination port", MakeEntry(17, "192.0.2.10", 5000, "192.0.2.1", 0), true,
       false, ignoredPort},
      {"port 0 ignored: both ports set", MakeEntry(17, "192.0.2.10", 5000, "192.0.2.1", 53), true, true, ""},
  };
  // One rig for each setting of port 0; the other ignored addresses and port 22 are the same in
  // both.
  for (bool zeroPort : {false, true}) {
    ProcessorRig rig;
    rig.settings.IgnoredIps.Add(Addr("192.0.2.99"));
    rig.settings.IgnoredIps.Add(Addr("2001:db8::99"));
    rig.settings.IgnoredPorts.Add(22);
    if (zeroPort) rig.settings.IgnoredPorts.Add(0);
    EntryContext& ec = rig.Start();
    // The same string goes through all cases and starts out filled, so isOK has to replace its
    // content each time. An accepted entry must leave it empty, and a rejected one must not append
    // to the reason of the case before.
    std::string reason = "left over";
    for (const Case& c : cases) {
      if (c.zeroPortIgnored != zeroPort) continue;
      EXPECT_EQ(ec.isOK(c.e, reason), c.ok) << c.name;
      EXPECT_EQ(reason, c.reason) << c.name;
    }
  }
}

// Each run handles one entry without a protocol and one with protocol 1. Only the first may take
// the default, and only for the lower-case words without spaces; the second is rejected in every
// run.
TEST(EntryProcessor, DefaultProtocolOnlyForTheExactWords) {
  struct Case {
    const char* defaultProtocol;
    const char* key;  // recorded key, or none when rejected
  };
  const Case cases[] = {
      {"udp", "17!192.0.2.1!443!192.0.2.10!51000"},
      {"tcp", "6!192.0.2.1!443!192.0.2.10!51000"},
      {"", nullptr},
      {"TCP", nullptr},
      {"Udp", nullptr},
      {" tcp", nullptr},
  };
  for (const Case& c : cases) {
    ProcessorRig rig;
    rig.settings.DefaultProtocol = c.defaultProtocol;
    // Rejections are printed, so the number of verdicts tells how many entries failed: one when
    // the default rescued the first entry, two when it did not.
    rig.settings.EntriesNok = true;
    rig.Start();
    // A set protocol is never changed, even to the default.
    rig.Process(
        {MakeEntry(0, "192.0.2.10", 51000, "192.0.2.1", 443), MakeEntry(1, "192.0.2.3", 1, "192.0.2.4", 2)});
    const auto recorded = rig.Recorded();
    if (c.key) {
      EXPECT_EQ(recorded, (std::map<std::string, std::uint64_t>{{c.key, 1}})) << c.defaultProtocol;
      ASSERT_EQ(rig.verdicts.size(), 1u);
    } else {
      EXPECT_TRUE(recorded.empty()) << c.defaultProtocol;
      ASSERT_EQ(rig.verdicts.size(), 2u);
      // Protocol:0 in the text shows that an unrecognised default leaves the entry unchanged. The
      // timestamp is the one MakeEntry fills in when none is passed.
      EXPECT_EQ(
          rig.verdicts[0],
          "NOK: Protocol is not TCP or UDP, {SrcIP:192.0.2.10 SrcPort:51000 DstIP:192.0.2.1 DstPort:443 "
          "Timestamp:1767225600000000000 Version:5 Protocol:0}\n");
    }
    // The last verdict belongs to the protocol 1 entry in both branches, as the only one or as the
    // second of two.
    EXPECT_NE(rig.verdicts.back().find("Protocol:1}"), std::string::npos);
  }
}

TEST(EntryProcessor, ProtocolFixedLineForEveryProtocolLessEntryWithDebug) {
  for (bool debug : {false, true}) {
    ProcessorRig rig;
    rig.settings.Debug = debug;
    rig.settings.DefaultProtocol = "udp";
    rig.Start();
    Entry noAddress = MakeEntry(0, "", 0, "", 0, 5);
    rig.Process({MakeEntry(0, "192.0.2.10", 51000, "192.0.2.1", 53, 7),
                 MakeEntry(6, "192.0.2.1", 1, "192.0.2.2", 2), noAddress});
    const std::string log = rig.Log();
    // Three entries go in, but the middle one brings protocol 6 and gets no line, hence two.
    EXPECT_EQ(CountOf(log, "ENTRY PROTOCOL FIXED: "), debug ? 2u : 0u) << log;
    if (debug) {
      // The entry is logged after the change, so it shows 17 for "udp" and no longer 0.
      EXPECT_NE(log.find("ENTRY PROTOCOL FIXED: {SrcIP:192.0.2.10 SrcPort:51000 DstIP:192.0.2.1 DstPort:53 "
                         "Timestamp:7 Version:5 Protocol:17}"),
                std::string::npos)
          << log;
      // Logged also when the default cannot help: the entry is rejected anyway.
      EXPECT_NE(log.find("ENTRY PROTOCOL FIXED: {SrcIP:<nil> SrcPort:0 DstIP:<nil> DstPort:0 Timestamp:5 "
                         "Version:5 Protocol:17}"),
                std::string::npos)
          << log;
    }
  }
}

// The first switch alone prints both kinds of verdict, just as the other two do together.
// Comparing the whole list also checks the order and that no verdict is printed twice.
TEST(EntryProcessor, PrintSwitches) {
  const std::string ok =
      "OK: {SrcIP:192.0.2.10 SrcPort:51000 DstIP:192.0.2.1 DstPort:443 Timestamp:1767225600000000000 "
      "Version:5 "
      "Protocol:6}\n";
  const std::string nok =
      "NOK: Invalid source or destination IP address, {SrcIP:0.0.0.0 SrcPort:1 DstIP:192.0.2.1 DstPort:443 "
      "Timestamp:1767225600000000000 Version:5 Protocol:6}\n";
  struct Case {
    bool entries, entriesOk, entriesNok;
    std::vector<std::string> printed;
  };
  const Case cases[] = {
      {false, false, false, {}},   {true, false, false, {ok, nok}}, {false, true, false, {ok}},
      {false, false, true, {nok}}, {false, true, true, {ok, nok}},
  };
  for (const Case& c : cases) {
    ProcessorRig rig;
    rig.settings.Entries = c.entries;
    rig.settings.EntriesOk = c.entriesOk;
    rig.settings.EntriesNok = c.entriesNok;
    rig.Start();
    rig.Process(
        {MakeEntry(6, "192.0.2.10", 51000, "192.0.2.1", 443), MakeEntry(6, "0.0.0.0", 1, "192.0.2.1", 443)});
    EXPECT_EQ(rig.verdicts, c.printed) << c.entries << c.entriesOk << c.entriesNok;
  }
}

TEST(EntryProcessor, VerdictsGoToStandardErrorWithTheLocalTimePrefix) {
  ProcessorRig rig;
  rig.settings.Entries = true;
  EntryOptions defaults;
  // With no sink set, verdicts take the built-in way to standard error. The context is therefore
  // set up by hand here, cache first, because InitEntryContext is given a plain pointer to it.
  defaults.verdictOut = nullptr;
  defaults.faultOut = [](std::string_view) {};
  rig.cache = InitConnectionCache(*rig.logger, rig.settings, nullptr,
                                  std::make_unique<test_support::ManualClock>(TickClock::time_point{}));
  rig.ec = InitEntryContext(*rig.logger, rig.queue, rig.settings, rig.cache.get(), defaults);
  ::testing::internal::CaptureStderr();
  rig.Process({MakeEntry(6, "192.0.2.1", 1, "192.0.2.2", 2)});
  const std::string err = ::testing::internal::GetCapturedStderr();
  // regex_match must cover the whole capture and "." does not match a newline, so one verdict line
  // and nothing else may have been written. The time comes from the running system, so only its
  // shape is checked.
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d OK: \{SrcIP:192\.0\.2\.1 .*Protocol:6\}\n)")))
      << err;
}

TEST(EntryProcessor, AcceptedEntriesLandInTheCacheInArrivalOrder) {
  ProcessorRig rig;
  rig.settings.IgnoredPorts.Add(22);
  rig.Start();
  // The first and third entries are the two directions of one connection and share a key. The
  // middle one has another port, so recording it by mistake would make a second key.
  rig.Process({MakeEntry(6, "192.0.2.10", 51000, "192.0.2.1", 443, 1000000000),
               MakeEntry(6, "192.0.2.10", 51001, "192.0.2.1", 22, 1100000000),  // ignored port
               MakeEntry(6, "192.0.2.1", 443, "192.0.2.10", 51000, 3000000000)});
  const ConnectionMap& m = rig.cache->nextCache();
  ASSERT_EQ(m.size(), 1u);
  const ConnectionStats& s = m.begin()->second;
  EXPECT_EQ(KeyText(m.begin()->first), "6!192.0.2.1!443!192.0.2.10!51000");
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(s.first, 1000000000);
  EXPECT_EQ(s.last, 3000000000);
  // From 1000000000 to 3000000000 ns is 2000 ms. The rejected entry in between, at 1100000000,
  // must not shorten the gap.
  EXPECT_EQ(s.lastTimeSpan, 2000u);
}

TEST(EntryProcessor, AFaultEndsTheTaskAndIsLoggedAtPanicLevel) {
  ProcessorRig rig;
  rig.settings.EntriesOk = true;
  EntryOptions options;
  int calls = 0;
  options.verdictOut = [&calls](std::string_view) {
    ++calls;
    throw std::runtime_error("verdict sink broke");
  };
  rig.Start(std::move(options));
  // Both entries have the same key, so a count of 1 further down proves that the second was not
  // recorded. Were the loop to carry on after the fault, it would wait on an empty queue for the
  // rest of the 1000 entries and the test would hang.
  rig.queue.PutBatch(std::vector<Entry>{MakeEntry(6, "192.0.2.1", 1, "192.0.2.2", 2),
                                        MakeEntry(6, "192.0.2.1", 1, "192.0.2.2", 2)});
  rig.ec->EntryProcessor(1000);  // returns at the fault, long before 1000 entries
  EXPECT_EQ(calls, 1);
  // The entry was recorded before its verdict print failed; the second one
  // was never handled.
  const ConnectionMap& m = rig.cache->nextCache();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->second.count, 1u);
  const std::string log = rig.Log();
  EXPECT_NE(log.find("[PANIC] "), std::string::npos) << log;
  EXPECT_NE(log.find("verdict sink broke"), std::string::npos) << log;
}

TEST(EntryProcessor, InitLogsOneLineAndOpensNoReportWithoutReportLists) {
  ProcessorRig rig;
  // Fills only the address set and leaves the report list texts as they are, which must not be
  // enough to open a report.
  rig.settings.ReportAnyIPMap.Add(Addr("192.0.2.1"));  // the texts decide, not the sets
  EntryOptions options;
  options.reportPath = rig.dir.file("report.csv").string();
  rig.Start(std::move(options));
  rig.Process({MakeEntry(6, "192.0.2.1", 1, "192.0.2.2", 2)});
  // The entry did go through the processor, so the absent report file is not merely the result of
  // nothing having run.
  EXPECT_EQ(rig.Recorded().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(rig.dir.file("report.csv")));
  EXPECT_EQ(CountOf(rig.Log(), "entry processor initialized"), 1u);
}

}  // namespace
}  // namespace netflow
