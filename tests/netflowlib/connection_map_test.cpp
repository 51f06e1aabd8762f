#include "netflowlib/connection_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/netflowlib/record_test_support.h"

namespace netflow {
namespace {

constexpr auto key = test_support::Key;

// The n-th of a spread of keys: mostly IPv4, every 13th IPv6, every 29th one
// IPv4 and one IPv6 address, every 31st with a 3-byte address as a malformed
// record might give.
ConnectionKey nthKey(std::uint32_t n) {
  ConnectionKey k;
  k.protocol = n % 2 ? 6 : 17;
  k.port1 = static_cast<std::uint16_t>(n * 7);
  k.port2 = static_cast<std::uint16_t>(n >> 3);
  auto v4 = [](std::uint32_t v) { return int2ip(v); };
  auto v6 = [](std::uint32_t v) {
    IPAddr a = *ParseIP("2001:db8::");
    for (int i = 0; i < 4; ++i)
      a.bytes[static_cast<std::size_t>(12 + i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    return a;
  };
  if (n % 31 == 0) {
    k.ip1 = IPAddr::FromBytes(std::vector<std::uint8_t>{1, 2, static_cast<std::uint8_t>(n)});
    k.ip2 = v4(n);
  } else if (n % 29 == 0) {
    k.ip1 = v4(0x0a000000u + n);
    k.ip2 = v6(n);
  } else if (n % 13 == 0) {
    k.ip1 = v6(n);
    k.ip2 = v6(n * 3);
  } else {
    k.ip1 = v4(0xc0000200u + n / 5);
    k.ip2 = v4(0x0a000000u + n);
  }
  return k;
}

// Against a plain ordered map of the key texts: every key once, with every
// arrival, whatever table it lives in and however often the table grew.
TEST(ConnectionMap, HoldsEveryKeyOnceThroughGrowth) {
  ConnectionMap m;
  std::map<std::string, std::uint64_t> want;
  constexpr std::uint32_t kKeys = 20000;
  for (std::uint32_t round = 0; round < 3; ++round) {
    for (std::uint32_t n = 0; n < kKeys; ++n) {
      if (round > 0 && n % (round + 2) != 0) continue;
      const ConnectionKey k = nthKey(n);
      m[k].Add(std::int64_t{n} * 1000 + round);
      want[KeyText(k)]++;
    }
  }
  ASSERT_EQ(m.size(), want.size());
  std::map<std::string, std::uint64_t> got;
  for (const auto& [k, stats] : m) {
    EXPECT_TRUE(got.emplace(KeyText(k), stats.count).second) << "visited twice: " << KeyText(k);
  }
  EXPECT_EQ(got, want);
  for (std::uint32_t n = 0; n < kKeys; n += 97) {
    const ConnectionStats* s = m.find(nthKey(n));
    ASSERT_NE(s, nullptr) << n;
    EXPECT_EQ(s->first, std::int64_t{n} * 1000) << n;
  }
  EXPECT_EQ(m.find(key(6, "203.0.113.1", 1, "203.0.113.2", 2)), nullptr);
  EXPECT_THROW((void)m.at(key(6, "2001:db8::99", 1, "2001:db8::98", 2)), std::out_of_range);
}

// addAll hashes a run first and inserts later: keys repeated within a run,
// both tables, runs around its internal run length and growth half-way
// through a run must give the same statistics in the same order as adding
// one observation after another.
TEST(ConnectionMap, AddAllRecordsWhatOneByOneWould) {
  ConnectionMap batched, single;
  std::vector<KeyedTimestamp> obs;
  std::int64_t t = 0;
  std::uint32_t x = 7;
  for (std::size_t run : {1u, 31u, 32u, 33u, 256u, 700u, 256u, 5u}) {
    obs.clear();
    for (std::size_t i = 0; i < run; ++i) {
      x = x * 1103515245u + 12345u;
      // New keys and known ones, a few of them arriving twice in one run.
      const std::uint32_t n = (x >> 8) % (obs.size() % 3 == 0 ? 400u : 3000u);
      obs.push_back({nthKey(n), t += 1'500'000 + (x >> 20)});
    }
    batched.addAll(obs);
    for (const KeyedTimestamp& o : obs) single[o.key].Add(o.Timestamp);
  }
  ASSERT_EQ(batched.size(), single.size());
  auto b = batched.begin();
  for (const auto& [k, want] : single) {
    const auto& [gotKey, got] = *b++;
    ASSERT_EQ(KeyText(gotKey), KeyText(k));
    EXPECT_EQ(got.first, want.first) << KeyText(k);
    EXPECT_EQ(got.last, want.last) << KeyText(k);
    EXPECT_EQ(got.count, want.count) << KeyText(k);
    EXPECT_EQ(got.minimumSpan, want.minimumSpan) << KeyText(k);
    EXPECT_EQ(got.maximumSpan, want.maximumSpan) << KeyText(k);
    EXPECT_EQ(got.totalSpan, want.totalSpan) << KeyText(k);
    EXPECT_EQ(got.sqrTotalSpan, want.sqrTotalSpan) << KeyText(k);
    EXPECT_EQ(got.lastTimeSpan, want.lastTimeSpan) << KeyText(k);
  }
  batched.addAll({});
  EXPECT_EQ(batched.size(), single.size());
}

TEST(ConnectionMap, AddressBytesPastTheLengthDoNotMakeAnotherKey) {
  ConnectionMap m;
  ConnectionKey a = key(6, "192.0.2.1", 443, "2001:db8::1", 5000);
  ConnectionKey b = a;
  b.ip1.bytes[7] = 0xee;  // beyond the 4 bytes of the address
  ConnectionKey c = key(6, "192.0.2.1", 443, "192.0.2.9", 5000);
  ConnectionKey d = c;
  d.ip2.bytes[4] = 0x11;
  m[a].Add(1);
  m[b].Add(2);
  m[c].Add(3);
  m[d].Add(4);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at(a).count, 2u);
  EXPECT_EQ(m.at(d).count, 2u);
  // A 16-byte IPv4-mapped address is another key than its 4-byte form, as
  // in any map keyed by address bytes; getKey makes both the 4-byte form.
  ConnectionKey mapped = c;
  mapped.ip2 = IPAddr::FromBytes(To16(c.ip2.span()));
  EXPECT_EQ(m.count(mapped), 0u);
}

TEST(ConnectionMap, ConsumeVisitsInInsertionOrderAndLeavesItEmptyAndUsable) {
  ConnectionMap m;
  std::vector<std::string> order;
  for (std::uint32_t n = 1; n <= 3000; ++n) {
    m[nthKey(n)].Add(n);
    order.push_back(KeyText(nthKey(n)));
  }
  std::vector<std::string> v4, wide;
  for (const std::string& t : order)
    (t.find(':') == std::string::npos && t.find('?') == std::string::npos ? v4 : wide).push_back(t);
  std::vector<std::string> seen;
  const ConnectionMap copy = m;
  m.consume([&](const ConnectionKey& k, const ConnectionStats&) { seen.push_back(KeyText(k)); });
  std::vector<std::string> want = v4;
  want.insert(want.end(), wide.begin(), wide.end());
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.begin(), m.end());
  EXPECT_EQ(m.find(nthKey(1)), nullptr);
  EXPECT_EQ(copy.size(), 3000u) << "a copy keeps its own entries";
  m[nthKey(5)].Add(7);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at(nthKey(5)).first, 7);
  EXPECT_EQ(m.find(nthKey(4)), nullptr);

