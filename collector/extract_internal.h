#pragma once

// Pieces of decodeAndExtract shared between its files; not for other callers.

#include <span>

#include "collector/extract.h"
#include "flowdecode/error.h"
#include "flowdecode/netflow.h"

namespace collector {

class ExporterState {
 public:
  flowdecode::TemplateCache templates;
  flowdecode::NetflowDecoder decoder{templates};
  flowdecode::Packet packet;  // reused from datagram to datagram
};

void extractLegacy(const flowdecode::LegacyPacket& packet, ExtractContext& ctx);
void extractTemplated(const flowdecode::TemplatePacket& packet, ExtractContext& ctx);
// The path of a datagram the NetFlow/IPFIX decoder refused.
void extractSflow(std::span<const std::uint8_t> datagram, const flowdecode::Error& netflowError,
                  ExtractContext& ctx);

}  // namespace collector
