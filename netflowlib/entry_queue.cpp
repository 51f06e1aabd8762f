#include "netflowlib/entry_queue.h"

#include <algorithm>

namespace netflow {

EntryQueue::EntryQueue(std::size_t capacity) : capacity_(capacity), ring_(capacity) {}

void EntryQueue::Put(const Entry& e) { PutBatch(std::span<const Entry>(&e, 1)); }

void EntryQueue::PutBatch(std::span<const Entry> entries) {
  while (!entries.empty()) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return count_ < capacity_; });
    std::size_t n = std::min(entries.size(), capacity_ - count_);
    for (std::size_t i = 0; i < n; ++i) {
      ring_[(head_ + count_ + i) % capacity_] = entries[i];
    }
    count_ += n;
    entries = entries.subspan(n);
    lock.unlock();
    notEmpty_.notify_one();
  }
}

Entry EntryQueue::Take() {
  Entry e;
  TakeBatch(std::span<Entry>(&e, 1));
  return e;
}

std::size_t EntryQueue::TakeBatch(std::span<Entry> out) {
  std::unique_lock lock(mu_);
  notEmpty_.wait(lock, [&] { return count_ > 0; });
  std::size_t n = std::min(out.size(), count_);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = ring_[head_];
    head_ = (head_ + 1) % capacity_;
  }
  count_ -= n;
  lock.unlock();
  notFull_.notify_one();
  return n;
}

std::size_t EntryQueue::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace netflow
