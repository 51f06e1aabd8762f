#pragma once

// The connection cache's map: one fixed-size binary key per connection
// (protocol and both endpoints, ordered as the key rule says) and running
// timing statistics in place of the list of arrival times.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "netflowlib/address.h"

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

struct ConnectionKeyHash {
  std::size_t operator()(const ConnectionKey& k) const noexcept;
};

// The key's text "%d!%s!%d!%s!%d": protocol, first address text, first port,
// second address text, second port.
std::string KeyText(const ConnectionKey& k);
void AppendKeyText(std::string& out, const ConnectionKey& k);

// Statistics of one connection's arrival times, updated per arrival in
// recorded order. Gaps are whole milliseconds (truncated); a negative gap
// (the clock stepped back) counts as 0; squares are summed in 64 bits;
// TotalSpan wraps at 32 bits; MinimumSpan starts at 65535 once a second
// arrival exists and all span fields are 0 for a single arrival.
struct ConnectionStats {
  std::int64_t first = 0;  // ns
  std::int64_t last = 0;   // ns
  std::uint64_t count = 0;
  std::uint32_t lastTimeSpan = 0;
  std::uint32_t minimumSpan = 0;
  std::uint32_t maximumSpan = 0;
  std::uint32_t totalSpan = 0;
  std::uint64_t sqrTotalSpan = 0;

  void Add(std::int64_t timestampNs);
};

using ConnectionMap = std::unordered_map<ConnectionKey, ConnectionStats, ConnectionKeyHash>;

}  // namespace netflow
