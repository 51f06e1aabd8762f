/*
 * Takes one datagram from raw bytes to entries in the batch and to its exporter's sequence
 * accounts. decodeAndExtract tries the NetFlow/IPFIX decoder first and passes what it refuses to
 * extractSflow. Either path fills a DatagramHeader and opens the sequence domain; account then
 * closes the datagram with the number of entries it added. The decoder, templates, packet buffer
 * and accounts all live in ExporterState, so they carry over from one datagram of an exporter to
 * the next.
 */
#include "collector/extract.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>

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

ExporterStatePtr NewExporterState(flowdecode::StateBudget* budget, flowdecode::DecodeScratch* shared) {
  return ExporterStatePtr(new ExporterState(budget, shared));
}

flowdecode::TemplateCache& TemplatesOf(ExporterState& exporter) {
  return exporter.templates;
}

ExporterAccounts& AccountsOf(ExporterState& exporter) {
  return exporter.accounts;
}

std::size_t ExporterStateSize() {
  return sizeof(ExporterState);
}

namespace {

FlowFormat LegacyFormat(std::uint16_t version) {
  switch (version) {
    case 1:
      return FlowFormat::kNetflowV1;
    case 5:
      return FlowFormat::kNetflowV5;
    case 6:
      return FlowFormat::kNetflowV6;
    // Reached for version 7 alone: decodeAndExtract calls ReadHeader only for versions 1, 5, 6, 7,
    // 9 and IPFIX.
    default:
      return FlowFormat::kNetflowV7;
  }
}

// What the decoded header says about the datagram's place in its exporter's
// sequence.
void ReadHeader(const flowdecode::Packet& packet, DatagramHeader& h) {
  if (packet.version == flowdecode::kNetflowV9 || packet.version == flowdecode::kIpfix) {
    const flowdecode::TemplatePacket& t = packet.templated;
    h.format = packet.version == flowdecode::kIpfix ? FlowFormat::kIpfix : FlowFormat::kNetflowV9;
    h.sequenced = true;
    h.sequence = t.sequence;
    h.domain = t.domain;
    h.unreadSets = t.unreadDataSets;
    if (h.format == FlowFormat::kNetflowV9) {
      h.units = 1;  // v9 numbers export packets
      if (t.unreadDataSets > 0) {
        // The header counts every record of the packet, templates too; not
        // every exporter keeps it right, so the sets dropped are the least.
        std::uint32_t read = t.templateRecords;
        for (const flowdecode::DataSet& set : t.dataSets) read += set.recordCount;
        // With a header count of 30, 2 template records and 20 data records read, 8 are unread. A
        // header count below what was read gives 0 instead of wrapping.
        h.unreadRecords = t.countOrLength > read ? t.countOrLength - read : 0;
      }
    } else {
      // IPFIX numbers data records, also those whose template we lack.
      for (const flowdecode::DataSet& set : t.dataSets) h.units += set.recordCount;
      // With a set left unread, units holds only the records that could be counted, so close must
      // not work out the next sequence number from it.
      h.unitsKnown = t.unreadDataSets == 0;
    }
    return;
  }
  const flowdecode::LegacyPacket& l = packet.legacy;
  h.format = LegacyFormat(packet.version);
  // Version 6's number is not kept alike by its exporters; versions 1 has none.
  h.sequenced = h.format == FlowFormat::kNetflowV5 || h.format == FlowFormat::kNetflowV7;
  h.sequence = l.flowSequence;
  h.units = l.count;  // the number counts flows
  // Engine type 1 and id 2 give 258, which DomainText splits again into "1/2" for versions 5 and
  // 6.
  h.domain = (std::uint32_t{l.engineType} << 8) | l.engineId;
}

std::string_view VerdictText(SequenceVerdict v) {
  switch (v) {
    case SequenceVerdict::kFirst:
      return "first number";
    case SequenceVerdict::kInOrder:
      return "in order";
    case SequenceVerdict::kGap:
      return "gap held";
    case SequenceVerdict::kLate:
      return "late, fills a gap";
    case SequenceVerdict::kDuplicate:
      return "behind, already counted";
    case SequenceVerdict::kRestart:
      return "exporter restarted";
  }
  return "";
}

void account(Accounting& a, const DatagramHeader& h, std::uint64_t records, ExtractContext& ctx) {
  // Only the debug lines need the Result that close returns, so the normal path uses count.
  if (!ctx.settings.Debug) {
    a.accounts->count(a.domain, h, records, *ctx.stats, a.samples);
    return;
  }
  const ExporterAccounts::Result r = a.accounts->close(a.domain, h, records, *ctx.stats, a.samples);
  // No label means that no domain is followed for this datagram, so there is no check to print.
  if (r.label == nullptr) return;
  const std::string who = fmt::format("{} ({}, domain {})", platform::EndpointText(*ctx.sender),
                                      FormatName(h.format), DomainText(*r.label));
  if (!r.checked) {
    ctx.logger.Debugf("Sequence {}: none in this format\n", who);
    return;
  }
  const std::string_view unit = CountsRecords(h.format) ? "records" : "datagrams";
  ctx.logger.Debugf("Sequence {}: {} (+{} {}), expected {}: {}{}\n", who, h.sequence,
                    h.unitsKnown ? h.units : 0, h.unitsKnown ? unit : "uncounted records", r.check.expected,
                    VerdictText(r.check.verdict),
                    r.check.missed > 0 ? fmt::format(", missed {} {}", r.check.missed, unit) : std::string());
  const ExporterAccounts::SampleTally& s = r.samples;
  if (s.checked + s.unchecked > 0) {
    ctx.logger.Debugf(
        "Flow sample sequences {}: {} checked, {} out of order, {} not followed, missed {} records\n", who,
        s.checked, s.irregular, s.unchecked, s.missed);
  }
}

}  // namespace

