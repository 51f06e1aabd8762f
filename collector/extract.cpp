#include "collector/extract.h"

#include <chrono>

#include "collector/extract_internal.h"

namespace collector {

std::int64_t WallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void ExporterStateDeleter::operator()(ExporterState* p) const {
  delete p;
}

ExporterStatePtr NewExporterState() {
  return ExporterStatePtr(new ExporterState());
}

void decodeAndExtract(ExporterState& exporter, std::span<const std::uint8_t> datagram, ExtractContext& ctx) {
  flowdecode::Packet& packet = exporter.packet;
  const flowdecode::Error err = exporter.decoder.decode(datagram, packet);
  if (err) {
    // Not NetFlow or IPFIX (every sFlow datagram starts with two zero bytes).
    extractSflow(datagram, err, ctx);
    return;
  }
  switch (packet.version) {
    case 1:
    case 5:
    case 6:
    case 7:
      extractLegacy(packet.legacy, ctx);
      break;
    case flowdecode::kNetflowV9:
    case flowdecode::kIpfix:
      extractTemplated(packet.templated, ctx);
      break;
    default:
      // The decoder accepts no other version; kept so that a new one cannot slip through silently.
      ctx.logger.Warningf("netflow version not handled: {}\n", packet.version);
      break;
  }
}

}  // namespace collector
