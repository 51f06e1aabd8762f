#pragma once

// The UDP intake: the listening socket, the forward socket, the receive
// loop, and the table of exporters whose decoders turn each datagram into
// entries for the entry queue.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "collector/extract.h"
#include "collector/intake_stats.h"
#include "netflowlib/entry_queue.h"
#include "netflowlib/settings.h"
#include "netflowlib/utilities.h"
#include "platform/udp.h"
#include "talvexlogger/TalvexLogger.h"

namespace collector {

// The intake's fault guard: a fault escaping a task body is logged through
// the logger's HandlePanic and the body returns normally. The same guard as
// netflowlib's tasks use.
using netflow::PanicHandler;

// Bytes of receive buffer the listening socket asks the system for; datagrams
// wait there while the receive task is busy with earlier ones.
inline constexpr int readSize = 131072;
// The datagram buffer: a longer datagram is cut to this size.
inline constexpr std::size_t kDatagramBufferSize = 8192;
// Datagrams taken by one receive where the system can (Linux): when the
// receive task falls behind, one call then catches up on what queued
// meanwhile. The socket's buffer holds about this many typical datagrams.
inline constexpr std::size_t kReceiveBatch = 32;
// After a receive that found fewer than kReceiveGather datagrams waiting, the
// receive task pauses before the next one, for as long as about that many
// take to arrive at the rate just seen and at most kReceivePause: at a few
// thousand datagrams a second each would otherwise wake it on its own, and a
// wake-up costs more than handling a datagram's records. The socket's buffer
// holds many more datagrams than a pause gathers; a receive that finds many
// waiting is followed by the next at once. Not where a receive takes one
// datagram (Windows): there is nothing to gather.
inline constexpr std::size_t kReceiveGather = 8;
inline constexpr std::chrono::microseconds kReceivePause{1000};
// Spoofed senders must not make the table grow without bound; real
// deployments have far fewer exporters.
inline constexpr std::size_t kMaxExporters = 65536;
// The decoder state of all exporters together (their entries, tables and
// templates) is held within this many bytes: room for the templates of
// dozens of exporters filled to their caps, and of thousands of real ones.
inline constexpr std::size_t kDecoderStateBudget = std::size_t{64} << 20;

// The decoders of one run, one per exporter (sender address and port: the
// same address from another port is another exporter with its own
// templates). A sender gets a state only once one of its datagrams decodes
// as NetFlow or IPFIX. When the table is full, or learning a template would
// exceed the budget, exporters without templates are forgotten first, the
// one idle for the longest time first; then the templates of the exporter
// with templates idle for the longest time. The exporter whose datagram is
// being decoded is never the one forgotten.
class ExporterTable final : private flowdecode::StateBudget {
 public:
  explicit ExporterTable(std::size_t capacity = kMaxExporters, std::size_t budget = kDecoderStateBudget);
  ExporterTable(const ExporterTable&) = delete;
  ExporterTable& operator=(const ExporterTable&) = delete;

  // Runs decode(ExporterState&) -> bool (whether the datagram was NetFlow or
  // IPFIX) with the sender's state. A sender not yet known is decoded in a
  // state of its own that it keeps only when decode returns true. Returns
  // true once: the first time the full table forgot an exporter.
  template <typename Decode>
  bool decodeWith(const platform::UdpEndpoint& sender, Decode&& decode) {
    const Key key = KeyOf(sender);
    if (auto it = index_.find(key); it != index_.end()) {
      touch(it->second);
      ExporterState& state = *it->second->state;
      decode(state);
      decoded(state);
      settle(it->second);
      return false;
    }
    ExporterState& state = newcomer();
    const bool flow = decode(state);
    decoded(state);
    if (flow) return adopt(key);
    // Nothing of it is kept: the next new sender starts afresh.
    TemplatesOf(state).clear();
    spare_.reset();
    return false;
  }

  // The known sender's state, or nullptr. Does not count as use.
  ExporterState* peek(const platform::UdpEndpoint& sender) const;
  // Every known exporter's state, in no particular order.
  template <typename F>
  void forEach(F&& f) {
    for (Slots* list : {&bare_, &templated_}) {
      for (Slot& slot : *list) f(*slot.state);
    }
  }

