#include "netflowlib/entry_queue.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace netflow {

namespace {
std::size_t checkedCapacity(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("entry queue capacity must be positive");
  return capacity;
}
std::size_t checkedBlockEntries(std::size_t n) {
  if (n == 0) throw std::invalid_argument("entry queue block size must be positive");
  return n;
}
}  // namespace

EntryQueue::EntryQueue(std::size_t capacity, std::chrono::microseconds doze, std::size_t blockEntries)
    : capacity_(checkedCapacity(capacity)),
      wrap_(2 * capacity_),
      doze_(doze),
      wakeDepth_(std::max<std::size_t>(1, std::min(kEntryQueueWakeDepth, capacity_ / 4))),
      blockEntries_(checkedBlockEntries(blockEntries)) {
  spare_.reserve(kEntryQueueSpareBlocks);
  writeBlock_ = readBlock_ = newBlock();
}

EntryQueue::~EntryQueue() {
  // Every block from the consumer's to the producer's is linked.
  for (Block* b = readBlock_; b != nullptr;) {
    Block* next = b->next;
    ::operator delete(b);
    b = next;
  }
  for (Block* b : spare_) ::operator delete(b);
}

// Entry is trivially copyable: a block's slots are raw memory that copies
// fill, so a block costs nothing until it is written.
static_assert(std::is_trivially_copyable_v<Entry>);

EntryQueue::Block* EntryQueue::newBlock() {
  Block* b = nullptr;
  {
    std::lock_guard lock(spareMu_);
    if (!spare_.empty()) {
      b = spare_.back();
      spare_.pop_back();
    }
  }
  if (b == nullptr) b = new (::operator new(sizeof(Block) + blockEntries_ * sizeof(Entry))) Block;
  b->next = nullptr;
  return b;
}

void EntryQueue::freeBlock(Block* b) {
  {
    std::lock_guard lock(spareMu_);
    if (spare_.size() < kEntryQueueSpareBlocks) {
      spare_.push_back(b);
      return;
    }
  }
  ::operator delete(b);
}

void EntryQueue::copyIn(std::span<const Entry> from) {
  while (!from.empty()) {
    if (writeOffset_ == blockEntries_) {
      Block* b = newBlock();
      writeBlock_->next = b;
      writeBlock_ = b;
      writeOffset_ = 0;
    }
    std::size_t n = std::min(from.size(), blockEntries_ - writeOffset_);
    std::copy_n(from.begin(), n, writeBlock_->entries() + writeOffset_);
    writeOffset_ += n;
    from = from.subspan(n);
  }
}

void EntryQueue::copyOut(std::span<Entry> to) {
  while (!to.empty()) {
    if (readOffset_ == blockEntries_) {
      // More entries are published than this block holds, so the producer
      // has linked the next block and will not touch this one again.
      Block* done = readBlock_;
      readBlock_ = done->next;
      readOffset_ = 0;
      freeBlock(done);
    }
    std::size_t n = std::min(to.size(), blockEntries_ - readOffset_);
    std::copy_n(readBlock_->entries() + readOffset_, n, to.begin());
    readOffset_ += n;
    to = to.subspan(n);
  }
}

// Taking the lock before notifying orders the wake after the sleeper's last
// look at the positions: it is either still before that look (and will see
// the new position) or already waiting.
//
// The producer marks the consumer awake itself before it wakes it, so the
// puts that follow before the consumer runs do not wake it again.
void EntryQueue::wakeConsumer(std::size_t tail) {
  int state = consumerState_.load();
  do {
    if (state == kAwake) return;
    if (state == kDozing && distance(head_.load(std::memory_order_relaxed), tail) < wakeDepth_) return;
  } while (!consumerState_.compare_exchange_weak(state, kAwake));
  { std::lock_guard lock(mu_); }
  notEmpty_.notify_one();
}

void EntryQueue::wakeProducer() {
  if (producerSleeping_.load()) {
    { std::lock_guard lock(mu_); }
    notFull_.notify_one();
  }
}

void EntryQueue::Put(const Entry& e) {
  PutBatch(std::span<const Entry>(&e, 1));
}

void EntryQueue::PutBatch(std::span<const Entry> entries) {
  std::size_t tail = tail_.load(std::memory_order_relaxed);
  while (!entries.empty()) {
    std::size_t room = capacity_ - distance(head_.load(std::memory_order_acquire), tail);
    if (room == 0) {
      // Only the slow path reads the clock: while the producer waits here
      // the datagrams pile up in the socket's buffer.
      const auto start = std::chrono::steady_clock::now();
      {
        std::unique_lock lock(mu_);
        producerSleeping_.store(true);
        notFull_.wait(lock, [&] { return distance(head_.load(), tail) < capacity_; });
        producerSleeping_.store(false);
      }
      const auto waited = std::chrono::steady_clock::now() - start;
      producerWaitNs_.store(producerWaitNs_.load(std::memory_order_relaxed) +
                                static_cast<std::uint64_t>(
                                    std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count()),
                            std::memory_order_relaxed);
      continue;
    }
    std::size_t n = std::min(room, entries.size());
    copyIn(entries.first(n));
    tail = advance(tail, n);
    tail_.store(tail);
    wakeConsumer(tail);
    entries = entries.subspan(n);
  }
}

Entry EntryQueue::Take() {
  Entry e;
  TakeBatch(std::span<Entry>(&e, 1));
  return e;
}

std::size_t EntryQueue::TakeBatch(std::span<Entry> out) {
  if (out.empty()) return 0;
  std::size_t head = head_.load(std::memory_order_relaxed);
  std::size_t avail = distance(head, tail_.load(std::memory_order_acquire));
  if (avail == 0) avail = waitForEntries(head);
  if (avail == 0) return 0;  // closed and empty
  std::size_t n = std::min(avail, out.size());
  copyOut(out.first(n));
  head_.store(advance(head, n));
  wakeProducer();
  return n;
}

void EntryQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_.store(true);
  }
  notEmpty_.notify_all();
}

std::size_t EntryQueue::waitForEntries(std::size_t head) {
  std::size_t avail = 0;
  // The tail is read again after the closed flag: the last puts came before
  // the close, so once it is seen they are too.
  auto arrived = [&] {
    if ((avail = distance(head, tail_.load())) > 0) return true;
    if (!closed_.load()) return false;
    avail = distance(head, tail_.load());
    return true;
  };
  std::unique_lock lock(mu_);
  // The switch from dozing to asleep is made under the lock and followed by
  // a look at the tail, so a put that saw "dozing" and did not wake is seen.
  consumerState_.store(kDozing);
  if (doze_.count() <= 0 || !notEmpty_.wait_for(lock, doze_, arrived)) {
    consumerState_.store(kAsleep);
    notEmpty_.wait(lock, arrived);
  }
  consumerState_.store(kAwake);
  return avail;
}

std::size_t EntryQueue::size() const {
  // The head first: the tail read after it is never behind it.
  std::size_t head = head_.load();
  return std::min(distance(head, tail_.load()), capacity_);
}

}  // namespace netflow
