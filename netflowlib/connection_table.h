#pragma once

// The open-addressing table behind the connection map: a slot array of
// 8-byte slots (a 32-bit hash tag and the entry's position) over dense
// entries held in fixed-size blocks. There is no node per entry; a lookup
// reads one probe sequence of slots that share cache lines and then one
// entry; growing moves slots but never entries; and a block can be freed as
// soon as it has been read. Traits give the stored key type, its hash and
// how it is made from a ConnectionKey.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace netflow {

namespace detail {

// A hint that the line holding p is wanted soon; nothing where the compiler
// has no such hint.
inline void PrefetchLine(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

template <typename Traits, typename Value>
class Table {
 public:
  using Stored = typename Traits::Stored;
  struct Entry {
    Value value;
    Stored key;
  };

  explicit Table(std::uint64_t seed) : seed_(seed) {}
  Table(const Table& other);
  Table& operator=(const Table& other);
  Table(Table&& other) noexcept;
  Table& operator=(Table&& other) noexcept;
  ~Table() = default;

  std::size_t size() const { return size_; }
  std::size_t slotCount() const { return slots_.size(); }
  std::size_t blockCount() const { return blocks_.size(); }
  std::size_t memoryBytes() const {
    return slots_.size() * sizeof(Slot) + blocks_.size() * kBlockSize * sizeof(Entry);
  }

  Value& findOrInsert(const Stored& key) { return findOrInsertHashed(key, hashOf(key)); }
  const Value* find(const Stored& key) const;

  // For a caller that hashes a run of keys first and starts loading their
  // slots and entries while it records the ones before: on a table far
  // larger than the cache each lookup would otherwise wait for memory twice.
  // h is hashOf(key); the hints may be stale by the time of the insert (a
  // growth in between), which costs only the hint.
  std::uint64_t hashOf(const Stored& key) const { return Traits::Hash(key, seed_); }
  void prefetchSlot(std::uint64_t h) const {
    if (!slots_.empty()) PrefetchLine(&slots_[static_cast<std::size_t>(h >> 32) & (slots_.size() - 1)]);
  }
  // The entry of the home slot, when its tag is h's: the slot must have been
  // asked for a while before, or this waits for it.
  void prefetchEntry(std::uint64_t h) const {
    if (slots_.empty()) return;
    const Slot s = slots_[static_cast<std::size_t>(h >> 32) & (slots_.size() - 1)];
    if (s.pos != 0 && s.tag == static_cast<std::uint32_t>(h)) PrefetchLine(&at(s.pos - 1));
  }
  Value& findOrInsertHashed(const Stored& key, std::uint64_t h);

  const Entry& at(std::size_t pos) const { return blocks_[pos >> kBlockShift][pos & kBlockMask]; }

  // Empties the table. The room it has stays unless it is far more than
  // `expected` entries need; then it shrinks (to nothing for 0).
  void reset(std::size_t expected);

  // Visits every entry in insertion order and frees each block once it has
  // been visited; the table is empty afterwards, its slot array kept.
  template <typename F>
  void consume(F&& visit);

 private:
  struct Slot {
    std::uint32_t tag;
    std::uint32_t pos;  // entry position + 1; 0 marks a free slot
  };
  struct BlockFree {
    void operator()(Entry* p) const noexcept;
  };
  using Block = std::unique_ptr<Entry[], BlockFree>;

  // About 64 KiB per block: far below what a large map would lose to
  // doubling, and small enough that a small map costs little.
  static constexpr std::size_t kBlockShift = sizeof(Entry) <= 64 ? 10 : 9;
  static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockShift;
  static constexpr std::size_t kBlockMask = kBlockSize - 1;

  static Block newBlock();
  static std::size_t slotsFor(std::size_t entries);
  Entry& entryAt(std::size_t pos) { return blocks_[pos >> kBlockShift][pos & kBlockMask]; }
  void rehash(std::size_t slotCount);
  void place(std::uint64_t h, std::uint32_t pos);

  std::uint64_t seed_;
  std::vector<Slot> slots_;  // a power of two in size, or empty
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
};

template <typename Traits, typename Value>
template <typename F>
void Table<Traits, Value>::consume(F&& visit) {
  // Stale positions must not survive into the next interval, nor blocks
  // when the visitor gives up half-way.
  std::fill(slots_.begin(), slots_.end(), Slot{0, 0});
  const std::size_t n = size_;
  size_ = 0;
  struct Release {
    std::vector<Block>& blocks;
    ~Release() { std::vector<Block>().swap(blocks); }
  } release{blocks_};
  std::size_t pos = 0;
  for (Block& block : blocks_) {
    const std::size_t end = std::min(n, pos + kBlockSize);
    for (std::size_t i = 0; pos < end; ++i, ++pos) visit(static_cast<const Entry&>(block[i]));
    block.reset();
  }
}

inline constexpr std::align_val_t kBlockAlign{64};

template <typename Traits, typename Value>
void Table<Traits, Value>::BlockFree::operator()(Entry* p) const noexcept {
  ::operator delete(static_cast<void*>(p), kBlockAlign);
}

template <typename Traits, typename Value>
typename Table<Traits, Value>::Block Table<Traits, Value>::newBlock() {
  static_assert(std::is_trivially_destructible_v<Entry> && std::is_trivially_copyable_v<Entry>);
  // Entries are made one by one as they are inserted; an untouched part of a
  // block costs no resident memory.
  return Block(static_cast<Entry*>(::operator new(sizeof(Entry) * kBlockSize, kBlockAlign)));
}

template <typename Traits, typename Value>
std::size_t Table<Traits, Value>::slotsFor(std::size_t entries) {
  // At most three quarters full: linear probing's runs stay short, and a
  // miss reads about one cache line of slots.
  std::size_t n = 16;
  while (n / 4 * 3 < entries) n *= 2;
  return n;
}

template <typename Traits, typename Value>
Table<Traits, Value>::Table(const Table& other)
    : seed_(other.seed_), slots_(other.slots_), size_(other.size_) {
  for (std::size_t b = 0; b * kBlockSize < size_; ++b) {
    blocks_.push_back(newBlock());
    const std::size_t n = std::min(kBlockSize, size_ - b * kBlockSize);
    std::memcpy(static_cast<void*>(blocks_.back().get()), other.blocks_[b].get(), n * sizeof(Entry));
  }
}

template <typename Traits, typename Value>
Table<Traits, Value>& Table<Traits, Value>::operator=(const Table& other) {
  if (this != &other) *this = Table(other);
  return *this;
}

template <typename Traits, typename Value>
Table<Traits, Value>::Table(Table&& other) noexcept
    : seed_(other.seed_),
      slots_(std::move(other.slots_)),
      blocks_(std::move(other.blocks_)),
      size_(std::exchange(other.size_, 0)) {
  other.slots_.clear();
  other.blocks_.clear();
}

template <typename Traits, typename Value>
Table<Traits, Value>& Table<Traits, Value>::operator=(Table&& other) noexcept {
  if (this != &other) {
    seed_ = other.seed_;
    slots_ = std::move(other.slots_);
    blocks_ = std::move(other.blocks_);
    size_ = std::exchange(other.size_, 0);
    other.slots_.clear();
    other.blocks_.clear();
  }
  return *this;
}

template <typename Traits, typename Value>
void Table<Traits, Value>::place(std::uint64_t h, std::uint32_t pos) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = static_cast<std::size_t>(h >> 32) & mask;
  while (slots_[i].pos != 0) i = (i + 1) & mask;
  slots_[i] = Slot{static_cast<std::uint32_t>(h), pos};
}

template <typename Traits, typename Value>
void Table<Traits, Value>::rehash(std::size_t slotCount) {
  std::vector<Slot>(slotCount, Slot{0, 0}).swap(slots_);
  for (std::size_t pos = 0; pos < size_; ++pos) {
    place(Traits::Hash(entryAt(pos).key, seed_), static_cast<std::uint32_t>(pos + 1));
  }
}

template <typename Traits, typename Value>
Value& Table<Traits, Value>::findOrInsertHashed(const Stored& key, std::uint64_t h) {
  if (size_ + 1 > slots_.size() / 4 * 3) {
    // Positions are 32-bit with 0 kept for a free slot.
    if (size_ >= std::numeric_limits<std::uint32_t>::max() - 1)
      throw std::length_error("connection map full");
    rehash(slotsFor(size_ + 1));
  }
  const auto tag = static_cast<std::uint32_t>(h);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = static_cast<std::size_t>(h >> 32) & mask;
  for (;;) {
    const Slot s = slots_[i];
    if (s.pos == 0) break;
    if (s.tag == tag) {
      Entry& e = entryAt(s.pos - 1);
      if (e.key == key) return e.value;
    }
    i = (i + 1) & mask;
  }
  const std::size_t pos = size_;
  if ((pos >> kBlockShift) == blocks_.size()) blocks_.push_back(newBlock());
  Entry* e = ::new (static_cast<void*>(&blocks_[pos >> kBlockShift][pos & kBlockMask])) Entry{Value{}, key};
  slots_[i] = Slot{tag, static_cast<std::uint32_t>(pos + 1)};
  ++size_;
  return e->value;
}

template <typename Traits, typename Value>
const Value* Table<Traits, Value>::find(const Stored& key) const {
  if (size_ == 0) return nullptr;
  const std::uint64_t h = Traits::Hash(key, seed_);
  const auto tag = static_cast<std::uint32_t>(h);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(h >> 32) & mask;; i = (i + 1) & mask) {
    const Slot s = slots_[i];
    if (s.pos == 0) return nullptr;
    if (s.tag == tag) {
      const Entry& e = at(s.pos - 1);
      if (e.key == key) return &e.value;
    }
  }
}

template <typename Traits, typename Value>
void Table<Traits, Value>::reset(std::size_t expected) {
  size_ = 0;
  if (expected == 0) {
    std::vector<Slot>().swap(slots_);
    std::vector<Block>().swap(blocks_);
    return;
  }
  // Room is kept or given back, never taken in advance: a table that grows
  // during the interval costs only while it has entries to show for it.
  const std::size_t need = slotsFor(expected);
  if (slots_.size() / 4 > need) {
    std::vector<Slot>(need, Slot{0, 0}).swap(slots_);
  } else {
    std::fill(slots_.begin(), slots_.end(), Slot{0, 0});
  }
  const std::size_t keepBlocks = (expected + kBlockSize - 1) / kBlockSize;
  if (blocks_.size() > keepBlocks) blocks_.resize(keepBlocks);
}

}  // namespace detail

}  // namespace netflow
