#pragma once

// Pieces of decodeAndExtract shared between its files; not for other callers.

#include <span>

#include "collector/extract.h"
#include "collector/template_store.h"
#include "flowdecode/error.h"
#include "flowdecode/netflow.h"
#include "netflowlib/entry.h"

namespace collector {

class ExporterState {
 public:
  ExporterState(flowdecode::StateBudget* budget, flowdecode::DecodeScratch* shared)
      : templates(budget), decoder(templates, shared), accounts(budget, &templates) {}
  flowdecode::TemplateCache templates;
  flowdecode::NetflowDecoder decoder;
  flowdecode::Packet packet;  // reused from datagram to datagram
  ExporterAccounts accounts;
  // Present while templates kept by an earlier run are in use.
  std::unique_ptr<RestoredGuard> restored;
};

// An observation of the given format, stamped with a clock reading of its own.
inline netflow::Entry NewEntry(netflow::MachineInt version, ExtractContext& ctx) {
  netflow::Entry e;
  e.Version = version;
  e.Timestamp = ctx.now();
  return e;
}

// A datagram's way through its exporter's sequence accounts, where the
// intake keeps them: the domain is opened once the header is read, an sFlow
// datagram's flow samples are checked on the extraction's pass over them,
// and the datagram is closed once its records are counted.
struct Accounting {
  ExporterAccounts* accounts = nullptr;  // none: the datagram is not accounted
  ExporterAccounts::Domain* domain = nullptr;
  ExporterAccounts::SampleTally samples;

  void open(const DatagramHeader& header, const ExtractContext& ctx) {
    if (accounts != nullptr) domain = accounts->open(header, *ctx.sender, *ctx.stats);
  }
};

void extractLegacy(const flowdecode::LegacyPacket& packet, ExtractContext& ctx);
void extractTemplated(const flowdecode::TemplatePacket& packet, ExtractContext& ctx);
// The key fields of one v9 (v9 true) or IPFIX data record into e, field by
// field; and the same by the plan its template was given when it was
// learned, false (e untouched) when the template has none.
void ReadKeyByWalk(const flowdecode::DataRecord& rec, bool v9, netflow::Entry& e);
bool ReadKeyByPlan(const flowdecode::DataRecord& rec, netflow::Entry& e);
// The path of a datagram the NetFlow/IPFIX decoder refused. Fills header
// from the sFlow datagram's header when it decodes, and opens it in the
// accounts.
void extractSflow(std::span<const std::uint8_t> datagram, const flowdecode::Error& netflowError,
                  ExtractContext& ctx, DatagramHeader& header, Accounting& accounting);

}  // namespace collector
