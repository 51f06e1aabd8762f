#include "netflowlib/analyzer.h"

#include <fmt/format.h>

#include <utility>

#include "base/address.h"
#include "base/build_identity.h"
#include "netflowlib/utilities.h"
#include "platform/memory.h"

namespace netflow {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Of an upload's reply at most this much is held, and of that at most the
// second bound is logged.
constexpr std::uint64_t kKeptReplyBytes = 64 * 1024;
constexpr std::size_t kLoggedReplyBytes = 1024;

}  // namespace

AnalyzerContext::AnalyzerContext(talvex::TalvexLogger& logger, const Settings& settings,
                                 UploadTargets targets)
    : logger_(logger), settings_(settings), targets_(std::move(targets)) {}

std::unique_ptr<AnalyzerContext> InitAnalyzer(talvex::TalvexLogger& logger, const Settings& settings,
                                              UploadTargets targets) {
  auto ac = std::make_unique<AnalyzerContext>(logger, settings, std::move(targets));
  logger.Info("analyzer initialized");
  return ac;
}

std::string SourceTag() {
  return fmt::format("{}_{}_{}_v{}", "talvex_corvane", talvex::OsWord(), talvex::ArchWord(), "1.0.0");
}

namespace {

// Everything of the record but the address texts.
void fillNumbers(const ConnectionKey& key, const ConnectionStats& stats, std::uint32_t interval,
                 ServiceIpPort& sip) {
  sip.Protocol = key.protocol;
  sip.Port1 = key.port1;
  sip.Port2 = key.port2;
  sip.CountSpan = static_cast<std::uint32_t>(stats.count);
  // Integer division truncates toward zero, as the record's whole seconds are defined.
  sip.FirstStat = MyTime::FromUnixSeconds(stats.first / kNanosPerSecond);
  sip.LastStat = MyTime::FromUnixSeconds(stats.last / kNanosPerSecond);
  sip.LastTimeSpan = stats.lastTimeSpan;
  sip.MinimumSpan = stats.minimumSpan;
  sip.MaximumSpan = stats.maximumSpan;
  sip.TotalSpan = stats.totalSpan;
  sip.SqrTotalSpan = stats.sqrTotalSpan;
  sip.Interval = interval;
}

// The record's address form exists for 4 and 16 bytes only; any other
// length prints as a text that does not parse back.
bool hasRecordForm(const IPAddr& a) {
  return a.len == 4 || a.len == 16;
}

}  // namespace

bool AnalyzerContext::FillRecord(const ConnectionKey& key, const ConnectionStats& stats,
                                 ServiceIpPort& sip) const {
  sip = ServiceIpPort{};
  sip.Ip1 = AddressText(key.ip1.span());
  sip.Ip2 = AddressText(key.ip2.span());
  sip.Protocol = key.protocol;
  sip.Port1 = key.port1;
  sip.Port2 = key.port2;
  if (sip.Port1 == 0 || sip.Port2 == 0) return false;
  fillNumbers(key, stats, static_cast<std::uint32_t>(EffectiveInterval(settings_)), sip);
  return true;
}

// One interval's records straight from the binary keys: the address texts
// are made only for the rare pair that is skipped or printed.
class AnalyzerContext::Encoder {
 public:
  explicit Encoder(const AnalyzerContext& ac)
      : ac_(ac), interval_(static_cast<std::uint32_t>(EffectiveInterval(ac.settings_))) {}

  // Writes the pair's 85 bytes to out and returns true when the pair is kept.
  bool encode(const ConnectionKey& key, const ConnectionStats& stats, std::uint8_t* out) {
    counts.ips++;
    if (key.port1 == 0 || key.port2 == 0) {
      counts.discarded++;
      return false;
    }
    // Its record would break the payload's fixed framing.
    if (!hasRecordForm(key.ip1) || !hasRecordForm(key.ip2)) {
      ac_.logger_.Debugf("Skipping pair with a malformed address: {} {}", AddressText(key.ip1.span()),
                         AddressText(key.ip2.span()));
      return false;
    }
    fillNumbers(key, stats, interval_, sip_);
    WriteRecord(out, To16(key.ip1.span()), To16(key.ip2.span()), sip_);
    counts.packets += static_cast<std::int64_t>(stats.count);
    if (ac_.settings_.PrintData) {
      sip_.Ip1 = AddressText(key.ip1.span());
      sip_.Ip2 = AddressText(key.ip2.span());
      ac_.logger_.Infof("Payload: {}", sip_.MarshalJSON());
    }
    return true;
  }

