#pragma once

// What the map and analysis tests share: connection keys from address texts.

#include <cstdint>

#include "base/address.h"
#include "netflowlib/connection_map.h"

namespace netflow::test_support {

inline ConnectionKey Key(std::uint8_t protocol, const char* ip1, std::uint16_t port1, const char* ip2,
                         std::uint16_t port2) {
  ConnectionKey k;
  k.protocol = protocol;
  k.ip1 = *ParseIP(ip1);
  k.port1 = port1;
  k.ip2 = *ParseIP(ip2);
  k.port2 = port2;
  return k;
}

}  // namespace netflow::test_support
