#include "collector/netflow_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector/template_store.h"
#include "platform/localtime.h"

namespace collector {

// --- exporter table --------------------------------------------------------

std::size_t ExporterTable::KeyHash::operator()(const Key& k) const {
  // FNV-1a over the key's bytes: cheap, and spreads the low address bytes
  // that usually differ between exporters.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  for (std::size_t i = 0; i < k.len; ++i) mix(k.addr[i]);
  mix(k.len);
  mix(static_cast<std::uint8_t>(k.port >> 8));
  mix(static_cast<std::uint8_t>(k.port));
  for (int s = 0; s < 32; s += 8) mix(static_cast<std::uint8_t>(k.zone >> s));
  return static_cast<std::size_t>(h);
}

namespace {

using flowdecode::kHeapBlockOverhead;
constexpr std::size_t kPointer = sizeof(void*);

}  // namespace

std::size_t ExporterTable::ExporterBytes() {
  // The state, its list node (two links and the slot) and its index node
  // (link, key, list position, cached hash).
  return ExporterStateSize() + kHeapBlockOverhead + 2 * kPointer + sizeof(Slot) + kHeapBlockOverhead +
         kPointer + sizeof(Key) + sizeof(Slots::iterator) + sizeof(std::size_t) + kHeapBlockOverhead;
}

std::size_t ExporterTable::NewcomerBytes() {
  return ExporterStateSize() + kHeapBlockOverhead;
}

ExporterTable::ExporterTable(std::size_t capacity, std::size_t budget)
    : capacity_(capacity == 0 ? 1 : capacity), budget_(budget) {
  // The index gets its buckets for a full table at once: they are never
  // reallocated, and their bytes are known from the start.
  index_.reserve(capacity_);
  scratchCharged_ = scratch_.bytes();
  used_ = flowdecode::HeapBlockBytes(index_.bucket_count() * kPointer) + scratchCharged_ + NewcomerBytes();
}

ExporterTable::Key ExporterTable::KeyOf(const platform::UdpEndpoint& sender) {
  Key key{};
  std::memcpy(key.addr.data(), sender.addr.data(), sender.len);
  key.len = sender.len;
  key.port = sender.port;
  key.zone = sender.zone;
  return key;
}

ExporterState* ExporterTable::peek(const platform::UdpEndpoint& sender) const {
  auto it = index_.find(KeyOf(sender));
  return it == index_.end() ? nullptr : it->second->state.get();
}

void ExporterTable::touch(Slots::iterator slot) {
  Slots& list = slot->templated ? templated_ : bare_;
  list.splice(list.begin(), list, slot);
}

void ExporterTable::settle(Slots::iterator slot) {
  const bool templated = TemplatesOf(*slot->state).size() > 0;
  if (templated == slot->templated) return;
  Slots& from = slot->templated ? templated_ : bare_;
  Slots& to = templated ? templated_ : bare_;
  to.splice(to.begin(), from, slot);
  slot->templated = templated;
}

ExporterState& ExporterTable::newcomer() {
  if (!spare_) spare_ = NewExporterState(this, &scratch_);
  return *spare_;
}

void ExporterTable::decoded(ExporterState& state) {
  scratch_.release();
  // Grows only for a datagram longer than the receive buffer (not from the
  // receive loop); the memory is taken already, so it is charged whether
  // or not others can make room.
  const std::size_t now = scratch_.bytes();
  if (now <= scratchCharged_) return;
  makeRoom(&TemplatesOf(state), now - scratchCharged_);
  used_ += now - scratchCharged_;
  scratchCharged_ = now;
}

bool ExporterTable::adopt(const Key& key) {
  flowdecode::TemplateCache& cache = TemplatesOf(*spare_);
  bool firstEviction = false;
  if (index_.size() >= capacity_) {
    // Exporters without templates lose nothing worth keeping.
    Slots& from = bare_.empty() ? templated_ : bare_;
    auto victim = std::prev(from.end());
    if (TemplatesOf(*victim->state).size() > 0) forgotten_++;
    TemplatesOf(*victim->state).clear();
    erase(from, victim);
    firstEviction = !evicted_;
    evicted_ = true;
  }
  if (!makeRoom(&cache, ExporterBytes())) {
    cache.clear();
    spare_.reset();
    return firstEviction;
  }
  used_ += ExporterBytes();
  const bool templated = cache.size() > 0;
  Slots& to = templated ? templated_ : bare_;
  to.push_front(Slot{key, std::move(spare_), templated});
  index_.emplace(key, to.begin());
  return firstEviction;
}

void ExporterTable::erase(Slots& from, Slots::iterator slot) {
  used_ -= ExporterBytes();
  index_.erase(slot->key);
  from.erase(slot);
}

bool ExporterTable::dropIdleBare(const flowdecode::TemplateCache* keep) {
  if (bare_.empty()) return false;
  auto victim = std::prev(bare_.end());
  // The exporter being decoded was made the most recent: at the back it is alone.
  if (&TemplatesOf(*victim->state) == keep) return false;
  TemplatesOf(*victim->state).clear();
  erase(bare_, victim);
  return true;
}

bool ExporterTable::forgetIdleTemplates(const flowdecode::TemplateCache* keep) {
  if (templated_.empty()) return false;
  auto victim = std::prev(templated_.end());
  if (&TemplatesOf(*victim->state) == keep) return false;
  TemplatesOf(*victim->state).clear();
  forgotten_++;
  bare_.splice(bare_.end(), templated_, victim);
  victim->templated = false;
  return true;
}

bool ExporterTable::makeRoom(const flowdecode::TemplateCache* keep, std::size_t bytes) {
  while (used_ + bytes > budget_) {
    if (!dropIdleBare(keep) && !forgetIdleTemplates(keep)) return false;
  }
  return true;
}

bool ExporterTable::reserve(const flowdecode::TemplateCache& cache, std::size_t bytes) {
  if (loading_ ? used_ + bytes > budget_ : !makeRoom(&cache, bytes)) return false;
  used_ += bytes;
  return true;
}

void ExporterTable::release(std::size_t bytes) {
  used_ -= bytes;
}

// --- intake -----------------------------------------------------------------

std::int64_t SteadyClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string BytesText(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

std::string DatagramText(std::span<const std::uint8_t> datagram) {
  std::string out;
  out.reserve(datagram.size() * 4 + 2);
  out += '[';
  for (std::size_t i = 0; i < datagram.size(); ++i) {
    if (i > 0) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}", datagram[i]);
  }
  out += ']';
  return out;
}

NetflowContext::NetflowContext(talvex::TalvexLogger& logger, const netflow::Settings& settings,
                               netflow::EntryQueue& entries, IntakeClocks clocks, std::string templateFile)
    : logger(logger),
      settings(settings),
      clocks_(clocks),
      templateFile_(std::move(templateFile)),
      entries_(entries) {
  intakeStats.steady = clocks_.steady;
}

std::unique_ptr<NetflowContext> InitNetflow(talvex::TalvexLogger& logger, const netflow::Settings& settings,
                                            netflow::EntryQueue& entries, std::string templateFile) {
  auto nc =
      std::make_unique<NetflowContext>(logger, settings, entries, IntakeClocks{}, std::move(templateFile));
  logger.Info("netflow initialized");
  return nc;
}

void NetflowContext::startServer() {
  PanicHandler(logger, [this] { serve(); });
}

void NetflowContext::stopServer() {
  PanicHandler(logger, [this] {
    logger.Info("Stopping UDP server");
    // Cleared before closing: the woken receive then finds no server and
    // the loop ends.
    if (auto s = server.exchange(nullptr)) s->Close();
    // Left in place: a write the receive task still makes fails and is
    // reported; the next start replaces it.
    if (auto f = forwardTo.load()) f->Close();
    logger.Info("UDP server stopped");
  });
}

void NetflowContext::waitStopped() {
  std::lock_guard run(runMu_);
}

void NetflowContext::serve() {
  stopServer();
  logger.Info("Starting UDP server ...");
  std::lock_guard run(runMu_);

  passEnabled = false;
  if (!settings.ForwardTo.empty()) {
    // The run goes on without forwarding, but a collector further on that
    // silently receives nothing would go unnoticed.
    talvex::Error err;
    forwardTo.store(platform::UdpSocket::Dial(settings.ForwardTo, err));
    passEnabled = !err;
    if (err) logger.Errorf("Forwarding to {} is off: {}", settings.ForwardTo, err.message());
  }

  platform::UdpEndpoint local;
  if (talvex::Error err = platform::ResolveUdpAddr(settings.ListenOn, local)) {
    logger.Error(err.message());
    return;
  }
  talvex::Error err;
  std::shared_ptr<platform::UdpSocket> socket = platform::UdpSocket::Listen(local, err);
  if (!socket) {
    logger.Error(err.message());
    return;
  }
  server.store(socket);
  if (settings.Debug || !settings.IsStandalone) logger.Infof("Server is listening on: {}", settings.ListenOn);
  if (talvex::Error bufErr = socket->SetReadBuffer(readSize)) {
    logger.Error(bufErr.message());
    return;
  }
  socket.reset();  // from here the loop holds the socket only while it receives

  forgetWindowOpen_ = false;
  ExporterTable exporters;
  RestoreTemplates(templateFile_, exporters, clocks_.wall(), logger);
  logger.Info("UDP server started");
  std::unique_lock table(runTableMu_);
  runTable_ = &exporters;
  // Also when a fault ends the loop: the table goes with this frame.
  struct Forget {
    std::unique_lock<std::mutex>& table;
    ExporterTable*& run;
    ~Forget() {
      if (!table.owns_lock()) table.lock();
      run = nullptr;
    }
  } forget{table, runTable_};
  EntryBatch batch(entries_);
  // Reused for every receive: nothing keeps a reference to a datagram's
  // bytes once it has been handled.
  platform::UdpBatch received(kReceiveBatch, kDatagramBufferSize);
  const std::shared_ptr<platform::UdpSocket> forward = forwardTo.load();
  std::uint32_t systemDrops = 0;  // the socket's count, as last seen
  const bool gathers = received.capacity() >= kReceiveGather;
  std::int64_t lastReceived = clocks_.steady();
  std::chrono::nanoseconds pause{0};
  while (std::shared_ptr<platform::UdpSocket> s = server.load()) {
    table.unlock();
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    const bool ok = s->ReceiveBatch(received, err);
    table.lock();
    if (!ok) {
      if (settings.Debug)
        logger.Errorf(readErrors_, "Error reading from UDP connection: {}\n", err.message());
      continue;
    }
    if (const std::uint32_t d = s->DroppedSoFar(); d != systemDrops) {
      intakeStats.systemDrops.add(d - systemDrops);  // the count wraps at 2^32
      systemDrops = d;
    }
    s.reset();
    const std::int64_t receivedAt = clocks_.steady();
    intakeStats.receivedAt.store(receivedAt, std::memory_order_relaxed);
    // Long enough for about kReceiveGather datagrams at the rate of the last
    // round: the socket's buffer then never holds many more for the pause.
    pause = std::chrono::nanoseconds(0);
    if (gathers && received.size() < kReceiveGather && receivedAt > lastReceived) {
      const auto perDatagram = (receivedAt - lastReceived) / static_cast<std::int64_t>(received.size());
      pause = std::min<std::chrono::nanoseconds>(
          kReceivePause, std::chrono::nanoseconds(perDatagram * static_cast<std::int64_t>(kReceiveGather)));
    }
    lastReceived = receivedAt;
    // Each datagram is forwarded and decoded to the end, its entries queued,
    // before the next one is looked at.
    for (std::size_t i = 0; i < received.size(); ++i) {
      const std::span<const std::uint8_t> datagram = received.datagram(i);
      const std::size_t n = datagram.size();
      if (settings.Debug && settings.Rawp)
        logger.Debugf("Raw Data len {}: Data: {}\n", n, DatagramText(datagram));
      if (passEnabled && forward) {
        if (settings.Debug) logger.Info(fmt::format("Passing: {}", n));
        talvex::Error sendErr;
        std::size_t written = forward->Send(datagram, sendErr);
        if (sendErr)
          logger.Errorf(forwardErrors_, "Error forwarding packet: {} {}", written, sendErr.message());
      }
      handleDatagram(datagram, received.sender(i), exporters, batch);
    }
  }
  SaveTemplates(templateFile_, exporters, clocks_.wall(), logger);
}

void NetflowContext::expireHeldGaps() {
  // The receive task lets go between receives; it holds on longer only while
  // a full entry queue holds it, and then the gaps wait for the next report.
  // Tried every millisecond rather than waited for with a time limit: the
  // timed wait of the standard library is invisible to the thread checker.
  std::unique_lock table(runTableMu_, std::try_to_lock);
  for (int tries = 0; !table.owns_lock() && tries < 200; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    table.try_lock();
  }
  if (!table.owns_lock() || runTable_ == nullptr) return;
  const std::int64_t cutoff = clocks_.steady() - kGapHeldAtReport;
  runTable_->forEach([&](ExporterState& e) { AccountsOf(e).expireGaps(cutoff, intakeStats); });
}

void NetflowContext::LogIntakeReport() {
  PanicHandler(logger, [this] {
    std::lock_guard report(reportMu_);
    expireHeldGaps();
    IntakeInterval interval =
        intakeStats.takeInterval(entries_.producerWaitNs(), platform::UdpDropsCounted());
    // The receives are stamped by the steady clock, which the wall clock's
    // steps do not move; told in the wall clock's time of now.
    const std::int64_t wall = clocks_.wall(), steady = clocks_.steady();
    for (IntakeInterval::Silent& s : interval.silent) s.lastDatagram = wall - (steady - s.lastDatagram);
    for (const std::string& line : IntakeLines(interval)) logger.Info(line);
    const auto localTime = [](std::int64_t ns) {
      return platform::LocalTime(std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns))));
    };
    for (const std::string& line : SilentExporterLines(interval, localTime)) logger.Warning(line);
  });
}

