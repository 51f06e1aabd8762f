#pragma once

// IPv4 addresses written as IPv6 (::ffff:a.b.c.d, "IPv4-mapped"): a
// dual-stack socket reports IPv4 senders that way, and exporters may put
// them into IPv6 fields. Wherever an address is compared, stored or printed
// the collector treats such an address as the IPv4 address it carries.

#include <cstdint>
#include <cstring>
#include <span>

namespace talvex {

// The first 12 of the 16 bytes; the IPv4 address is the last four.
inline constexpr std::uint8_t kIPv4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// True for 16 bytes in ::ffff:0:0/96.
inline bool IsIPv4Mapped(std::span<const std::uint8_t> ip) {
  return ip.size() == 16 && std::memcmp(ip.data(), kIPv4MappedPrefix, sizeof kIPv4MappedPrefix) == 0;
}

}  // namespace talvex
