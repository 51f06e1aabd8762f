#pragma once

// Addresses as the collector holds them: up to 16 bytes inline with a
// length (0 = no address, 4 = IPv4, 16 = IPv6; a template field of unusual
// length may give another length up to 16), and the one text form used in
// keys, sets, prints and the report.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace netflow {

struct IPAddr {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t len = 0;  // 0, 4 or 16 (other lengths up to 16 are kept as given)

  static IPAddr FromBytes(std::span<const std::uint8_t> b);  // len > 16 gives no address
  std::span<const std::uint8_t> span() const { return {bytes.data(), len}; }
  std::span<std::uint8_t> span() { return {bytes.data(), len}; }
  bool empty() const { return len == 0; }
  friend bool operator==(const IPAddr& a, const IPAddr& b) {
    return a.len == b.len && std::equal(a.bytes.begin(), a.bytes.begin() + a.len, b.bytes.begin());
  }
};

// The address text: "<nil>" for no bytes; dotted decimal for 4 bytes and for
// IPv4-mapped 16 bytes; RFC 5952 for other 16 bytes; "?" and lower-case hex
// for any other length. Written by hand: inet_ntop's IPv6 text differs
// between systems.
std::string AddressText(std::span<const std::uint8_t> ip);
inline std::string AddressText(const IPAddr& ip) {
  return AddressText(ip.span());
}
// Appends the same text to out without any other allocation.
void AppendAddressText(std::string& out, std::span<const std::uint8_t> ip);

// Parses dotted IPv4 (four decimal parts 0-255, no leading zeros) or IPv6
// text (with "::" and an embedded dotted IPv4 tail). The result is 4 bytes
// for IPv4 text and 16 for IPv6 text. No zone, no blanks.
std::optional<IPAddr> ParseIP(std::string_view text);

// The 32-bit number of an address: bytes 12..15 of a 16-byte address,
// otherwise bytes 0..3, big-endian. Callers pass at least four bytes (fewer
// give 0).
std::uint32_t IP2Int(std::span<const std::uint8_t> ip);
inline std::uint32_t ip2int(std::span<const std::uint8_t> ip) {
  return IP2Int(ip);
}

// The 4-byte address holding n big-endian.
IPAddr int2ip(std::uint32_t n);

// Adds one to the address in place, as one big-endian number; all 255 bytes
// wrap to all zero.
void inc(std::span<std::uint8_t> ip);

// The 16-byte form: IPv4 (4 bytes) as ::ffff:a.b.c.d (base/ipv4_mapped.h), 16 bytes unchanged,
// any other length all zero.
std::array<std::uint8_t, 16> To16(std::span<const std::uint8_t> ip);

}  // namespace netflow
