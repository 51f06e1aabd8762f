// Observations from sFlow version 5 datagrams: every sampled TCP-over-IPv4
// packet header gives one.

#include <algorithm>
#include <string>

#include "collector/extract_internal.h"
#include "flowdecode/sflow.h"

namespace collector {

namespace {

// Stored as Entry.Version. The protocol's own version, 5, would make these entries look like those
// of NetFlow v5, which carry their packet version.
constexpr netflow::MachineInt kSflowVersion = 15;

}  // namespace

void extractSflow(std::span<const std::uint8_t> datagram, const flowdecode::Error& netflowError,
                  ExtractContext& ctx, DatagramHeader& header, Accounting& accounting) {
  const bool debug = ctx.settings.Debug;
  flowdecode::SflowDatagram sflow;
  if (const flowdecode::Error err = flowdecode::DecodeSflow(datagram, sflow)) {
    if (debug) {
      ctx.logger.Infof(ctx.limits.sflowError, "Error {}:\n",
                       talvex::Deferred{[&] { return flowdecode::ErrorText(err); }});
    }
    // The header is left as it came, so its format stays unset and decodeAndExtract returns false.
    return;
  }
  header.format = FlowFormat::kSflow;
  header.sequenced = true;
  header.sequence = sflow.sequence;
  header.units = 1;  // the agent numbers its datagrams
  header.domain = sflow.subAgentId;
  // The length is capped at 16 before the copy, and the same value bounds the copy below.
  header.agentLen = static_cast<std::uint8_t>(std::min<std::size_t>(sflow.agentAddress.size(), 16));
  std::copy_n(sflow.agentAddress.begin(), header.agentLen, header.agent.begin());
  // Opened before the samples are walked, unlike in the NetFlow path, because each flow sample is
  // checked within this domain.
  accounting.open(header, ctx);
  bool sflowHandled = false;
  flowdecode::SflowDatagram::SampleReader samples(sflow);
  flowdecode::SflowSample sample;
  std::string text;
  while (samples.next(sample)) {
    flowdecode::SflowSample::RecordReader records(sample);
    flowdecode::SflowRecord rec;
    if (sample.isFlow()) {
      // The sample's sequence is checked before its records are looked at, so samples without a
      // TCP-over-IPv4 header count for loss as well.
      if (accounting.accounts != nullptr) {
        accounting.accounts->sample(accounting.domain, sample.sourceIdType, sample.sourceIdIndex,
                                    sample.sequence, accounting.samples);
      }
      while (records.next(rec)) {
        if (debug) {
          text.clear();
          rec.appendFlowText(text);
          ctx.logger.Debugf("FLOW Record: {}\n", text);
        }
        const flowdecode::DecodedHeaders h = rec.raw.decoded();
        // A skipped record leaves sflowHandled alone; one usable record anywhere in the datagram
        // is enough to set it.
        if (!h.hasIPv4 || !h.hasTcp) continue;
        netflow::Entry e = NewEntry(kSflowVersion, ctx);
        e.SrcIP = netflow::IPAddr::FromBytes(h.ipv4.src);
        e.SrcPort = h.tcp.srcPort;
        e.DstIP = netflow::IPAddr::FromBytes(h.ipv4.dst);
        e.DstPort = h.tcp.dstPort;
        e.Protocol = h.ipv4.protocol;
        ctx.batch.Add(e);
        sflowHandled = true;
      }
    } else if (sample.isCounter()) {
      // Counter records give no entries, so outside debug mode they are not even read.
      while (debug && records.next(rec)) {
        text.clear();
        rec.appendCounterText(text);
        ctx.logger.Debugf("COUNTER Record: {}\n", text);
      }
    } else if (debug) {
      // Samples of other types or enterprises are stepped over whole: their
      // records have no layout we know, so no "OTHER Record" lines follow.
      ctx.logger.Debugf("OTHER SampleType: {}\n", sample.type());
    }
  }
  // Reached when the datagram decoded but gave no entry, also when it held only counter samples.
  // The NetFlow error is printed because that decoder was tried first.
  if (!sflowHandled && debug) {
    ctx.logger.Infof(ctx.limits.notHandled, "flow not handled {} {}\n",
                     talvex::Deferred{[&] { return flowdecode::ErrorText(netflowError); }},
                     talvex::Deferred{[&] {
                       // The append functions add to the string, so the buffer shared with the
                       // record lines is emptied first.
                       text.clear();
                       sflow.appendText(text);
                       return text;
                     }});
  }
}

}  // namespace collector
