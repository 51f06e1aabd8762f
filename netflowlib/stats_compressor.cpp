#include "netflowlib/stats_compressor.h"

#include <array>

#include "netflowlib/address.h"

namespace netflow {

namespace {

template <typename T>
void appendLE(std::vector<std::uint8_t>& out, T value) {
  using U = std::make_unsigned_t<T>;
  auto u = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    if constexpr (sizeof(U) > 1) u = static_cast<U>(u >> 8);
  }
}

}  // namespace

bool ServiceIpPort::AppendBinary(std::vector<std::uint8_t>& out) const {
  const auto ip1 = ParseIP(Ip1);
  const auto ip2 = ParseIP(Ip2);
  if (!ip1 || !ip2) return false;
  const std::array<std::uint8_t, 16> a1 = To16(ip1->span());
  const std::array<std::uint8_t, 16> a2 = To16(ip2->span());
  out.reserve(out.size() + kRecordSize);
  out.insert(out.end(), a1.begin(), a1.end());
  appendLE(out, Port1);
  out.insert(out.end(), a2.begin(), a2.end());
  appendLE(out, Port2);
  appendLE(out, FirstStat.Unix());
  appendLE(out, LastStat.Unix());
  appendLE(out, LastTimeSpan);
  appendLE(out, MinimumSpan);
  appendLE(out, MaximumSpan);
  appendLE(out, CountSpan);
  appendLE(out, TotalSpan);
  appendLE(out, SqrTotalSpan);
  appendLE(out, Protocol);
  appendLE(out, Interval);
  return true;
}

std::vector<std::uint8_t> ServiceIpPort::ToBinary() const {
  std::vector<std::uint8_t> out;
  AppendBinary(out);
  return out;
}

}  // namespace netflow
