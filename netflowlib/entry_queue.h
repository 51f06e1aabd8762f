#pragma once

// The bounded hand-over between the UDP receive task (the one producer) and
// the entry processor (the one consumer). A full queue makes the producer
// wait: reception stops rather than dropping observations.
//
// A single-producer/single-consumer ring: each side owns one position and
// only publishes it, so a put or take is a copy plus one atomic store. A side
// that finds nothing to do sleeps on a condition variable; the other side
// touches the lock only when it sees that flag, so the busy path takes no
// lock and an idle side burns no CPU.
//
// A consumer that runs dry first dozes: a timed sleep that the producer cuts
// short only once a good many entries wait. Under steady traffic it then
// wakes about once a doze for a whole batch, instead of once per datagram
// (a wake-up costs both sides more than handling a datagram's entries).
// When a doze ends with the queue still empty, the consumer sleeps until
// the next put wakes it, so an idle queue costs nothing. An entry thus waits
// at most a doze before it is taken; its timestamp was read when it was made.
//
// The entries live in blocks linked in put order, not in one ring of the
// full capacity: a queue that is taken from as fast as it is filled holds a
// few blocks, however large its capacity, and only a backlog makes it grow.
// Emptied blocks are kept for reuse up to a few, so steady traffic allocates
// nothing; the rest go back to the heap.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "netflowlib/entry.h"

namespace netflow {

inline constexpr std::size_t kEntryQueueCapacity = 100000;
// How long a consumer that ran dry dozes before it sleeps until woken.
inline constexpr std::chrono::microseconds kEntryQueueDoze{1000};
// A dozing consumer is woken once this many entries wait (less in a small
// queue): far below the capacity, so a doze never makes the producer wait.
inline constexpr std::size_t kEntryQueueWakeDepth = 4096;
// Entries per storage block (64 KiB), and emptied blocks kept for reuse.
inline constexpr std::size_t kEntryQueueBlockEntries = 1024;
inline constexpr std::size_t kEntryQueueSpareBlocks = 8;

class EntryQueue {
 public:
  explicit EntryQueue(std::size_t capacity = kEntryQueueCapacity,
                      std::chrono::microseconds doze = kEntryQueueDoze,
                      std::size_t blockEntries = kEntryQueueBlockEntries);
  ~EntryQueue();
  EntryQueue(const EntryQueue&) = delete;
  EntryQueue& operator=(const EntryQueue&) = delete;

  // Appends, waiting while the queue is full. Nothing is dropped.
  // Producer side only.
  void Put(const Entry& e);
  // Appends all entries in order; one datagram's entries cost one hand-over
  // (more only when the queue fills up on the way). Producer side only.
  void PutBatch(std::span<const Entry> entries);
  // Removes the oldest entry, waiting while the queue is empty.
  // Consumer side only.
  Entry Take();
  // Removes up to out.size() of the oldest entries (at least one when
  // out is not empty), waiting while the queue is empty; returns how many.
  // Returns 0 only once the queue is closed and every entry has been taken.
  // Consumer side only.
  std::size_t TakeBatch(std::span<Entry> out);
  // Says that nothing more will be put: the consumer takes what is left and
  // then finds the queue at its end. Called once the producer has stopped
  // (after its last put, from any task that has seen that put complete).
  void Close();

  std::size_t capacity() const { return capacity_; }
  // The time the producer has spent waiting for room, in total.
  std::uint64_t producerWaitNs() const { return producerWaitNs_.load(std::memory_order_relaxed); }
  // A snapshot; exact only when neither side is working.
  std::size_t size() const;

 private:
  // Positions run over [0, 2 * capacity) so that full and empty differ
  // without 64-bit atomics (the 32-bit build has no cheap ones).
  std::size_t distance(std::size_t from, std::size_t to) const {
    return to >= from ? to - from : to + wrap_ - from;
  }
  std::size_t advance(std::size_t pos, std::size_t n) const {
    pos += n;
    return pos >= wrap_ ? pos - wrap_ : pos;
  }
  // A block's entries follow its header in the same allocation. `next` is
  // written by the producer before it publishes the tail that covers the
  // next block's first entry, and read by the consumer only after it has
  // seen that tail.
  // Aligned as an entry, so the entries right after the header are too
  // (the header is one pointer: 4 bytes in the 32-bit build).
  struct alignas(Entry) Block {
    Block* next = nullptr;
    Entry* entries() { return reinterpret_cast<Entry*>(this + 1); }
  };
  static_assert(sizeof(Block) % alignof(Entry) == 0);
  static_assert(alignof(Entry) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  Block* newBlock();
  void freeBlock(Block* b);
  void copyIn(std::span<const Entry> from);
  void copyOut(std::span<Entry> to);
  std::size_t waitForEntries(std::size_t head);
  void wakeConsumer(std::size_t tail);
  void wakeProducer();

  const std::size_t capacity_;
  const std::size_t wrap_;
  const std::chrono::microseconds doze_;
  const std::size_t wakeDepth_;
  const std::size_t blockEntries_;

  // The block the producer writes and its next free slot (producer only).
  Block* writeBlock_ = nullptr;
  std::size_t writeOffset_ = 0;
  // The block the consumer reads and its next unread slot (consumer only).
  Block* readBlock_ = nullptr;
  std::size_t readOffset_ = 0;
  // Emptied blocks waiting for reuse: the consumer gives, the producer takes,
  // once per block, so a lock costs nothing here.
  std::mutex spareMu_;
  std::vector<Block*> spare_;

  // The consumer's position, written by the consumer only.
  alignas(64) std::atomic<std::size_t> head_{0};
  // The producer's position, written by the producer only.
  alignas(64) std::atomic<std::size_t> tail_{0};

  // Sleep flags: a side sets its flag before its last look at the other
  // side's position, and the other side reads the flag after publishing its
  // own (both sequentially consistent), so one of them always sees the other.
  enum ConsumerState : int { kAwake, kDozing, kAsleep };
  alignas(64) std::atomic<int> consumerState_{kAwake};
  std::atomic<bool> producerSleeping_{false};
  std::atomic<bool> closed_{false};
  // Written by the producer only, read by anyone.
  std::atomic<std::uint64_t> producerWaitNs_{0};
  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
};

}  // namespace netflow