  // Gives the sender the state an earlier run kept: fill(ExporterState&,
  // StateBudget&) stores its templates and charges what else it keeps to
  // that budget. Nothing is forgotten to make room for kept state: what the
  // budget cannot hold is left out, and the sender is kept only if it then
  // holds templates, behind every exporter used or restored before it.
  // False when the table or the budget has no room for another exporter.
  template <typename Fill>
  bool restore(const platform::UdpEndpoint& sender, Fill&& fill) {
    const Key key = KeyOf(sender);
    if (auto it = index_.find(key); it != index_.end()) {
      load(*it->second->state, fill);
      return true;
    }
    if (index_.size() >= capacity_ || used_ + ExporterBytes() > budget_) return false;
    used_ += ExporterBytes();
    ExporterStatePtr state = NewExporterState(this, &scratch_);
    load(*state, fill);
    if (TemplatesOf(*state).size() == 0) {
      state.reset();
      used_ -= ExporterBytes();
      return true;
    }
    templated_.push_back(Slot{key, std::move(state), true});
    index_.emplace(key, std::prev(templated_.end()));
    return true;
  }

  // Visits (sender, state) of every exporter holding templates, the most
  // recently used first.
  template <typename Visit>
  void forEachTemplated(Visit&& visit) {
    for (Slot& slot : templated_) {
      const platform::UdpEndpoint sender{slot.key.addr, slot.key.len, slot.key.port, slot.key.zone};
      visit(sender, *slot.state);
    }
  }

  std::size_t size() const { return index_.size(); }
  std::size_t capacity() const { return capacity_; }
  std::size_t budget() const { return budget_; }
  // Bytes charged now against the budget: the table, the decoders' shared
  // working memory, room for the state of a new sender's first datagram,
  // and every exporter's state and templates.
  std::size_t used() const { return used_; }
  // How many exporters had their templates forgotten since the last call.
  std::size_t takeForgotten() { return std::exchange(forgotten_, 0); }
  std::size_t pendingForgotten() const { return forgotten_; }
  // What one exporter without templates is charged.
  static std::size_t ExporterBytes();
  // What the state of a sender not yet known is charged while its first
  // datagram is decoded; held in reserve from the start.
  static std::size_t NewcomerBytes();

 private:
  struct Key {
    std::array<std::uint8_t, 16> addr;
    std::uint32_t zone;
    std::uint16_t port;
    std::uint8_t len;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Slot {
    Key key;
    ExporterStatePtr state;
    bool templated = false;  // in templated_ rather than bare_
  };
  using Slots = std::list<Slot>;

  static Key KeyOf(const platform::UdpEndpoint& sender);
  void touch(Slots::iterator slot);
  void settle(Slots::iterator slot);
  ExporterState& newcomer();
  // After each datagram: the working memory lets go of what it referred
  // to, and any growth of it is charged.
  void decoded(ExporterState& state);
  bool adopt(const Key& key);
  // Frees room until bytes more fit; keep's exporter is never touched.
  bool makeRoom(const flowdecode::TemplateCache* keep, std::size_t bytes);
  bool dropIdleBare(const flowdecode::TemplateCache* keep);
  bool forgetIdleTemplates(const flowdecode::TemplateCache* keep);
  void erase(Slots& from, Slots::iterator slot);

  template <typename Fill>
  void load(ExporterState& state, Fill& fill) {
    loading_ = true;
    fill(state, static_cast<flowdecode::StateBudget&>(*this));
    loading_ = false;
  }

  bool reserve(const flowdecode::TemplateCache& cache, std::size_t bytes) override;
  void release(std::size_t bytes) override;

  std::size_t capacity_;
  std::size_t budget_;
  std::size_t used_ = 0;
  std::size_t forgotten_ = 0;
  bool evicted_ = false;
  bool loading_ = false;  // restoring kept state: nothing is forgotten to make room
  // The decoders take turns on the receive task: one working memory, made
  // for the largest datagram the receive buffer holds.
  flowdecode::DecodeScratch scratch_{kDatagramBufferSize};
  std::size_t scratchCharged_ = 0;
  // Most recently used first; an exporter is in the second list while it
  // holds templates.
  Slots bare_;
  Slots templated_;
  std::unordered_map<Key, Slots::iterator, KeyHash> index_;
  // Where a new sender's first datagram is decoded; it lives for that
  // datagram only, and its bytes are charged all the time (NewcomerBytes),
  // so that decoding it never has to make room.
  ExporterStatePtr spare_;
};

// Nanoseconds of the steady clock.
std::int64_t SteadyClockNs();
// "64 MiB", or the number of bytes when it is no whole number of MiB.
std::string BytesText(std::size_t bytes);

// The clocks the intake reads: the wall clock once per record, and the
// steady clock that spaces the reports of forgotten templates, stamps each
// receive and each sequence gap as it opens.
struct IntakeClocks {
  std::int64_t (*wall)() = &WallClockNs;
  std::int64_t (*steady)() = &SteadyClockNs;
};

class NetflowContext {
 public:
  // templateFile: where the run keeps its templates for the next one
  // (empty: nowhere).
  NetflowContext(talvex::TalvexLogger& logger, const netflow::Settings& settings,
                 netflow::EntryQueue& entries, IntakeClocks clocks = {}, std::string templateFile = {});