  Counts counts;

 private:
  const AnalyzerContext& ac_;
  std::uint32_t interval_;
  ServiceIpPort sip_;
};

IntervalData AnalyzerContext::BuildPayload(const ConnectionMap& cm) const {
  IntervalData data;
  data.payload.reserve(cm.size() * kRecordSize);
  Encoder enc(*this);
  std::uint8_t record[kRecordSize];
  for (const auto& [key, stats] : cm) {
    if (enc.encode(key, stats, record)) data.payload.insert(data.payload.end(), record, record + kRecordSize);
  }
  data.ips = enc.counts.ips;
  data.packets = enc.counts.packets;
  data.discarded = enc.counts.discarded;
  return data;
}

UploadOutcome ClassifyUpload(const platform::HttpResult& result) {
  if (!result.ok()) return result.notSent ? UploadOutcome::kRetry : UploadOutcome::kMaybeTaken;
  const int status = result.response.status;
  if (status >= 200 && status <= 299) return UploadOutcome::kAccepted;
  if (status == 401 || status == 403) return UploadOutcome::kRefusedCredentials;
  // A server that is overloaded or failing has not stored the records.
  if (status == 429 || (status >= 500 && status <= 599)) return UploadOutcome::kRetry;
  return UploadOutcome::kRejected;
}

void AnalyzerContext::AnalyzeData(const ConnectionMap& cm) {
  PanicHandler(logger_, [&] { send(CompressRecords(cm)); });
}

void AnalyzerContext::AnalyzeData(ConnectionMap&& cm) {
  PanicHandler(logger_, [&] { send(CompressRecords(std::move(cm))); });
}

CompressedInterval AnalyzerContext::CompressRecords(const ConnectionMap& cm) const {
  return compress(
      [&](auto&& visit) {
        for (const auto& [key, stats] : cm) visit(key, stats);
      },
      false);
}

CompressedInterval AnalyzerContext::CompressRecords(ConnectionMap&& cm) const {
  return compress([&](auto&& visit) { cm.consume(visit); }, true);
}

template <typename ForEach>
CompressedInterval AnalyzerContext::compress(ForEach&& forEach, bool releasing) const {
  // Records go to the compressor some 64 KiB at a time.
  constexpr std::size_t kBatchRecords = 771;
  // While the map is freed, its memory is handed back every so often, so
  // that the compressed records can grow into it.
  constexpr std::int64_t kReleaseEvery = std::int64_t{1} << 16;

  CompressedInterval out;
  GzipWriter gz(out.body);
  Encoder enc(*this);
  std::vector<std::uint8_t> batch(kBatchRecords * kRecordSize);
  std::size_t used = 0;
  forEach([&](const ConnectionKey& key, const ConnectionStats& stats) {
    if (enc.encode(key, stats, batch.data() + used)) {
      used += kRecordSize;
      if (used == batch.size()) {
        gz.Write(batch);
        out.payloadBytes += used;
        used = 0;
      }
    }
    if (releasing && enc.counts.ips % kReleaseEvery == 0) platform::ReleaseFreeMemory();
  });
  gz.Write(std::span(batch.data(), used));
  out.payloadBytes += used;
  std::vector<std::uint8_t>().swap(batch);
  out.error = gz.Finish();
  if (releasing) platform::ReleaseFreeMemory();
  out.ips = enc.counts.ips;
  out.packets = enc.counts.packets;
  out.discarded = enc.counts.discarded;
  return out;
}

void AnalyzerContext::send(CompressedInterval data) {
  Upload current{std::move(data.body), data.ips, data.packets, data.discarded};
  bool compressed = false;
  if (data.error) {
    logger_.Errorf("Compression error: {}", data.error.message());
  } else {
    compressed = true;
    logger_.Infof("Collected data size: {:.3f} MB ({:.3f} MB uncompressed)",
                  static_cast<double>(current.body.size()) / 1e6,
                  static_cast<double>(data.payloadBytes) / 1e6);
  }
  const bool haveCurrent = compressed && data.payloadBytes != 0;
  if (!haveCurrent && held_.empty()) return;

  // Held intervals go first, oldest first, so that the receiver gets the
  // intervals in their order. While the server still refuses them there is
  // no point in trying the newer one now: it joins them.
  bool blocked = false;
  while (!held_.empty()) {
    Upload upload = std::move(held_.front());
    held_.pop_front();
    heldBytes_ -= upload.body.size();
    logger_.Infof("Sending again the statistics of an earlier interval ({} pairs, {} more held)", upload.ips,
                  held_.size());
    if (deliver(upload) == UploadOutcome::kRetry) {
      heldBytes_ += upload.body.size();
      held_.push_front(std::move(upload));
      blocked = true;
      break;
    }
  }
  if (haveCurrent) {
    if (blocked) {
      logger_.Info("This interval's statistics wait until the held ones are sent");
      hold(std::move(current));
    } else if (deliver(current) == UploadOutcome::kRetry) {
      hold(std::move(current));
    }
  } else if (blocked) {
    noteHeld();
  }
  std::vector<std::uint8_t>().swap(current.body);
  platform::ReleaseFreeMemory();
}