void NetflowContext::handleDatagram(std::span<const std::uint8_t> datagram,
                                    const platform::UdpEndpoint& sender, ExporterTable& exporters,
                                    EntryBatch& batch) {
  ExtractContext ctx{settings, logger, batch, clocks_.wall, decodeLimits_, &intakeStats, &sender};
  const bool firstEviction = exporters.decodeWith(
      sender, [&](ExporterState& state) { return decodeAndExtract(state, datagram, ctx); });
  batch.Flush();
  if (firstEviction) {
    logger.Warningf(
        "More than {} exporters: the exporter idle for the longest time is forgotten for each new one (from "
        "{})",
        exporters.capacity(), platform::EndpointText(sender));
  }
  if (exporters.pendingForgotten() > 0) reportForgotten(exporters);
}

void NetflowContext::reportForgotten(ExporterTable& exporters) {
  // One line per interval at most: the first forgetting opens the interval,
  // the first datagram after its end reports it. The clock is read only
  // while there is something to report.
  const std::int64_t t = clocks_.steady();
  if (!forgetWindowOpen_) {
    forgetWindowOpen_ = true;
    forgetWindowEnd_ = netflow::SaturatingAfter(
        t, static_cast<std::int64_t>(netflow::EffectiveInterval(settings)), 1'000'000'000);
    return;
  }
  if (t < forgetWindowEnd_) return;
  forgetWindowOpen_ = false;
  logger.Warningf(
      "Decoder memory limit of {} reached: forgot the templates of {} exporters idle for the longest time "
      "(their data is lost until they send their templates again)",
      BytesText(exporters.budget()), exporters.takeForgotten());
}

}  // namespace collector
