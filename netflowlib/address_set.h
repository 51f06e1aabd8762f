#pragma once

// Lookup sets of the ignore and report lists. An address set answers as a
// set of address texts would (a 4-byte address and its IPv4-mapped form are
// one element), but holds blocks and ranges as merged intervals so that a
// /0 or a large IPv6 block costs nothing to load.

#include <bitset>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/address.h"
#include "base/error.h"

namespace netflow {

class AddressSet {
 public:
  // Lookup by the address bytes (0, 4 or 16 bytes); no text is built. Any
  // other length is never an element.
  bool Contains(std::span<const std::uint8_t> ip) const;
  bool Contains(const IPAddr& ip) const { return Contains(ip.span()); }
  bool empty() const;

  // One address of 4 or 16 bytes (other lengths are ignored).
  void Add(std::span<const std::uint8_t> ip);
  void Add(const IPAddr& ip) { Add(ip.span()); }
  // Every IPv4 address from first to last, both included.
  void AddIPv4Range(std::uint32_t first, std::uint32_t last);
  // Every address of the block of ip with prefixLen leading bits (0..32 for
  // 4 bytes, 0..128 for 16 bytes); host bits of ip are ignored.
  void AddBlock(const IPAddr& ip, int prefixLen);
  void Clear();

  // The printed entries, IPv4 before IPv6, each in ascending order: a
  // single address as its text, an aligned block as "address/length", any
  // other interval as "first-last".
  std::vector<std::string> Entries() const;
  // "[" entries separated by blanks "]".
  std::string Text() const;

 private:
  struct U128 {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    friend auto operator<=>(const U128&, const U128&) = default;
  };
  struct U128Hash {
    std::size_t operator()(const U128& v) const noexcept {
      return std::hash<std::uint64_t>()(v.hi * 0x9E3779B97F4A7C15ull ^ v.lo);
    }
  };
  static U128 toU128(const std::uint8_t* b);
  static void fromU128(U128 v, std::uint8_t* b);
  void addIPv6Range(U128 first, U128 last);

  // IPv4 elements (4-byte addresses and IPv4-mapped 16-byte addresses) as
  // 32-bit numbers; every other 16-byte address as a 128-bit number.
  std::unordered_set<std::uint32_t> v4_;
  std::unordered_set<U128, U128Hash> v6_;
  // Sorted, disjoint, non-adjacent intervals.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> v4Ranges_;
  std::vector<std::pair<U128, U128>> v6Ranges_;
};

class PortSet {
 public:
  bool Contains(std::uint16_t port) const { return bits_.test(port); }
  void Add(std::uint16_t port) { bits_.set(port); }
  void AddAll() { bits_.set(); }
  void Clear() { bits_.reset(); }
  bool empty() const { return bits_.none(); }
  std::size_t size() const { return bits_.count(); }
  bool operator==(const PortSet&) const = default;
  // "[" ports in ascending order, runs of three or more as "first-last",
  // separated by blanks "]".
  std::string Text() const;

 private:
  std::bitset<65536> bits_;
};

// White space trimmed at both ends: the ASCII blanks and the Unicode white
// space characters (UTF-8) such as the no-break space.
std::string_view TrimSpace(std::string_view s);

// Adds the items of a comma-separated address list to set: blocks
// ("a/n", trimmed), IPv4 ranges ("a-b", ends trimmed, numbered by their
// last four bytes) and single addresses (untrimmed). Items that are not
// addresses add nothing. A malformed block stops the list and is the error.
talvex::Error ParseAddressList(std::string_view text, AddressSet& set);

// Adds the items of a comma-separated port list to set: single ports and
// ranges "a-b", each number modulo 65536; an item that is no number is 0.
void ParsePortList(std::string_view text, PortSet& set);

}  // namespace netflow
