#pragma once

// What the entry processor tests share: entries from address texts, and a
// processor wired to a real queue, cache and logger, with a private folder
// for its report.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "netflowlib/connection_cache.h"
#include "netflowlib/entry_context.h"
#include "netflowlib/entry_queue.h"
#include "netflowlib/settings.h"
#include "tests/netflowlib/manual_clock.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace netflow::test_support {

inline IPAddr Addr(std::string_view text) {
  if (text.empty()) return {};
  auto a = ParseIP(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IPAddr{});
}

// The IPv4-mapped 16-byte form of an IPv4 text.
inline IPAddr Mapped(std::string_view v4) {
  IPAddr a = Addr(v4), m;
  m.len = 16;
  m.bytes[10] = m.bytes[11] = 0xff;
  std::copy(a.bytes.begin(), a.bytes.begin() + 4, m.bytes.begin() + 12);
  return m;
}

inline Entry MakeEntry(std::uint8_t proto, std::string_view src, std::uint16_t sport, std::string_view dst,
                       std::uint16_t dport, std::int64_t ts = 1767225600000000000) {
  Entry e;
  e.Protocol = proto;
  e.SrcIP = Addr(src);
  e.SrcPort = sport;
  e.DstIP = Addr(dst);
  e.DstPort = dport;
  e.Timestamp = ts;
  e.Version = 5;
  return e;
}

// One processor over a queue and a cache whose timer never ticks by itself.
struct ProcessorRig {
  testsupport::TempFolder dir;
  testsupport::LogCapture log;
  talvex::TalvexLogger* logger = &log.logger();
  Settings settings;
  EntryQueue queue{1024};
  std::unique_ptr<ConnectionCache> cache;
  std::unique_ptr<EntryContext> ec;
  std::vector<std::string> verdicts;
  std::vector<std::string> faults;

  ProcessorRig() { settings.Interval = 300; }

  // Makes the cache and the context; settings are final from here on.
  EntryContext& Start(EntryOptions options = {}) {
    cache = InitConnectionCache(*logger, settings, nullptr,
                                std::make_unique<ManualClock>(TickClock::time_point{}));
    if (!options.verdictOut) options.verdictOut = [this](std::string_view s) { verdicts.emplace_back(s); };
    if (!options.faultOut) options.faultOut = [this](std::string_view s) { faults.emplace_back(s); };
    ec = InitEntryContext(*logger, queue, settings, cache.get(), std::move(options));
    return *ec;
  }

  // Puts the entries and lets the processor handle exactly these.
  void Process(const std::vector<Entry>& entries) {
    queue.PutBatch(entries);
    ec->EntryProcessor(entries.size());
  }

  // The key texts recorded since the last call, with their counts.
  std::map<std::string, std::uint64_t> Recorded() {
    std::map<std::string, std::uint64_t> out;
    for (const auto& [key, stats] : cache->nextCache()) out[KeyText(key)] = stats.count;
    return out;
  }

  std::string Log() { return log.Text(); }
};

inline std::size_t CountOf(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

}  // namespace netflow::test_support
