#pragma once

// What one connection is: the protocol and both endpoints, in an order that
// both directions of a conversation share, and the key's text.

#include <cstdint>
#include <string>

#include "base/address.h"
#include "netflowlib/entry.h"

namespace netflow {

// getKey stores an IPv4-mapped IPv6 address in its 4-byte form, as both have
// one address text: two keys are then equal exactly when their texts are.
struct ConnectionKey {
  std::uint8_t protocol = 0;
  IPAddr ip1;
  std::uint16_t port1 = 0;
  IPAddr ip2;
  std::uint16_t port2 = 0;
  friend bool operator==(const ConnectionKey&, const ConnectionKey&) = default;
};

// The connection key of an entry with both addresses present: the endpoint
// with the smaller IP2Int (unsigned) first; on equal numbers the destination
// first, so both directions share a key unless the numbers are equal.
ConnectionKey getKey(const Entry& entry);

// The key's text "%d!%s!%d!%s!%d": protocol, first address text, first port,
// second address text, second port.
std::string KeyText(const ConnectionKey& k);
void AppendKeyText(std::string& out, const ConnectionKey& k);

}  // namespace netflow
