#include "netflowlib/analyzer.h"

#include <fmt/format.h>

#include <utility>

#include "netflowlib/address.h"
#include "netflowlib/utilities.h"
#include "platform/memory.h"

namespace netflow {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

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
  return fmt::format("{}_{}_{}_v{}", "talvex_corvane", platform::OsWord(), platform::ArchWord(), "1.0.0");
}

bool AnalyzerContext::FillRecord(const ConnectionKey& key, const ConnectionStats& stats,
                                 ServiceIpPort& sip) const {
  sip = ServiceIpPort{};
  sip.Ip1 = AddressText(key.ip1.span());
  sip.Ip2 = AddressText(key.ip2.span());
  sip.Protocol = key.protocol;
  sip.Port1 = key.port1;
  sip.Port2 = key.port2;
  if (sip.Port1 == 0 || sip.Port2 == 0) return false;
  sip.CountSpan = static_cast<std::uint32_t>(stats.count);
  // Integer division truncates toward zero, as the record's whole seconds are defined.
  sip.FirstStat = MyTime::FromUnixSeconds(stats.first / kNanosPerSecond);
  sip.LastStat = MyTime::FromUnixSeconds(stats.last / kNanosPerSecond);
  sip.LastTimeSpan = stats.lastTimeSpan;
  sip.MinimumSpan = stats.minimumSpan;
  sip.MaximumSpan = stats.maximumSpan;
  sip.TotalSpan = stats.totalSpan;
  sip.SqrTotalSpan = stats.sqrTotalSpan;
  sip.Interval = static_cast<std::uint32_t>(EffectiveInterval(settings_));
  return true;
}

IntervalData AnalyzerContext::BuildPayload(const ConnectionMap& cm) const {
  IntervalData data;
  data.payload.reserve(cm.size() * kRecordSize);
  ServiceIpPort sip;
  for (const auto& [key, stats] : cm) {
    data.ips++;
    if (!FillRecord(key, stats, sip)) {
      data.discarded++;
      continue;
    }
    // An address that is neither 4 nor 16 bytes long has no 16-byte form;
    // its record would break the payload's fixed framing.
    if (!sip.AppendBinary(data.payload)) {
      logger_.Debugf("Skipping pair with a malformed address: {} {}", sip.Ip1, sip.Ip2);
      continue;
    }
    data.packets += static_cast<std::int64_t>(stats.count);
    if (settings_.PrintData) logger_.Infof("Payload: {}", sip.MarshalJSON());
  }
  return data;
}

void AnalyzerContext::AnalyzeData(const ConnectionMap& cm) const {
  PanicHandler(logger_, [&] { send(BuildPayload(cm)); });
}

void AnalyzerContext::send(IntervalData data) const {
  std::string responseBody;
  {
    std::vector<std::uint8_t> buf;
    if (auto err = gzipWrite(buf, data.payload)) {
      logger_.Errorf("Compression error: {}", err.message());
      return;
    }
    logger_.Infof("Collected data size: {:.3f} MB ({:.3f} MB uncompressed)",
                  static_cast<double>(buf.size()) / 1e6, static_cast<double>(data.payload.size()) / 1e6);
    if (data.payload.empty()) return;
    // The records are in buf now; the upload's peak need not hold them twice.
    std::vector<std::uint8_t>().swap(data.payload);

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
    request.body = buf;

    platform::HttpResult result = platform::HttpExchange(request, targets_.limits);
    if (!result.ok()) {
      logger_.Error(talvex::Error(result.error));
      return;
    }
    responseBody = std::move(result.response.body);
  }

  if (settings_.Debug || !settings_.IsStandalone || settings_.OnlyStats) {
    logger_.Info("---------------------");
    logger_.Infof(
        "Information about {} unique IP:PORT:IP:PORT pairs (from {} packets) has been sent. {} pairs were "
        "ingored because port information was empty.\n",
        data.ips, data.packets, data.discarded);
    logger_.Infof("Server Response: {}", responseBody);
    logger_.Info("---------------------");
  }
  std::string().swap(responseBody);
  platform::ReleaseFreeMemory();
}

}  // namespace netflow
