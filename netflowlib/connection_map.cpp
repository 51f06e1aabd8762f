#include "netflowlib/connection_map.h"

#include <fmt/format.h>

#include <cstring>

namespace netflow {

namespace {

constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ULL;

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  return (h ^ v) * kMul;
}

// Only the address's own bytes count: equality ignores the rest of the array.
std::uint64_t hashAddr(std::uint64_t h, const IPAddr& a) {
  std::uint8_t b[16] = {};
  std::memcpy(b, a.bytes.data(), a.len <= 16 ? a.len : 16);
  std::uint64_t lo, hi;
  std::memcpy(&lo, b, 8);
  std::memcpy(&hi, b + 8, 8);
  return mix(mix(mix(h, a.len), lo), hi);
}

}  // namespace

std::size_t ConnectionKeyHash::operator()(const ConnectionKey& k) const noexcept {
  std::uint64_t h = mix(0, (std::uint64_t{k.protocol} << 32) | (std::uint64_t{k.port1} << 16) | k.port2);
  h = hashAddr(h, k.ip1);
  h = hashAddr(h, k.ip2);
  // Final avalanche (from MurmurHash3's fmix64): the table uses the low bits.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

void AppendKeyText(std::string& out, const ConnectionKey& k) {
  auto appendNum = [&out](unsigned v) {
    fmt::format_int n(v);
    out.append(n.data(), n.size());
  };
  appendNum(k.protocol);
  out.push_back('!');
  AppendAddressText(out, k.ip1.span());
  out.push_back('!');
  appendNum(k.port1);
  out.push_back('!');
  AppendAddressText(out, k.ip2.span());
  out.push_back('!');
  appendNum(k.port2);
}

std::string KeyText(const ConnectionKey& k) {
  std::string s;
  s.reserve(64);
  AppendKeyText(s, k);
  return s;
}

}  // namespace netflow
