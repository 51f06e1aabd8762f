#pragma once

// The bounded hand-over between the UDP receive task (the one producer) and
// the entry processor (the one consumer). A full queue makes the producer
// wait: reception stops rather than dropping observations.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

#include "netflowlib/entry.h"

namespace netflow {

inline constexpr std::size_t kEntryQueueCapacity = 100000;

class EntryQueue {
 public:
  explicit EntryQueue(std::size_t capacity = kEntryQueueCapacity);

  // Appends, waiting while the queue is full. Nothing is dropped.
  void Put(const Entry& e);
  // Appends all entries in order; one datagram's entries cost one hand-over.
  void PutBatch(std::span<const Entry> entries);
  // Removes the oldest entry, waiting while the queue is empty.
  Entry Take();
  // Removes up to out.size() of the oldest entries (at least one), waiting
  // while the queue is empty; returns how many.
  std::size_t TakeBatch(std::span<Entry> out);

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  std::vector<Entry> ring_;
  std::size_t head_ = 0;  // next to take
  std::size_t count_ = 0;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
};

}  // namespace netflow
