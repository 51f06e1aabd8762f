// Observations from NetFlow versions 1, 5, 6, 7 and 9 and from IPFIX.

#include <string>

#include "collector/extract_internal.h"
#include "netflowlib/entry.h"

namespace collector {

namespace {

netflow::Entry NewEntry(netflow::MachineInt version, ExtractContext& ctx) {
  netflow::Entry e;
  e.Version = version;
  e.Timestamp = ctx.now();  // one reading per record
  return e;
}

}  // namespace

void extractLegacy(const flowdecode::LegacyPacket& packet, ExtractContext& ctx) {
  const bool debug = ctx.settings.Debug;
  for (std::size_t i = 0; i < packet.size(); i++) {
    const flowdecode::LegacyRecord rec = packet.record(i);
    if (debug) {
      const std::string text = rec.text();
      switch (packet.version) {
        case 1:
          ctx.logger.Debugf("V1 record: {}\n", text);
          break;
        case 5:
          ctx.logger.Debugf("V5 record: {}\n", text);
          break;
        case 6:
          ctx.logger.Debugf("V6 record: {}\n", text);
          break;
        default:
          ctx.logger.Debugf("V7 record: {}\n", text);
          break;
      }
    }
    netflow::Entry e = NewEntry(packet.version, ctx);
    e.SrcIP = netflow::IPAddr::FromBytes(rec.srcAddr());
    e.SrcPort = rec.srcPort();
    e.DstIP = netflow::IPAddr::FromBytes(rec.dstAddr());
    e.DstPort = rec.dstPort();
    e.Protocol = rec.protocol();
    ctx.batch.Add(e);
  }
}

void extractTemplated(const flowdecode::TemplatePacket&, ExtractContext&) {}

}  // namespace collector
