// Observations from NetFlow versions 1, 5, 6, 7 and 9 and from IPFIX.

#include <span>
#include <string>

#include "collector/extract_internal.h"
#include "netflowlib/entry.h"

namespace collector {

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

namespace {

// The Entry field a NetFlow v9 or IPFIX field fills, and the kind of value it must hold.
enum class Target : std::uint8_t {
  kNone,
  kProtocol,
  kSrcPort,
  kDstPort,
  kSrcIPv4,
  kDstIPv4,
  kSrcIPv6,
  kDstIPv6
};

// NetFlow v9 field type numbers.
constexpr std::uint16_t PROTOCOL = 4;
constexpr std::uint16_t L4SRCPORT = 7;
constexpr std::uint16_t IPV4SRCADDR = 8;
constexpr std::uint16_t L4DSTPORT = 11;
constexpr std::uint16_t IPV4DSTADDR = 12;
constexpr std::uint16_t IPV6SRCADDR = 27;
constexpr std::uint16_t IPV6DSTADDR = 28;

Target V9Target(const flowdecode::Field& f) {
  switch (f.id) {
    case PROTOCOL:
      return Target::kProtocol;
    case L4SRCPORT:
      return Target::kSrcPort;
    case IPV4SRCADDR:
      return Target::kSrcIPv4;
    case L4DSTPORT:
      return Target::kDstPort;
    case IPV4DSTADDR:
      return Target::kDstIPv4;
    case IPV6SRCADDR:
      return Target::kSrcIPv6;
    case IPV6DSTADDR:
      return Target::kDstIPv6;
    default:
      return Target::kNone;
  }
}

// IPFIX fields are recognised by their registry name. The names are
// resolved to registry entries once, so a record costs pointer compares
// rather than string compares; only enterprise-0 fields carry an entry.
struct IpfixTargets {
  struct Named {
    const flowdecode::ElementInfo* element;
    Target target;
  };
  Named byName[7];
  IpfixTargets()
      : byName{{flowdecode::FindElementByName("sourceIPv4Address"), Target::kSrcIPv4},
               {flowdecode::FindElementByName("sourceIPv6Address"), Target::kSrcIPv6},
               {flowdecode::FindElementByName("destinationIPv4Address"), Target::kDstIPv4},
               {flowdecode::FindElementByName("destinationIPv6Address"), Target::kDstIPv6},
               {flowdecode::FindElementByName("sourceTransportPort"), Target::kSrcPort},
               {flowdecode::FindElementByName("destinationTransportPort"), Target::kDstPort},
               {flowdecode::FindElementByName("protocolIdentifier"), Target::kProtocol}} {}
  Target of(const flowdecode::Field& f) const {
    if (f.element == nullptr) return Target::kNone;
    for (const Named& n : byName) {
      if (n.element == f.element) return n.target;
    }
    return Target::kNone;
  }
};

const IpfixTargets& Ipfix() {
  static const IpfixTargets targets;
  return targets;
}

bool AllZero(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// Templates that carry both the IPv4 and the IPv6 element of an endpoint
// fill the one a flow does not use with zeros, in either order; such a
// zero address must not replace the real one an earlier field gave. A
// non-zero address still replaces anything before it.
void SetAddress(netflow::IPAddr& to, std::span<const std::uint8_t> bytes) {
  if (AllZero(bytes) && !AllZero(to.span())) return;
  to = netflow::IPAddr::FromBytes(bytes);
}

// A field whose value is not of the kind its Entry field needs is skipped
// as if absent; so is an address of any length but 4 (IPv4 elements) or
// 16 (IPv6 elements), which could not travel on as an address.
void Apply(Target target, const flowdecode::Field& f, netflow::Entry& e) {
  if (target == Target::kNone) return;
  using Kind = flowdecode::Value::Kind;
  const flowdecode::Value v = f.value();
  switch (target) {
    case Target::kProtocol:
      if (v.kind == Kind::kUnsigned && v.u <= 0xff) e.Protocol = static_cast<std::uint8_t>(v.u);
      break;
    case Target::kSrcPort:
    case Target::kDstPort:
      if (v.kind == Kind::kUnsigned && f.length() <= 2) {
        (target == Target::kSrcPort ? e.SrcPort : e.DstPort) = static_cast<std::uint16_t>(v.u);
      }
      break;
    case Target::kSrcIPv4:
    case Target::kDstIPv4:
      if (v.kind == Kind::kIPv4 && f.length() == 4) {
        SetAddress(target == Target::kSrcIPv4 ? e.SrcIP : e.DstIP, f.bytes);
      }
      break;
    case Target::kSrcIPv6:
    case Target::kDstIPv6:
      if (v.kind == Kind::kIPv6 && f.length() == 16) {
        SetAddress(target == Target::kSrcIPv6 ? e.SrcIP : e.DstIP, f.bytes);
      }
      break;
    case Target::kNone:
      break;
  }
}

// A record of a template whose key fields were placed when it was learned:
// the same rules as Apply, without walking the fields.
void ApplyPlan(const flowdecode::KeyPlan& plan, std::span<const std::uint8_t> record, netflow::Entry& e) {
  using Role = flowdecode::KeyField::Role;
  for (const flowdecode::KeyField& k : plan.fields()) {
    switch (k.role) {
      case Role::kProtocol:
        if (const std::uint64_t v = k.number(record); v <= 0xff) e.Protocol = static_cast<std::uint8_t>(v);
        break;
      case Role::kSrcPort:
        e.SrcPort = static_cast<std::uint16_t>(k.number(record));
        break;
      case Role::kDstPort:
        e.DstPort = static_cast<std::uint16_t>(k.number(record));
        break;
      case Role::kSrcAddr:
        SetAddress(e.SrcIP, k.bytes(record));
        break;
      case Role::kDstAddr:
        SetAddress(e.DstIP, k.bytes(record));
        break;
    }
  }
}

}  // namespace

void ReadKeyByWalk(const flowdecode::DataRecord& rec, bool v9, netflow::Entry& e) {
  const IpfixTargets& ipfix = Ipfix();
  flowdecode::DataRecord::FieldReader fields(rec);
  flowdecode::Field f;
  // Later fields overwrite earlier ones for the same Entry field, but for zero addresses.
  while (fields.next(f)) Apply(v9 ? V9Target(f) : ipfix.of(f), f, e);
}

bool ReadKeyByPlan(const flowdecode::DataRecord& rec, netflow::Entry& e) {
  const flowdecode::KeyPlan& plan = rec.tmpl().keyPlan();
  if (!plan.fits(rec.bytes().size())) return false;
  ApplyPlan(plan, rec.bytes(), e);
  return true;
}

void extractTemplated(const flowdecode::TemplatePacket& packet, ExtractContext& ctx) {
  const bool debug = ctx.settings.Debug;
  const bool v9 = packet.version == flowdecode::kNetflowV9;
  for (const flowdecode::DataSet& set : packet.dataSets) {
    // Sampler and interface tables and the like: counted by the accounting, no observation.
    if (set.tmpl->options()) continue;
    flowdecode::DataSet::RecordReader records(set);
    flowdecode::DataRecord rec;
    while (records.next(rec)) {
      if (debug && v9) {
        std::string text;
        rec.appendText(text);
        ctx.logger.Debugf("RAW DATA: {}\n", text);
      }
      netflow::Entry e = NewEntry(packet.version, ctx);
      // Records of a template with a key field at a varying offset are walked.
      if (!ReadKeyByPlan(rec, e)) ReadKeyByWalk(rec, v9, e);
      if (debug) {
        if (v9) {
          ctx.logger.Debugf("V9 record: {}\n", netflow::EntryText(e));
        } else {
          ctx.logger.Debugf("V10 record: {}\n", netflow::EntryText(e));
        }
      }
      ctx.batch.Add(e);
    }
  }
}

}  // namespace collector
