/*
 * Packs the statistics of an endpoint pair into the fixed wire record. ToBinary relies on
 * AppendBinary, which parses both address texts before it grows the buffer and then has
 * WriteRecord fill the new bytes.
 */
#include "netflowlib/stats_compressor.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "netflowlib/address.h"

namespace netflow {

namespace {

template <typename T>
std::uint8_t* putLE(std::uint8_t* out, T value) {
  using U = std::make_unsigned_t<T>;
  // Unsigned, so that the shifts bring in zeros for negative values too. Port 443 (0x01BB) goes
  // out as BB 01.
  auto u = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    *out++ = static_cast<std::uint8_t>(u & 0xFF);
    if constexpr (sizeof(U) > 1) u = static_cast<U>(u >> 8);
  }
  return out;
}

}  // namespace

void WriteRecord(std::uint8_t* out, const std::array<std::uint8_t, 16>& ip1,
                 const std::array<std::uint8_t, 16>& ip2, const ServiceIpPort& sip) {
  // The order and widths are the format: 36 bytes of endpoints, 16 of times, 20 for five 32-bit
  // spans, then 8, 1 and 4 make 85.
  out = std::copy(ip1.begin(), ip1.end(), out);
  out = putLE(out, sip.Port1);
  out = std::copy(ip2.begin(), ip2.end(), out);
  out = putLE(out, sip.Port2);
  out = putLE(out, sip.FirstStat.Unix());
  out = putLE(out, sip.LastStat.Unix());
  out = putLE(out, sip.LastTimeSpan);
  out = putLE(out, sip.MinimumSpan);
  out = putLE(out, sip.MaximumSpan);
  out = putLE(out, sip.CountSpan);
  out = putLE(out, sip.TotalSpan);
  out = putLE(out, sip.SqrTotalSpan);
  out = putLE(out, sip.Protocol);
  putLE(out, sip.Interval);
}

bool ServiceIpPort::AppendBinary(std::vector<std::uint8_t>& out) const {
  const auto ip1 = ParseIP(Ip1);
  const auto ip2 = ParseIP(Ip2);
  if (!ip1 || !ip2) return false;
  const std::size_t at = out.size();
  out.resize(at + kRecordSize);
  WriteRecord(out.data() + at, To16(ip1->span()), To16(ip2->span()), *this);
  return true;
}

std::vector<std::uint8_t> ServiceIpPort::ToBinary() const {
  std::vector<std::uint8_t> out;
  AppendBinary(out);
  return out;
}

}  // namespace netflow
