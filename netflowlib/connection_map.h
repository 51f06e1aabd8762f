#pragma once

// The connection cache's map: one fixed-size binary key per connection
// (protocol and both endpoints, ordered as the key rule says) and running
// timing statistics in place of the list of arrival times, kept inline in an
// open-addressing table (connection_table.h). Keys of two 4-byte addresses,
// by far the common case, are packed into 13 bytes so that such an entry
// fills one 64-byte cache line; all other keys live in a second table of
// full keys.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/address.h"
#include "netflowlib/connection_key.h"
#include "netflowlib/connection_stats.h"
#include "netflowlib/connection_table.h"

namespace netflow {

// Seeded once per process: the keys come from traffic that anyone can send,
// and a table whose collisions can be computed in advance can be made to
// probe for ever.
struct ConnectionKeyHash {
  std::uint64_t seed = ProcessSeed();
  std::size_t operator()(const ConnectionKey& k) const noexcept;
  static std::uint64_t ProcessSeed();
};

namespace detail {

// Both addresses 4 bytes: protocol, first address, first port, second
// address, second port, ports in host order. No padding, so that with its
// statistics an entry is one 64-byte line.
struct PackedKey4 {
  std::uint8_t bytes[13];
  friend bool operator==(const PackedKey4&, const PackedKey4&) = default;
};

struct Key4Traits {
  using Stored = PackedKey4;
  static Stored Pack(const ConnectionKey& k);
  static ConnectionKey Unpack(const Stored& s);
  static std::uint64_t Hash(const Stored& s, std::uint64_t seed);
};

// Every other key, with the bytes past each address's length zeroed.
struct WideKeyTraits {
  using Stored = ConnectionKey;
  static Stored Pack(const ConnectionKey& k);
  static ConnectionKey Unpack(const Stored& s) { return s; }
  static std::uint64_t Hash(const Stored& s, std::uint64_t seed);
};

}  // namespace detail

// An accepted observation as the map records it.
struct KeyedTimestamp {
  ConnectionKey key;
  std::int64_t Timestamp = 0;
};

class ConnectionMap {
  using V4Table = detail::Table<detail::Key4Traits, ConnectionStats>;
  using WideTable = detail::Table<detail::WideKeyTraits, ConnectionStats>;

 public:
  using value_type = std::pair<ConnectionKey, const ConnectionStats&>;

  class const_iterator {
   public:
    using value_type = ConnectionMap::value_type;
    using reference = value_type;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;
    struct Arrow {
      value_type v;
      const value_type* operator->() const { return &v; }
    };

    const_iterator() = default;
    value_type operator*() const;
    Arrow operator->() const { return Arrow{**this}; }
    const_iterator& operator++() {
      ++pos_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++pos_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.pos_ == b.pos_; }

   private:
    friend class ConnectionMap;
    const_iterator(const ConnectionMap* m, std::size_t pos) : m_(m), pos_(pos) {}
    const ConnectionMap* m_ = nullptr;
    std::size_t pos_ = 0;  // IPv4 entries first, then the others
  };
  using iterator = const_iterator;

  ConnectionMap();

  // The statistics recorded under key, made empty when there are none yet.
  ConnectionStats& operator[](const ConnectionKey& key);
  // Adds each observation's timestamp to its key's statistics, in order:
  // the same as operator[](key).Add(timestamp) for each, but the keys of a
  // run are hashed first and their slots loaded ahead of the inserts.
  void addAll(std::span<const KeyedTimestamp> observations);
  const ConnectionStats* find(const ConnectionKey& key) const;
  std::size_t count(const ConnectionKey& key) const { return find(key) ? 1 : 0; }
  // Throws std::out_of_range when key is absent.
  const ConnectionStats& at(const ConnectionKey& key) const;

  std::size_t size() const { return v4_.size() + wide_.size(); }
  bool empty() const { return size() == 0; }

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // Empties the map for a new interval. The room it has stays unless it is
  // far more than `expected` connections need; then it is given back (all
  // of it when none are expected).
  void reset(std::size_t expected);

  // Visits every connection (key, stats) and frees the storage behind it as
  // it goes; the map is empty afterwards. For the analysis of a retired map,
  // which need not hold a map and its encoded records at once.
  template <typename F>
  void consume(F&& visit) {
    // Both tables end empty, also when the visitor gives up in the first.
    struct EmptyWide {
      WideTable& t;
      ~EmptyWide() {
        if (t.size() != 0) t.reset(0);
      }
    } emptyWide{wide_};
    v4_.consume([&](const V4Table::Entry& e) { visit(detail::Key4Traits::Unpack(e.key), e.value); });
    wide_.consume([&](const WideTable::Entry& e) { visit(e.key, e.value); });
  }

  // Bytes held by the slot arrays and entry blocks (not their allocator's
  // overhead).
  std::size_t MemoryBytes() const;

 private:
  static bool isPacked(const ConnectionKey& key) { return key.ip1.len == 4 && key.ip2.len == 4; }

  V4Table v4_;
  WideTable wide_;
};

}  // namespace netflow