  talvex::TalvexLogger& logger;
  const netflow::Settings& settings;
  // The listening socket of the current run; cleared by stopServer while the
  // receive task may be reading it, so both go through the atomic. The
  // receive task holds its own reference while it receives, which keeps the
  // object alive until it lets go.
  std::atomic<std::shared_ptr<platform::UdpSocket>> server;
  std::atomic<std::shared_ptr<platform::UdpSocket>> forwardTo;
  // True while forwarding is active in the current run.
  std::atomic<bool> passEnabled{false};

  // The receive task's body: stops any earlier run, binds ListenOn and
  // receives until stopServer. Returns when the run ends. A run that
  // receives starts with the templates of the template file, if it is
  // recent, and writes its own there at its end.
  void startServer();
  // Closes the sockets; a receive waiting on another task wakes and the
  // run ends. Callable from any task.
  void stopServer();
  // Returns once no run is in progress: every datagram received so far has
  // been handled and its entries are in the queue, and the templates are
  // written. For the stop, after stopServer.
  void waitStopped();

  // Decodes one datagram with its exporter's state and hands its entries to
  // the queue in one batch, before the next datagram is received.
  void handleDatagram(std::span<const std::uint8_t> datagram, const platform::UdpEndpoint& sender,
                      ExporterTable& exporters, EntryBatch& batch);

  // What was received and found missing; the receive task writes, the
  // cache timer reads once per interval.
  IntakeStats intakeStats;

  // Logs the intake lines of the interval that ends now: what came, what
  // the exporters' numbers say is missing (gaps held for more than
  // kGapHeldAtReport included), what the system dropped and how long the
  // receive task waited on the entry queue; then a warning for each
  // exporter that fell silent. Called by the cache timer, just before the
  // interval's upload.
  void LogIntakeReport();
  // A sequence gap held this long when the lines are written counts as
  // missed, so that every gap shows in its interval or the next.
  static constexpr std::int64_t kGapHeldAtReport = 1'000'000'000;

 private:
  const IntakeClocks clocks_;
  const std::string templateFile_;

  void serve();
  void reportForgotten(ExporterTable& exporters);
  void expireHeldGaps();

  // The exporter table of the running receive loop, with what it holds
  // (their sequence accounts). The receive task holds the lock while it
  // handles what one receive brought, never while it waits for datagrams:
  // the report then reaches the gaps of exporters that fell silent.
  std::mutex runTableMu_;
  ExporterTable* runTable_ = nullptr;

  // The interval in which templates were forgotten and not yet reported
  // (receive task only).
  bool forgetWindowOpen_ = false;
  std::int64_t forgetWindowEnd_ = 0;

  // Per-datagram error lines come in bursts when a peer misbehaves (a
  // forward target that refuses, a stream of undecodable datagrams): each
  // place writes at most one line a second.
  talvex::LineLimit readErrors_{logger};
  talvex::LineLimit forwardErrors_{logger};
  DecodeLineLimits decodeLimits_{logger};

  netflow::EntryQueue& entries_;
  // Held by a run from the first socket to the end of its loop: a new start
  // waits until the previous run has let go, so the entry queue never sees
  // two producers.
  std::mutex runMu_;
  // The timer's report and the stop's last one may come together.
  std::mutex reportMu_;
};

// Creates the intake with its sockets absent, after logging
// "netflow initialized".
std::unique_ptr<NetflowContext> InitNetflow(talvex::TalvexLogger& logger, const netflow::Settings& settings,
                                            netflow::EntryQueue& entries, std::string templateFile = {});

// The debug form of a datagram: its bytes in decimal, blank-separated, in
// square brackets ("[0 5 255]").
std::string DatagramText(std::span<const std::uint8_t> datagram);

}  // namespace collector
