#pragma once

// What the map, analysis and compression tests share: connection keys from
// address texts, and zlib's gzip stream of data made in one call, the
// reference that piecewise compression must match byte for byte.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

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

// Level 1, no name, no time, system byte "unknown": the upload's settings.
inline std::vector<std::uint8_t> OneCallGzip(const std::vector<std::uint8_t>& data) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  EXPECT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header header;
  std::memset(&header, 0, sizeof header);
  header.os = 255;
  EXPECT_EQ(deflateSetHeader(&zs, &header), Z_OK);
  std::vector<std::uint8_t> out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace netflow::test_support