  // A visitor that gives up half-way leaves an empty map too.
  for (std::uint32_t n = 1; n <= 3000; ++n) m[nthKey(n)].Add(n);
  int visits = 0;
  EXPECT_THROW(m.consume([&](const ConnectionKey&, const ConnectionStats&) {
    if (++visits == 1500) throw std::runtime_error("stop");
  }),
               std::runtime_error);
  EXPECT_TRUE(m.empty());
  m[nthKey(2)].Add(9);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.MemoryBytes() > 0, true);
}

// Room is kept for an interval like the last one, given back when the next
// is expected far smaller, all of it when none is expected.
TEST(ConnectionMap, ResetKeepsRoomOnlyForWhatIsExpected) {
  struct Case {
    const char* name;
    std::size_t filled;
    std::size_t expected;
    bool keepsSlots;
  };
  const Case cases[] = {
      {"same traffic again", 10000, 10000, true},
      {"somewhat less", 10000, 4000, true},
      {"far less", 10000, 100, false},
      {"more", 1000, 10000, false},
      {"none", 10000, 0, false},
  };
  for (const Case& c : cases) {
    ConnectionMap m;
    for (std::uint32_t n = 1; n <= c.filled; ++n)
      m[key(6, "10.0.0.1", static_cast<std::uint16_t>(n), "10.0.0.2", 80)].Add(n);
    const std::size_t before = m.MemoryBytes();
    m.reset(c.expected);
    EXPECT_TRUE(m.empty()) << c.name;
    if (c.expected == 0) {
      EXPECT_EQ(m.MemoryBytes(), 0u) << c.name;
    } else if (c.keepsSlots) {
      EXPECT_LE(m.MemoryBytes(), before) << c.name;
      EXPECT_GE(m.MemoryBytes(), c.expected * 64) << c.name;
    } else if (c.expected < c.filled) {
      EXPECT_LT(m.MemoryBytes() * 4, before) << c.name;
    }
    // Whatever was kept, the map works as new.
    for (std::uint32_t n = 1; n <= 50; ++n)
      m[key(6, "10.0.0.1", static_cast<std::uint16_t>(n), "10.0.0.3", 80)].Add(n);
    EXPECT_EQ(m.size(), 50u) << c.name;
    EXPECT_EQ(m.count(key(6, "10.0.0.1", 1, "10.0.0.2", 80)), 0u) << c.name;
    EXPECT_EQ(m.at(key(6, "10.0.0.1", 50, "10.0.0.3", 80)).first, 50) << c.name;
  }
}

