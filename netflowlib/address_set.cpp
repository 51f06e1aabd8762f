/*
 * Keeps sets of IP addresses and ports, fills them from comma-separated lists and prints them
 * back. Single addresses go into v4_ and v6_, ranges and CIDR blocks into interval lists that
 * insertInterval keeps sorted, disjoint and merged, as the binary search of inIntervals requires.
 * IPv4-mapped IPv6 addresses are turned into IPv4 ones both when added and when looked up, so the
 * two paths have to change together. Entries joins singles and intervals for display without
 * altering the set.
 */
#include "netflowlib/address_set.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "base/byte_order.h"
#include "base/ipv4_mapped.h"
#include "netflowlib/types.h"

namespace netflow {

namespace {

// ::ffff:0:0/96 as 128-bit numbers: its elements are IPv4 elements.
constexpr std::uint64_t kMappedHi = 0;
constexpr std::uint64_t kMappedLoFirst = 0x0000ffff00000000ull;
constexpr std::uint64_t kMappedLoLast = 0x0000ffffffffffffull;

// Inserts [first, last] into a sorted list of disjoint, non-adjacent
// intervals, merging what it overlaps or touches.
template <typename T, typename Next>
void insertInterval(std::vector<std::pair<T, T>>& v, T first, T last, T max, Next next) {
  // Without the test for max, next would wrap to 0, and an interval ending at the top would seem
  // to touch one that starts at 0.
  auto touches = [&](const T& a, const T& b) { return a != max && next(a) == b; };  // b follows a
  // First interval that ends at or after first, or that ends right before it.
  auto it = std::lower_bound(v.begin(), v.end(), first,
                             [](const std::pair<T, T>& r, const T& x) { return r.second < x; });
  // Adding [4,5] to {[1,3],[7,9]} first finds [7,9]; since 3 is followed by 4, the step back takes
  // in [1,3] and the result is {[1,5],[7,9]}.
  if (it != v.begin() && touches(std::prev(it)->second, first)) --it;
  auto end = it;
  while (end != v.end() && (end->first <= last || touches(last, end->first))) {
    first = std::min(first, end->first);
    last = std::max(last, end->second);
    ++end;
  }
  it = v.erase(it, end);
  v.insert(it, {first, last});
}

// As the intervals are sorted and disjoint, their ends ascend too, and only the first one that
// ends at or after x can hold it.
template <typename T>
bool inIntervals(const std::vector<std::pair<T, T>>& v, const T& x) {
  auto it = std::lower_bound(v.begin(), v.end(), x,
                             [](const std::pair<T, T>& r, const T& y) { return r.second < y; });
  return it != v.end() && it->first <= x;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A signed decimal integer of the machine word: optional sign, one or more
// digits, nothing else.
bool parseMachineInt(std::string_view s, MachineInt& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  using U = std::make_unsigned_t<MachineInt>;
  const U limit = neg ? static_cast<U>(std::numeric_limits<MachineInt>::max()) + 1
                      : static_cast<U>(std::numeric_limits<MachineInt>::max());
  U v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    U d = static_cast<U>(c - '0');
    // Tells whether v * 10 + d would pass the limit without computing it. With a limit of 127, v =
    // 12 and d = 8, the right side is 11, so 128 is refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // Negated as unsigned, because the magnitude of the smallest number does not fit the signed
  // type.
  out = neg ? static_cast<MachineInt>(U{0} - v) : static_cast<MachineInt>(v);
  return true;
}

// Text that is no whole number, blanks around the digits included, and numbers too large for the
// machine word count as 0.
MachineInt portNumber(std::string_view s) {
  MachineInt v = 0;
  return parseMachineInt(s, v) ? v : 0;
}

// The prefix length of a block: decimal digits only, at most maxBits.
bool parsePrefixLength(std::string_view s, int maxBits, int& out) {
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    // The cap keeps a long run of digits from overflowing int, and 1000 is still above the 32 or
    // 128 bits of an address.
    v = std::min(v * 10 + (c - '0'), 1000);
  }
  if (v > maxBits) return false;
  out = v;
  return true;
}

// Length in bytes of a Unicode white space character (UTF-8) at the start
// of s, or 0.
std::size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && c == 0xC2 && (s[1] == '\x85' || s[1] == '\xA0')) return 2;
  if (s.size() >= 3) {
    auto b1 = static_cast<unsigned char>(s[1]), b2 = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if (c == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
      return 3;
    if (c == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// The match has to fill the whole suffix: the bytes c2 a0 are found at n = 2, while a0 alone at n
// = 1 is no space.
std::size_t trailingSpace(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); n++) {
    if (leadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// Empty pieces are passed on too: an empty text gives one empty item, and "1," gives "1" and an
// empty one. f ends the walk by returning false.
template <typename F>
void forEachItem(std::string_view text, F f) {
  while (true) {
    std::size_t comma = text.find(',');
    if (!f(text.substr(0, comma))) return;
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

// The first two pieces of an item split at every "-".
std::pair<std::string_view, std::string_view> rangeEnds(std::string_view item) {
  // The item must contain a dash. "1-5-9" gives 1 and 5, and "-5" gives an empty first piece and
  // 5.
  std::size_t dash = item.find('-');
  std::string_view first = item.substr(0, dash);
  std::string_view rest = item.substr(dash + 1);
  return {first, rest.substr(0, rest.find('-'))};
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (std::size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

AddressSet::U128 AddressSet::toU128(const std::uint8_t* b) {
  U128 v;
  v.hi = talvex::LoadBE64(b);
  v.lo = talvex::LoadBE64(b + 8);
  return v;
}

void AddressSet::fromU128(U128 v, std::uint8_t* b) {
  for (int i = 7; i >= 0; i--, v.hi >>= 8) b[i] = static_cast<std::uint8_t>(v.hi);
  for (int i = 15; i >= 8; i--, v.lo >>= 8) b[i] = static_cast<std::uint8_t>(v.lo);
}

bool AddressSet::Contains(std::span<const std::uint8_t> ip) const {
  // Most lists are empty or hold a few entries: skip the hashing then.
  auto has4 = [this](std::uint32_t v) {
    return (!v4_.empty() && v4_.count(v) != 0) || (!v4Ranges_.empty() && inIntervals(v4Ranges_, v));
  };
  if (ip.size() == 4) return has4(talvex::LoadBE32(ip.data()));
  if (ip.size() != 16) return false;
  if (talvex::IsIPv4Mapped(ip)) return has4(talvex::LoadBE32(ip.data() + 12));
  if (v6_.empty() && v6Ranges_.empty()) return false;
  U128 v = toU128(ip.data());
  return v6_.count(v) != 0 || inIntervals(v6Ranges_, v);
}

bool AddressSet::empty() const {
  return v4_.empty() && v6_.empty() && v4Ranges_.empty() && v6Ranges_.empty();
}

void AddressSet::Add(std::span<const std::uint8_t> ip) {
  if (ip.size() == 4) {
    v4_.insert(talvex::LoadBE32(ip.data()));
  } else if (ip.size() == 16) {
    if (talvex::IsIPv4Mapped(ip)) {
      v4_.insert(talvex::LoadBE32(ip.data() + 12));
    } else {
      v6_.insert(toU128(ip.data()));
    }
  }
}

void AddressSet::AddIPv4Range(std::uint32_t first, std::uint32_t last) {
  // A reversed range adds nothing; insertInterval needs its ends in order.
  if (first > last) return;
  insertInterval<std::uint32_t>(v4Ranges_, first, last, std::numeric_limits<std::uint32_t>::max(),
                                [](std::uint32_t x) { return x + 1; });
}

void AddressSet::addIPv6Range(U128 first, U128 last) {
  const U128 max{~0ull, ~0ull};
  insertInterval<U128>(v6Ranges_, first, last, max, [](U128 x) {
    if (++x.lo == 0) ++x.hi;
    return x;
  });
}

void AddressSet::AddBlock(const IPAddr& ip, int prefixLen) {
  if (ip.len == 4) {
    if (prefixLen < 0 || prefixLen > 32) return;
    std::uint32_t hostMask = prefixLen == 0 ? ~0u : (prefixLen == 32 ? 0u : ~0u >> prefixLen);
    std::uint32_t first = talvex::LoadBE32(ip.bytes.data()) & ~hostMask;
    AddIPv4Range(first, first | hostMask);
    return;
  }
  if (ip.len != 16 || prefixLen < 0 || prefixLen > 128) return;
  U128 hostMask;
  if (prefixLen <= 64) {
    // Here /64, and /128 below, are set apart because a 64-bit number cannot be shifted by 64.
    hostMask.hi = prefixLen == 0 ? ~0ull : (prefixLen == 64 ? 0ull : ~0ull >> prefixLen);
    hostMask.lo = ~0ull;
  } else {
    hostMask.lo = prefixLen == 128 ? 0ull : ~0ull >> (prefixLen - 64);
  }
  U128 v = toU128(ip.bytes.data());
  U128 first{v.hi & ~hostMask.hi, v.lo & ~hostMask.lo};
  U128 last{first.hi | hostMask.hi, first.lo | hostMask.lo};
  // The part inside ::ffff:0:0/96 holds IPv4 elements; the rest IPv6 ones.
  const U128 mappedFirst{kMappedHi, kMappedLoFirst}, mappedLast{kMappedHi, kMappedLoLast};
  // ::/0 splits three ways: up to ::fffe:ffff:ffff, all of IPv4, and from ::1:0:0:0 on. Left in
  // v6Ranges_, the middle part would never be found, as Contains looks up mapped addresses on the
  // IPv4 side.
  if (first < mappedFirst) addIPv6Range(first, std::min(last, U128{kMappedHi, kMappedLoFirst - 1}));
  if (first <= mappedLast && last >= mappedFirst) {
    U128 a = std::max(first, mappedFirst), b = std::min(last, mappedLast);
    AddIPv4Range(static_cast<std::uint32_t>(a.lo), static_cast<std::uint32_t>(b.lo));
  }
  if (last > mappedLast) addIPv6Range(std::max(first, U128{kMappedHi, kMappedLoLast + 1}), last);
}

void AddressSet::Clear() {
  v4_.clear();
  v6_.clear();
  v4Ranges_.clear();
  v6Ranges_.clear();
}

std::vector<std::string> AddressSet::Entries() const {
  std::vector<std::string> out;

  // IPv4: singles outside every interval, and the intervals, by address.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> v4(v4Ranges_);
  for (std::uint32_t a : v4_) {
    if (!inIntervals(v4Ranges_, a)) v4.emplace_back(a, a);
  }
  std::sort(v4.begin(), v4.end());
  for (auto [a, b] : v4) {
    std::string s = AddressText(int2ip(a));
    std::uint32_t n = b - a;
    if (n != 0) {
      if ((n & (n + 1)) == 0 && (a & n) == 0) {
        s += '/';
        s += std::to_string(32 - std::popcount(n));
      } else {
        s += '-';
        s += AddressText(int2ip(b));
      }
    }
    out.push_back(std::move(s));
  }

  std::vector<std::pair<U128, U128>> v6(v6Ranges_);
  for (const U128& a : v6_) {
    if (!inIntervals(v6Ranges_, a)) v6.emplace_back(a, a);
  }
  std::sort(v6.begin(), v6.end());
  auto text6 = [](U128 v) {
    std::uint8_t b[16];
    fromU128(v, b);
    return AddressText(b);
  };
  for (auto [a, b] : v6) {
    std::string s = text6(a);
    U128 n{b.hi - a.hi - (b.lo < a.lo ? 1 : 0), b.lo - a.lo};
    if (n != U128{}) {
      // This is n + 1 with its carry. For a /64, n is {0, ~0} and n1 is {1, 0}; they share no bit,
      // and 128 - 64 gives the prefix.
      U128 n1{n.hi + (n.lo == ~0ull ? 1 : 0), n.lo + 1};
      bool block = (n.hi & n1.hi) == 0 && (n.lo & n1.lo) == 0 && (a.hi & n.hi) == 0 && (a.lo & n.lo) == 0;
      if (block) {
        s += '/';
        s += std::to_string(128 - std::popcount(n.hi) - std::popcount(n.lo));
      } else {
        s += '-';
        s += text6(b);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string AddressSet::Text() const {
  std::string s = "[";
  bool first = true;
  for (const auto& e : Entries()) {
    if (!first) s += ' ';
    s += e;
    first = false;
  }
  s += ']';
  return s;
}

std::string PortSet::Text() const {
  std::string s = "[";
  bool any = false;
  // p needs more than 16 bits, or it could not reach 65536 and end the loop.
  for (std::uint32_t p = 0; p < 65536;) {
    if (!bits_.test(p)) {
      p++;
      continue;
    }
    std::uint32_t q = p;
    while (q + 1 < 65536 && bits_.test(q + 1)) q++;
    auto put = [&](std::uint32_t x) {
      if (any) s += ' ';
      s += std::to_string(x);
      any = true;
    };
    // Two neighbours are written singly: 80 and 81 give "80 81", and with 82 they give "80-82".
    if (q - p >= 2) {
      put(p);
      s += '-';
      s += std::to_string(q);
    } else {
      for (std::uint32_t x = p; x <= q; x++) put(x);
    }
    p = q + 1;
  }
  s += ']';
  return s;
}

// A malformed CIDR block ends the parse with an error, while items added before it stay in the
// set. Ranges and single addresses that do not parse are skipped without one.
talvex::Error ParseAddressList(std::string_view text, AddressSet& set) {
  talvex::Error err;
  forEachItem(text, [&](std::string_view item) {
    if (item.find('/') != std::string_view::npos) {
      std::string_view t = TrimSpace(item);
      std::size_t slash = t.find('/');
      auto ip = ParseIP(t.substr(0, slash));
      int prefix = 0;
      if (!ip || !parsePrefixLength(t.substr(slash + 1), ip->len * 8, prefix)) {
        err = talvex::Error("invalid CIDR address: " + std::string(t));
        return false;
      }
      set.AddBlock(*ip, prefix);
    } else if (item.find('-') != std::string_view::npos) {
      auto [firstText, lastText] = rangeEnds(item);
      auto first = ParseIP(TrimSpace(firstText));
      auto last = ParseIP(TrimSpace(lastText));
      if (first && last) set.AddIPv4Range(IP2Int(first->span()), IP2Int(last->span()));
    } else if (auto ip = ParseIP(item)) {
      set.Add(*ip);
    }
    return true;
  });
  return err;
}

void ParsePortList(std::string_view text, PortSet& set) {
  forEachItem(text, [&](std::string_view item) {
    if (item.find('-') != std::string_view::npos) {
      auto [startText, finishText] = rangeEnds(item);
      MachineInt start = portNumber(startText), finish = portNumber(finishText);
      if (start > finish) return true;
      // Counted in 64 bits: finish - start may not fit the machine word.
      std::uint64_t span = static_cast<std::uint64_t>(static_cast<std::int64_t>(finish)) -
                           static_cast<std::uint64_t>(static_cast<std::int64_t>(start));
      // A span of 65535 means 65536 numbers in a row, which reach every port whatever the start.
      // Stopping here also bounds the loop below.
      if (span >= 65535) {
        set.AddAll();
        return true;
      }
      for (std::uint64_t i = 0; i <= span; i++) {
        set.Add(static_cast<std::uint16_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(start)) + i));
      }
    } else {
      // Only the low 16 bits are kept, here as in the loop above: 65616 adds port 80. An item that
      // is no number adds port 0.
      set.Add(static_cast<std::uint16_t>(portNumber(item)));
    }
    return true;
  });
}

}  // namespace netflow
