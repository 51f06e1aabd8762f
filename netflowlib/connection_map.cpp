#include "netflowlib/connection_map.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <type_traits>

namespace netflow {

namespace {

constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ULL;

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  return (h ^ v) * kMul;
}

// Final avalanche (from MurmurHash3's fmix64): the table takes its slot from
// one half of the hash and its tag from the other.
std::uint64_t fmix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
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

IPAddr zeroPadded(const IPAddr& a) {
  IPAddr out;
  out.len = a.len <= 16 ? a.len : 16;
  std::memcpy(out.bytes.data(), a.bytes.data(), out.len);
  return out;
}

}  // namespace

std::uint64_t ConnectionKeyHash::ProcessSeed() {
  static const std::uint64_t seed = [] {
    std::uint64_t s = 0;
    try {
      std::random_device rd;
      s = (std::uint64_t{rd()} << 32) ^ rd();
    } catch (...) {
      // No entropy source: the clock at start still cannot be known in advance.
    }
    return fmix(s ^ static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  }();
  return seed;
}

std::size_t ConnectionKeyHash::operator()(const ConnectionKey& k) const noexcept {
  std::uint64_t h = mix(seed, (std::uint64_t{k.protocol} << 32) | (std::uint64_t{k.port1} << 16) | k.port2);
  h = hashAddr(h, k.ip1);
  h = hashAddr(h, k.ip2);
  return static_cast<std::size_t>(fmix(h));
}

namespace detail {

PackedKey4 Key4Traits::Pack(const ConnectionKey& k) {
  PackedKey4 p;
  p.bytes[0] = k.protocol;
  std::memcpy(p.bytes + 1, k.ip1.bytes.data(), 4);
  std::memcpy(p.bytes + 5, &k.port1, 2);
  std::memcpy(p.bytes + 7, k.ip2.bytes.data(), 4);
  std::memcpy(p.bytes + 11, &k.port2, 2);
  return p;
}

ConnectionKey Key4Traits::Unpack(const PackedKey4& p) {
  ConnectionKey k;
  k.protocol = p.bytes[0];
  std::memcpy(k.ip1.bytes.data(), p.bytes + 1, 4);
  k.ip1.len = 4;
  std::memcpy(&k.port1, p.bytes + 5, 2);
  std::memcpy(k.ip2.bytes.data(), p.bytes + 7, 4);
  k.ip2.len = 4;
  std::memcpy(&k.port2, p.bytes + 11, 2);
  return k;
}

std::uint64_t Key4Traits::Hash(const PackedKey4& p, std::uint64_t seed) {
  // Two overlapping 8-byte reads cover the 13 bytes.
  std::uint64_t a, b;
  std::memcpy(&a, p.bytes, 8);
  std::memcpy(&b, p.bytes + 5, 8);
  std::uint64_t h = (a ^ seed) * kMul;
  h ^= h >> 32;
  h = (h ^ b) * 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 29;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 32;
  return h;
}

ConnectionKey WideKeyTraits::Pack(const ConnectionKey& k) {
  ConnectionKey w = k;
  w.ip1 = zeroPadded(k.ip1);
  w.ip2 = zeroPadded(k.ip2);
  return w;
}

std::uint64_t WideKeyTraits::Hash(const ConnectionKey& s, std::uint64_t seed) {
  return ConnectionKeyHash{seed}(s);
}

static_assert(sizeof(Table<Key4Traits, ConnectionStats>::Entry) == 64,
              "an IPv4 connection fills one cache line");

}  // namespace detail

ConnectionMap::ConnectionMap()
    : v4_(ConnectionKeyHash::ProcessSeed()), wide_(ConnectionKeyHash::ProcessSeed()) {}

ConnectionStats& ConnectionMap::operator[](const ConnectionKey& key) {
  if (isPacked(key)) return v4_.findOrInsert(detail::Key4Traits::Pack(key));
  return wide_.findOrInsert(detail::WideKeyTraits::Pack(key));
}

void ConnectionMap::addAll(std::span<const KeyedTimestamp> observations) {
  // A run's slots are asked for together, then each entry a few inserts
  // ahead of its own: by then its slot has arrived.
  constexpr std::size_t kRun = 32;
  constexpr std::size_t kAhead = 4;
  detail::PackedKey4 packed[kRun];
  std::uint64_t hashes[kRun];
  bool narrow[kRun];
  for (std::size_t start = 0; start < observations.size(); start += kRun) {
    const std::size_t n = std::min(kRun, observations.size() - start);
    const KeyedTimestamp* run = observations.data() + start;
    for (std::size_t j = 0; j < n; ++j) {
      narrow[j] = isPacked(run[j].key);
      if (!narrow[j]) continue;
      packed[j] = detail::Key4Traits::Pack(run[j].key);
      hashes[j] = v4_.hashOf(packed[j]);
      v4_.prefetchSlot(hashes[j]);
    }
    for (std::size_t j = 0; j < n && j < kAhead; ++j) {
      if (narrow[j]) v4_.prefetchEntry(hashes[j]);
    }
    for (std::size_t j = 0; j < n; ++j) {
      if (j + kAhead < n && narrow[j + kAhead]) v4_.prefetchEntry(hashes[j + kAhead]);
      ConnectionStats& stats = narrow[j] ? v4_.findOrInsertHashed(packed[j], hashes[j])
                                         : wide_.findOrInsert(detail::WideKeyTraits::Pack(run[j].key));
      stats.Add(run[j].Timestamp);
    }
  }
}

const ConnectionStats* ConnectionMap::find(const ConnectionKey& key) const {
  if (isPacked(key)) return v4_.find(detail::Key4Traits::Pack(key));
  return wide_.find(detail::WideKeyTraits::Pack(key));
}

const ConnectionStats& ConnectionMap::at(const ConnectionKey& key) const {
  const ConnectionStats* s = find(key);
  if (!s) throw std::out_of_range("connection not in the map");
  return *s;
}

void ConnectionMap::reset(std::size_t expected) {
  // Nearly every key is an IPv4 one; the other table keeps room only for as
  // many as it held itself, and grows from nothing when it is needed.
  wide_.reset(std::min(expected, wide_.size()));
  v4_.reset(expected);
}

std::size_t ConnectionMap::MemoryBytes() const {
  return v4_.memoryBytes() + wide_.memoryBytes();
}

ConnectionMap::value_type ConnectionMap::const_iterator::operator*() const {
  const std::size_t n4 = m_->v4_.size();
  if (pos_ < n4) {
    const auto& e = m_->v4_.at(pos_);
    return {detail::Key4Traits::Unpack(e.key), e.value};
  }
  const auto& e = m_->wide_.at(pos_ - n4);
  return {e.key, e.value};
}

}  // namespace netflow