bool decodeAndExtract(ExporterState& exporter, std::span<const std::uint8_t> datagram, ExtractContext& ctx) {
  flowdecode::Packet& packet = exporter.packet;
  // Taken from added() rather than pending(), because the batch may flush in the middle of a
  // datagram and empty its buffer.
  const std::uint64_t before = ctx.batch.added();
  DatagramHeader header;
  Accounting accounting;
  // Both pointers are needed: Accounting::open and account dereference them without a further
  // check.
  if (ctx.stats != nullptr && ctx.sender != nullptr) accounting.accounts = &exporter.accounts;
  // Has to run before decode, which may already read this datagram with the restored templates.
  if (exporter.restored) GuardRestored(exporter, datagram);
  const flowdecode::Error err = exporter.decoder.decode(datagram, packet);
  if (err) {
    // Not NetFlow or IPFIX (every sFlow datagram starts with two zero bytes).
    extractSflow(datagram, err, ctx, header, accounting);
  } else {
    switch (packet.version) {
      case 1:
      case 5:
      case 6:
      case 7:
        extractLegacy(packet.legacy, ctx);
        ReadHeader(packet, header);
        accounting.open(header, ctx);
        break;
      case flowdecode::kNetflowV9:
      case flowdecode::kIpfix:
        extractTemplated(packet.templated, ctx);
        ReadHeader(packet, header);
        accounting.open(header, ctx);
        break;
      default:
        // The decoder accepts no other version; kept so that a new one cannot slip through silently.
        ctx.logger.Warningf("netflow version not handled: {}\n", packet.version);
        break;
    }
  }
  // Also runs when neither decoder took the datagram; the domain is then still null.
  if (accounting.accounts != nullptr) account(accounting, header, ctx.batch.added() - before, ctx);
  // The format is set as soon as a header decodes, so a datagram that gave no entry, such as one
  // with only counter samples, still returns true.
  return header.format != FlowFormat::kNone;
}

}  // namespace collector
