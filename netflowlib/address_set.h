#pragma once

// Lookup sets of the ignore and report lists. An address set answers as a
// set of address texts would (a 4-byte address and its IPv4-mapped form are
// one element), but holds blocks and ranges as merged intervals so that a
// /0 or a large IPv6 block costs nothing to load.

#include <bitset>
#include <cstdint>
#include <span>

#include "netflowlib/address.h"

namespace netflow {

class AddressSet {
 public:
  // Lookup by the address bytes (0, 4 or 16 bytes); no text is built.
  bool Contains(std::span<const std::uint8_t> ip) const;
  bool empty() const;
  // Implementation-defined members follow (single addresses in a hash set,
  // sorted merged intervals for IPv4 and IPv6).
};

class PortSet {
 public:
  bool Contains(std::uint16_t port) const { return bits_.test(port); }
  void Add(std::uint16_t port) { bits_.set(port); }
  bool empty() const { return bits_.none(); }
  std::size_t size() const { return bits_.count(); }

 private:
  std::bitset<65536> bits_;
};

}  // namespace netflow