// Keys whose hashes collide on purpose: the probe sequence must step over
// other keys (also ones with the same tag), wrap at the end of the slots and
// survive growth.
struct U32Key {
  std::uint32_t v;
  friend bool operator==(const U32Key&, const U32Key&) = default;
};

template <std::uint64_t (*H)(std::uint32_t)>
struct CollidingTraits {
  using Stored = U32Key;
  static std::uint64_t Hash(const U32Key& k, std::uint64_t) { return H(k.v); }
};

std::uint64_t allOneHash(std::uint32_t) {
  return 0x0123456789abcdefULL;
}
std::uint64_t lastSlotHash(std::uint32_t v) {
  return (std::uint64_t{0xffffffffu} << 32) | (v & 3);  // the last slot, four tags
}
std::uint64_t twoGroupsHash(std::uint32_t v) {
  return (std::uint64_t{v & 1} << 40) | 7;  // one tag for all
}

template <typename Traits>
void checkTable(const char* name) {
  detail::Table<Traits, int> t(0);
  constexpr std::uint32_t kKeys = 300;
  for (std::uint32_t v = 0; v < kKeys; ++v) t.findOrInsert(U32Key{v * 10}) = static_cast<int>(v);
  for (std::uint32_t v = 0; v < kKeys; ++v) t.findOrInsert(U32Key{v * 10}) += 1000;
  ASSERT_EQ(t.size(), kKeys) << name;
  for (std::uint32_t v = 0; v < kKeys; ++v) {
    const int* got = t.find(U32Key{v * 10});
    ASSERT_NE(got, nullptr) << name << " " << v;
    EXPECT_EQ(*got, static_cast<int>(v) + 1000) << name << " " << v;
    EXPECT_EQ(t.find(U32Key{v * 10 + 1}), nullptr) << name << " " << v;
  }
  EXPECT_LE(t.size() * 4, t.slotCount() * 3) << name;
}

TEST(ConnectionTable, CollidingHashesStillFindEveryKey) {
  checkTable<CollidingTraits<allOneHash>>("all in one slot");
  checkTable<CollidingTraits<lastSlotHash>>("from the last slot, wrapping");
  checkTable<CollidingTraits<twoGroupsHash>>("one tag, two home slots");
}

}  // namespace
}  // namespace netflow
