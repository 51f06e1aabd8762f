#pragma once

// The UDP intake: the listening socket, the forward socket, the receive
// loop, and the table of exporters whose decoders turn each datagram into
// entries for the entry queue.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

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
// Spoofed senders must not make the table grow without bound; real
// deployments have far fewer exporters.
inline constexpr std::size_t kMaxExporters = 65536;

// The decoders of one run, one per exporter (sender address and port: the
// same address from another port is another exporter with its own
// templates). When full, the exporter idle for the longest time is forgotten.
class ExporterTable {
 public:
  explicit ExporterTable(std::size_t capacity = kMaxExporters);

  struct Found {
    ExporterState& state;
    bool firstEviction;  // true once, when the table was full for the first time
  };
  // The sender's state, made on its first datagram.
  Found lookup(const platform::UdpEndpoint& sender);

  std::size_t size() const { return index_.size(); }
  std::size_t capacity() const { return capacity_; }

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
  };

  std::size_t capacity_;
  bool evicted_ = false;
  std::list<Slot> byUse_;  // most recently used first
  std::unordered_map<Key, std::list<Slot>::iterator, KeyHash> index_;
};

class NetflowContext {
 public:
  NetflowContext(talvex::TalvexLogger& logger, const netflow::Settings& settings,
                 netflow::EntryQueue& entries);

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
  // receives until stopServer. Returns when the run ends.
  void startServer();
  // Closes the sockets; a receive waiting on another task wakes and the
  // run ends. Callable from any task.
  void stopServer();

  // Decodes one datagram with its exporter's state and hands its entries to
  // the queue in one batch, before the next datagram is received.
  void handleDatagram(std::span<const std::uint8_t> datagram, const platform::UdpEndpoint& sender,
                      ExporterTable& exporters, EntryBatch& batch);

  // What was received and found missing; the receive task writes, the
  // cache timer reads once per interval.
  IntakeStats intakeStats;

  // Logs the intake lines of the interval that ends now: what came, what
  // the exporters' numbers say is missing, what the system dropped and how
  // long the receive task waited on the entry queue. Called by the cache
  // timer, just before the interval's upload.
  void LogIntakeReport();

  // Test hook: the clock read once per record.
  std::int64_t (*now)() = &WallClockNs;

 private:
  void serve();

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
};

// Creates the intake with its sockets absent, after logging
// "netflow initialized".
std::unique_ptr<NetflowContext> InitNetflow(talvex::TalvexLogger& logger, const netflow::Settings& settings,
                                            netflow::EntryQueue& entries);

// The debug form of a datagram: its bytes in decimal, blank-separated, in
// square brackets ("[0 5 255]").
std::string DatagramText(std::span<const std::uint8_t> datagram);

}  // namespace collector