UploadOutcome AnalyzerContext::deliver(const Upload& upload) const {
  platform::HttpRequest request;
  request.method = "POST";
  if (settings_.IsStandalone) {
    request.url = settings_.Hostname + targets_.serverPath;
    request.auth = platform::BasicAuth{settings_.Username, settings_.Password};
    request.headers.emplace_back("X-Talvex-Source", SourceTag());
  } else {
    request.url = targets_.companionURL;
  }
  request.headers.emplace_back("Content-Type", "application/octet-stream");
  request.body = upload.body;

  // A reply is only logged; whoever answers on the port may send anything.
  platform::HttpLimits limits = targets_.limits;
  limits.keepBody = kKeptReplyBytes;
  const platform::HttpResult result = platform::HttpExchange(request, limits);
  const UploadOutcome outcome = ClassifyUpload(result);
  if (!result.ok()) {
    logger_.Error(talvex::Error(result.error));
    if (outcome == UploadOutcome::kMaybeTaken) {
      logger_.Warning(
          "The server may have received the interval's statistics before the failure: they are not sent "
          "again");
    }
    return outcome;
  }

  if (settings_.Debug || !settings_.IsStandalone || settings_.OnlyStats) {
    logger_.Info("---------------------");
    logger_.Infof(
        "Information about {} unique IP:PORT:IP:PORT pairs (from {} packets) has been sent. {} pairs were "
        "ingored because port information was empty.\n",
        upload.ips, upload.packets, upload.discarded);
    logger_.Infof("Server Response: {}",
                  ShownText(result.response.body, kLoggedReplyBytes, result.response.bodyDropped));
    if (!result.response.bodyError.empty()) {
      // The status is in, and the status is what decides.
      logger_.Infof("The server's reply broke off after its status {}: {}", result.response.status,
                    result.response.bodyError);
    }
    logger_.Info("---------------------");
  }
  const int status = result.response.status;
  switch (outcome) {
    case UploadOutcome::kAccepted:
    case UploadOutcome::kMaybeTaken:
      break;
    case UploadOutcome::kRefusedCredentials:
      logger_.Errorf(
          "Upload answered with status {}: the interval's statistics were not accepted; the credentials need "
          "fixing, the upload is not sent again",
          status);
      break;
    case UploadOutcome::kRetry:
      logger_.Errorf("Upload answered with status {}: the interval's statistics were not accepted", status);
      break;
    case UploadOutcome::kRejected:
      logger_.Errorf(
          "Upload answered with status {}: the interval's statistics were not accepted and are not sent "
          "again",
          status);
      break;
  }
  return outcome;
}

void AnalyzerContext::hold(Upload upload) {
  heldBytes_ += upload.body.size();
  held_.push_back(std::move(upload));
  while (!held_.empty() && (held_.size() > targets_.heldIntervals || heldBytes_ > targets_.heldBytes)) {
    const Upload& oldest = held_.front();
    logger_.Warningf(
        "Dropping the held statistics of an earlier interval ({} pairs, {:.3f} MB): at most {} intervals and "
        "{:g} MiB are kept for sending again",
        oldest.ips, static_cast<double>(oldest.body.size()) / 1e6, targets_.heldIntervals,
        static_cast<double>(targets_.heldBytes) / 1048576.0);
    heldBytes_ -= oldest.body.size();
    held_.pop_front();
  }
  // The new upload is the last to go, so it survived when anything is left.
  if (!held_.empty()) noteHeld();
}

void AnalyzerContext::noteHeld() const {
  logger_.Warningf(
      "The statistics are kept and sent again before the next upload ({} intervals held, {:.3f} MB)",
      held_.size(), static_cast<double>(heldBytes_) / 1e6);
}

}  // namespace netflow
