#include "collector/netflow_context.h"

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <vector>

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

ExporterTable::ExporterTable(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

ExporterTable::Found ExporterTable::lookup(const platform::UdpEndpoint& sender) {
  Key key{};
  std::memcpy(key.addr.data(), sender.addr.data(), sender.len);
  key.len = sender.len;
  key.port = sender.port;
  key.zone = sender.zone;

  auto it = index_.find(key);
  if (it != index_.end()) {
    byUse_.splice(byUse_.begin(), byUse_, it->second);
    return {*it->second->state, false};
  }
  bool firstEviction = false;
  if (index_.size() >= capacity_) {
    // The longest idle exporter goes; its slot and state are reused.
    index_.erase(byUse_.back().key);
    byUse_.splice(byUse_.begin(), byUse_, std::prev(byUse_.end()));
    byUse_.front().key = key;
    byUse_.front().state = NewExporterState();
    firstEviction = !evicted_;
    evicted_ = true;
  } else {
    byUse_.push_front(Slot{key, NewExporterState()});
  }
  index_.emplace(key, byUse_.begin());
  return {*byUse_.front().state, firstEviction};
}

// --- intake -----------------------------------------------------------------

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
                               netflow::EntryQueue& entries)
    : logger(logger), settings(settings), entries_(entries) {}

std::unique_ptr<NetflowContext> InitNetflow(talvex::TalvexLogger& logger, const netflow::Settings& settings,
                                            netflow::EntryQueue& entries) {
  auto nc = std::make_unique<NetflowContext>(logger, settings, entries);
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

void NetflowContext::serve() {
  stopServer();
  logger.Info("Starting UDP server ...");
  std::lock_guard run(runMu_);

  passEnabled = false;
  if (!settings.ForwardTo.empty()) {
    // A target that cannot be connected is not reported: the run goes on
    // without forwarding.
    talvex::Error err;
    forwardTo.store(platform::UdpSocket::Dial(settings.ForwardTo, err));
    passEnabled = !err;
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
  logger.Info("UDP server started");

  ExporterTable exporters;
  EntryBatch batch(entries_);
  // Reused for every datagram: nothing keeps a reference to its bytes once
  // the datagram has been handled.
  std::vector<std::uint8_t> buf(kDatagramBufferSize);
  const std::shared_ptr<platform::UdpSocket> forward = forwardTo.load();
  std::uint32_t systemDrops = 0;  // the socket's count, as last seen
  while (std::shared_ptr<platform::UdpSocket> s = server.load()) {
    std::size_t n = 0;
    platform::UdpEndpoint sender;
    if (!s->Receive(buf, n, sender, err)) {
      if (settings.Debug)
        logger.Errorf(readErrors_, "Error reading from UDP connection: {}\n", err.message());
      continue;
    }
    if (const std::uint32_t d = s->DroppedSoFar(); d != systemDrops) {
      intakeStats.systemDrops.add(d - systemDrops);  // the count wraps at 2^32
      systemDrops = d;
    }
    s.reset();
    const std::span<const std::uint8_t> datagram(buf.data(), n);
    if (settings.Debug && settings.Rawp)
      logger.Debugf("Raw Data len {}: Data: {}\n", n, DatagramText(datagram));
    if (passEnabled && forward) {
      if (settings.Debug) logger.Info(fmt::format("Passing: {}", n));
      talvex::Error sendErr;
      std::size_t written = forward->Send(datagram, sendErr);
      if (sendErr)
        logger.Errorf(forwardErrors_, "Error forwarding packet: {} {}", written, sendErr.message());
    }
    handleDatagram(datagram, sender, exporters, batch);
  }
}

void NetflowContext::LogIntakeReport() {
  PanicHandler(logger, [this] {
    const IntakeInterval interval =
        intakeStats.takeInterval(entries_.producerWaitNs(), platform::UdpDropsCounted());
    for (const std::string& line : IntakeLines(interval)) logger.Info(line);
  });
}

void NetflowContext::handleDatagram(std::span<const std::uint8_t> datagram,
                                    const platform::UdpEndpoint& sender, ExporterTable& exporters,
                                    EntryBatch& batch) {
  ExporterTable::Found exporter = exporters.lookup(sender);
  if (exporter.firstEviction) {
    logger.Warningf(
        "More than {} exporters: the exporter idle for the longest time is forgotten for each new one (from "
        "{})",
        exporters.capacity(), platform::EndpointText(sender));
  }
  ExtractContext ctx{settings, logger, batch, now, decodeLimits_, &intakeStats, &sender};
  decodeAndExtract(exporter.state, datagram, ctx);
  batch.Flush();
}

}  // namespace collector
