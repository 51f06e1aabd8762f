#pragma once

// Builders for flow-export datagrams, shared by the tests, the fuzz seed
// corpus and flowgen. Each builder reads as the packet it makes:
//
//   auto d = packetbuild::V5Datagram{}.record("10.0.0.1", 53, "10.0.0.2", 4000, 17).bytes();
//
// They make well-formed packets by default and offer just enough knobs
// (counts, lengths, trailing bytes) to make the malformed ones tests need.
// Header-only, standard library only.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace packetbuild {

using Bytes = std::vector<std::uint8_t>;

// Big-endian writer.
class Writer {
 public:
  Writer& u8(std::uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  Writer& u16(std::uint16_t v) {
    return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v));
  }
  Writer& u32(std::uint32_t v) {
    return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v));
  }
  Writer& u64(std::uint64_t v) {
    return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v));
  }
  template <typename Range>
  Writer& raw(const Range& r) {
    b_.insert(b_.end(), std::begin(r), std::end(r));
    return *this;
  }
  Writer& zeros(std::size_t n) {
    b_.insert(b_.end(), n, 0);
    return *this;
  }
  // An address from its text: 4 bytes for dotted IPv4, 16 for IPv6.
  Writer& addr(std::string_view text);
  // An IPFIX variable-length value: 1-byte length, or 255 and a 2-byte length.
  Writer& varlen(const Bytes& value, bool forceLong = false) {
    if (value.size() < 255 && !forceLong) {
      u8(static_cast<std::uint8_t>(value.size()));
    } else {
      u8(255).u16(static_cast<std::uint16_t>(value.size()));
    }
    return raw(value);
  }
  void patch16(std::size_t at, std::uint16_t v) {
    b_.at(at) = static_cast<std::uint8_t>(v >> 8);
    b_.at(at + 1) = static_cast<std::uint8_t>(v);
  }
  void patch32(std::size_t at, std::uint32_t v) {
    patch16(at, static_cast<std::uint16_t>(v >> 16));
    patch16(at + 2, static_cast<std::uint16_t>(v));
  }
  std::size_t size() const { return b_.size(); }
  const Bytes& bytes() const { return b_; }
  Bytes take() { return std::move(b_); }

 private:
  Bytes b_;
};

// --- addresses -----------------------------------------------------------

inline std::array<std::uint8_t, 4> IPv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  int part = 0;
  unsigned value = 0;
  bool digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<unsigned>(c - '0');
      digit = true;
      if (value > 255) throw std::invalid_argument("IPv4: part above 255");
    } else if (c == '.' && digit && part < 3) {
      out[static_cast<std::size_t>(part++)] = static_cast<std::uint8_t>(value);
      value = 0;
      digit = false;
    } else {
      throw std::invalid_argument("IPv4: bad text");
    }
  }
  if (part != 3 || !digit) throw std::invalid_argument("IPv4: bad text");
  out[3] = static_cast<std::uint8_t>(value);
  return out;
}

// IPv6 text with an optional "::" (no embedded IPv4 tail, no zone).
inline std::array<std::uint8_t, 16> IPv6(std::string_view text) {
  std::vector<std::uint16_t> head, tail;
  std::vector<std::uint16_t>* cur = &head;
  std::size_t i = 0;
  if (text.substr(0, 2) == "::") {
    cur = &tail;
    i = 2;
  }
  while (i < text.size()) {
    unsigned v = 0;
    std::size_t n = 0;
    while (i < text.size() && text[i] != ':') {
      char c = text[i++];
      unsigned d = (c >= '0' && c <= '9')   ? static_cast<unsigned>(c - '0')
                   : (c >= 'a' && c <= 'f') ? static_cast<unsigned>(c - 'a' + 10)
                   : (c >= 'A' && c <= 'F') ? static_cast<unsigned>(c - 'A' + 10)
                                            : 99;
      if (d > 15 || ++n > 4) throw std::invalid_argument("IPv6: bad text");
      v = v * 16 + d;
    }
    if (n == 0) throw std::invalid_argument("IPv6: bad text");
    cur->push_back(static_cast<std::uint16_t>(v));
    if (i < text.size()) {
      i++;  // ':'
      if (i < text.size() && text[i] == ':') {
        if (cur == &tail) throw std::invalid_argument("IPv6: two '::'");
        cur = &tail;
        i++;
      }
    }
  }
  if (head.size() + tail.size() > 8 || (cur == &head && head.size() != 8)) {
    throw std::invalid_argument("IPv6: wrong number of groups");
  }
  std::array<std::uint8_t, 16> out{};
  for (std::size_t g = 0; g < head.size(); g++) {
    out[2 * g] = static_cast<std::uint8_t>(head[g] >> 8);
    out[2 * g + 1] = static_cast<std::uint8_t>(head[g]);
  }
  for (std::size_t g = 0; g < tail.size(); g++) {
    std::size_t at = 16 - 2 * (tail.size() - g);
    out[at] = static_cast<std::uint8_t>(tail[g] >> 8);
    out[at + 1] = static_cast<std::uint8_t>(tail[g]);
  }
  return out;
}

inline Writer& Writer::addr(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return raw(IPv6(text));
  return raw(IPv4(text));
}

// --- NetFlow versions 1, 5, 6 and 7 ----------------------------------------

struct LegacyFlow {
  std::string_view src = "10.0.0.1";
  std::uint16_t srcPort = 0;
  std::string_view dst = "10.0.0.2";
  std::uint16_t dstPort = 0;
  std::uint8_t protocol = 6;
  std::uint32_t packets = 1;
  std::uint32_t octets = 64;
};

class LegacyDatagram {
 public:
  explicit LegacyDatagram(std::uint16_t version) : version_(version) {
    if (version != 1 && version != 5 && version != 6 && version != 7) {
      throw std::invalid_argument("LegacyDatagram: version must be 1, 5, 6 or 7");
    }
  }
  LegacyDatagram& record(const LegacyFlow& f) {
    flows_.push_back(f);
    return *this;
  }
  LegacyDatagram& record(std::string_view src, std::uint16_t srcPort, std::string_view dst,
                         std::uint16_t dstPort, std::uint8_t protocol = 6) {
    return record(LegacyFlow{src, srcPort, dst, dstPort, protocol});
  }
  // The header count to write instead of the number of records.
  LegacyDatagram& count(std::uint16_t n) {
    count_ = n;
    countSet_ = true;
    return *this;
  }
  LegacyDatagram& sequence(std::uint32_t s) {
    sequence_ = s;
    return *this;
  }
  // Engine type and id (versions 5 and 6).
  LegacyDatagram& engine(std::uint8_t type, std::uint8_t id) {
    engineType_ = type;
    engineId_ = id;
    return *this;
  }
  LegacyDatagram& uptime(std::uint32_t ms) {
    uptime_ = ms;
    return *this;
  }
  // Bytes appended after the records.
  LegacyDatagram& trailing(const Bytes& extra) {
    trailing_ = extra;
    return *this;
  }

  static std::size_t HeaderBytes(std::uint16_t version) { return version == 1 ? 16 : 24; }
  static std::size_t RecordBytes(std::uint16_t version) { return version <= 5 ? 48 : 52; }

  Bytes bytes() const {
    Writer w;
    w.u16(version_).u16(countSet_ ? count_ : static_cast<std::uint16_t>(flows_.size()));
    w.u32(uptime_).u32(1700000000).u32(0);
    if (version_ != 1) w.u32(sequence_).u8(engineType_).u8(engineId_).u16(0);
    for (const LegacyFlow& f : flows_) {
      w.addr(f.src).addr(f.dst).addr("0.0.0.0");  // next hop
      w.u16(1).u16(2);                            // input, output interface
      w.u32(f.packets).u32(f.octets);
      w.u32(uptime_ > 1000 ? uptime_ - 1000 : 0).u32(uptime_);  // first, last
      w.u16(f.srcPort).u16(f.dstPort);
      if (version_ == 1) {
        w.u16(0).u8(f.protocol).u8(0).u8(0x18).zeros(7);  // pad, prot, tos, flags, pad
      } else {
        w.u8(0).u8(0x18).u8(f.protocol).u8(0);  // pad, tcp flags, prot, tos
        w.u16(64500).u16(64501).u8(24).u8(16);  // src/dst AS, masks
        if (version_ == 5) {
          w.u16(0);
        } else if (version_ == 6) {
          w.u8(0).u8(0).addr("0.0.0.0");  // encapsulation sizes, peer next hop
        } else {
          w.u16(0).addr("0.0.0.0");  // flags, router shortcut
        }
      }
    }
    w.raw(trailing_);
    return w.take();
  }

 private:
  std::uint16_t version_;
  std::vector<LegacyFlow> flows_;
  std::uint16_t count_ = 0;
  bool countSet_ = false;
  std::uint32_t sequence_ = 0;
  std::uint8_t engineType_ = 0;
  std::uint8_t engineId_ = 0;
  std::uint32_t uptime_ = 360000;
  Bytes trailing_;
};

struct V1Datagram : LegacyDatagram {
  V1Datagram() : LegacyDatagram(1) {}
};
struct V5Datagram : LegacyDatagram {
  V5Datagram() : LegacyDatagram(5) {}
};
struct V6Datagram : LegacyDatagram {
  V6Datagram() : LegacyDatagram(6) {}
};
struct V7Datagram : LegacyDatagram {
  V7Datagram() : LegacyDatagram(7) {}
};

// --- NetFlow version 9 and IPFIX -------------------------------------------

struct FieldSpec {
  std::uint16_t id = 0;
  std::uint16_t length = 0;      // 65535: variable length (IPFIX)
  std::uint32_t enterprise = 0;  // IPFIX: written with the enterprise bit when not 0
};
struct TemplateSpec {
  std::uint16_t id = 0;
  std::vector<FieldSpec> fields;
};
struct OptionsTemplateSpec {
  std::uint16_t id = 0;
  std::vector<FieldSpec> scope;    // what the options describe: an interface, a sampler, the exporter
  std::vector<FieldSpec> options;  // what is said of it
};

// The common shape of a v9 packet and an IPFIX message: a header and sets.
class TemplatedMessage {
 public:
  // Several template records in one template set.
  TemplatedMessage& templateSet(const std::vector<TemplateSpec>& templates) {
    Writer body;
    for (const TemplateSpec& t : templates) {
      body.u16(t.id).u16(static_cast<std::uint16_t>(t.fields.size()));
      for (const FieldSpec& f : t.fields) writeField(body, f);
      records_++;
    }
    return set(ipfix() ? 2 : 0, body.take());
  }
  TemplatedMessage& templateSet(std::uint16_t id, const std::vector<FieldSpec>& fields) {
    return templateSet(std::vector<TemplateSpec>{{id, fields}});
  }
  // Several options template records in one options template set. One
  // without fields is, in IPFIX, a withdrawal (id 3: of every options
  // template of the domain).
  TemplatedMessage& optionsTemplateSet(const std::vector<OptionsTemplateSpec>& templates) {
    Writer body;
    for (const OptionsTemplateSpec& t : templates) {
      const auto count = static_cast<std::uint16_t>(t.scope.size() + t.options.size());
      body.u16(t.id);
      if (ipfix()) {
        body.u16(count);
        if (count > 0) body.u16(static_cast<std::uint16_t>(t.scope.size()));
      } else {
        body.u16(static_cast<std::uint16_t>(4 * t.scope.size()))
            .u16(static_cast<std::uint16_t>(4 * t.options.size()));
      }
      for (const FieldSpec& f : t.scope) writeField(body, f);
      for (const FieldSpec& f : t.options) writeField(body, f);
      records_++;
    }
    return set(ipfix() ? 3 : 1, body.take());
  }
  TemplatedMessage& optionsTemplateSet(std::uint16_t id, const std::vector<FieldSpec>& scope,
                                       const std::vector<FieldSpec>& options) {
    return optionsTemplateSet(std::vector<OptionsTemplateSpec>{{id, scope, options}});
  }
  // Records laid out by the caller (see Writer), padded to 4 bytes.
  TemplatedMessage& dataSet(std::uint16_t id, const std::vector<Bytes>& records, bool pad = true) {
    Writer body;
    for (const Bytes& r : records) body.raw(r);
    records_ += static_cast<std::uint16_t>(records.size());
    std::size_t padding = pad ? (4 - (body.size() + 4) % 4) % 4 : 0;
    // IPFIX padding must be shorter than any record of the set, or it would read as one.
    for (const Bytes& r : records) {
      if (ipfix() && padding >= r.size()) padding = 0;
    }
    body.zeros(padding);
    return set(id, body.take());
  }
  // Any set: id, then a length of 4 + body (or the given length).
  TemplatedMessage& set(std::uint16_t id, const Bytes& body, int lengthOverride = -1) {
    body_.u16(id).u16(static_cast<std::uint16_t>(lengthOverride >= 0 ? lengthOverride : body.size() + 4));
    body_.raw(body);
    return *this;
  }
  TemplatedMessage& rawBytes(const Bytes& b) {
    body_.raw(b);
    return *this;
  }
  TemplatedMessage& domain(std::uint32_t d) {
    domain_ = d;
    return *this;
  }
  TemplatedMessage& sequence(std::uint32_t s) {
    sequence_ = s;
    return *this;
  }
  // NetFlow v9: the exporter's system uptime in milliseconds.
  TemplatedMessage& uptime(std::uint32_t ms) {
    uptime_ = ms;
    return *this;
  }

  Bytes bytes() const {
    Writer w;
    if (ipfix()) {
      w.u16(10)
          .u16(static_cast<std::uint16_t>(16 + body_.size()))
          .u32(1700000000)
          .u32(sequence_)
          .u32(domain_);
    } else {
      w.u16(9).u16(records_).u32(uptime_).u32(1700000000).u32(sequence_).u32(domain_);
    }
    w.raw(body_.bytes());
    return w.take();
  }

 protected:
  explicit TemplatedMessage(std::uint16_t version) : version_(version) {}

 private:
  bool ipfix() const { return version_ == 10; }
  void writeField(Writer& w, const FieldSpec& f) const {
    if (ipfix() && f.enterprise != 0) {
      w.u16(static_cast<std::uint16_t>(f.id | 0x8000)).u16(f.length).u32(f.enterprise);
    } else {
      w.u16(f.id).u16(f.length);
    }
  }

  std::uint16_t version_;
  Writer body_;
  std::uint16_t records_ = 0;
  std::uint32_t domain_ = 0;
  std::uint32_t sequence_ = 0;
  std::uint32_t uptime_ = 360000;
};

struct V9Datagram : TemplatedMessage {
  V9Datagram() : TemplatedMessage(9) {}
};
struct IpfixMessage : TemplatedMessage {
  IpfixMessage() : TemplatedMessage(10) {}
};

// Field ids shared by NetFlow v9 and the IANA IPFIX registry.
namespace field {
inline constexpr std::uint16_t kProtocol = 4;
inline constexpr std::uint16_t kSrcPort = 7;
inline constexpr std::uint16_t kSrcIPv4 = 8;
inline constexpr std::uint16_t kDstPort = 11;
inline constexpr std::uint16_t kDstIPv4 = 12;
inline constexpr std::uint16_t kSrcIPv6 = 27;
inline constexpr std::uint16_t kDstIPv6 = 28;
inline constexpr std::uint16_t kOctets = 1;
inline constexpr std::uint16_t kPackets = 2;
inline constexpr std::uint16_t kInterfaceName = 82;  // a string, variable length in IPFIX
}  // namespace field

// The usual IPv4 five-tuple template and a record for it.
inline std::vector<FieldSpec> FiveTupleV4() {
  return {{field::kSrcIPv4, 4},
          {field::kDstIPv4, 4},
          {field::kSrcPort, 2},
          {field::kDstPort, 2},
          {field::kProtocol, 1}};
}
inline std::vector<FieldSpec> FiveTupleV6() {
  return {{field::kSrcIPv6, 16},
          {field::kDstIPv6, 16},
          {field::kSrcPort, 2},
          {field::kDstPort, 2},
          {field::kProtocol, 1}};
}
// A record for either five-tuple template (the address texts pick IPv4 or IPv6).
inline Bytes FiveTupleRecord(std::string_view src, std::uint16_t srcPort, std::string_view dst,
                             std::uint16_t dstPort, std::uint8_t protocol) {
  return Writer{}.addr(src).addr(dst).u16(srcPort).u16(dstPort).u8(protocol).take();
}

// A router's usual v9 template, 18 fields of fixed length: counters, the
// five-tuple, interfaces, masks, next hop, AS numbers and switching times.
inline std::vector<FieldSpec> RouterV9Template() {
  return {{1, 4},  {2, 4},  {4, 1},  {5, 1},  {6, 1},  {7, 2},  {8, 4},  {9, 1},  {10, 2},
          {11, 2}, {12, 4}, {13, 1}, {14, 2}, {15, 4}, {16, 2}, {17, 2}, {21, 4}, {22, 4}};
}
// The same in IPFIX terms, 14 fields, with 64-bit counters and millisecond times.
inline std::vector<FieldSpec> RouterIpfixTemplate() {
  return {{1, 8},  {2, 8},  {4, 1},  {5, 1},  {6, 2},  {7, 2},   {8, 4},
          {10, 4}, {11, 2}, {12, 4}, {14, 4}, {15, 4}, {152, 8}, {153, 8}};
}
// A record for a template of fixed-length fields such as those two: the
// five-tuple fields (1-byte protocol, 2-byte ports, IPv4 addresses) from the
// arguments, every other byte counting up from fill.
inline Bytes FlowRecord(const std::vector<FieldSpec>& fields, std::string_view src, std::uint16_t srcPort,
                        std::string_view dst, std::uint16_t dstPort, std::uint8_t protocol,
                        std::uint8_t fill = 0) {
  Writer w;
  for (const FieldSpec& f : fields) {
    if (f.enterprise == 0 && f.id == field::kProtocol && f.length == 1) {
      w.u8(protocol);
    } else if (f.enterprise == 0 && (f.id == field::kSrcPort || f.id == field::kDstPort) && f.length == 2) {
      w.u16(f.id == field::kSrcPort ? srcPort : dstPort);
    } else if (f.enterprise == 0 && (f.id == field::kSrcIPv4 || f.id == field::kDstIPv4) && f.length == 4) {
      w.addr(f.id == field::kSrcIPv4 ? src : dst);
    } else if (f.length == 65535) {
      w.varlen(Bytes{'e', 't', 'h', static_cast<std::uint8_t>('0' + fill++ % 10)});
    } else {
      for (std::uint16_t b = 0; b < f.length; ++b) w.u8(fill++);
    }
  }
  return w.take();
}

// --- sampled packets -------------------------------------------------------------

inline Bytes TcpSegment(std::uint16_t srcPort, std::uint16_t dstPort, std::uint8_t flags = 0x18,
                        const Bytes& payload = {}) {
  Writer w;
  w.u16(srcPort).u16(dstPort).u32(1000).u32(2000).u8(5 << 4).u8(flags).u16(65535).u16(0).u16(0);
  return w.raw(payload).take();
}
inline Bytes UdpDatagram(std::uint16_t srcPort, std::uint16_t dstPort, const Bytes& payload = {}) {
  Writer w;
  w.u16(srcPort).u16(dstPort).u16(static_cast<std::uint16_t>(8 + payload.size())).u16(0);
  return w.raw(payload).take();
}
inline Bytes IcmpEcho() {
  return Writer{}.u8(8).u8(0).u16(0).u16(1).u16(1).take();
}

struct Ipv4Options {
  std::uint8_t ttl = 64;
  std::uint16_t fragmentOffset = 0;  // in 8-byte units
  std::size_t optionBytes = 0;       // a multiple of 4
};
inline Bytes Ipv4Packet(std::string_view src, std::string_view dst, std::uint8_t protocol,
                        const Bytes& payload, const Ipv4Options& o = {}) {
  const std::size_t headerBytes = 20 + o.optionBytes;
  Writer w;
  w.u8(static_cast<std::uint8_t>(0x40 | (headerBytes / 4))).u8(0);
  w.u16(static_cast<std::uint16_t>(headerBytes + payload.size())).u16(1).u16(o.fragmentOffset);
  w.u8(o.ttl).u8(protocol).u16(0).addr(src).addr(dst);
  w.zeros(o.optionBytes);
  // The header checksum, so that captures of these packets look right.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < headerBytes; i += 2) sum += (w.bytes()[i] << 8) | w.bytes()[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  w.patch16(10, static_cast<std::uint16_t>(~sum));
  return w.raw(payload).take();
}
inline Bytes Ipv6Packet(std::string_view src, std::string_view dst, std::uint8_t nextHeader,
                        const Bytes& payload) {
  Writer w;
  w.u32(0x60000000).u16(static_cast<std::uint16_t>(payload.size())).u8(nextHeader).u8(64).addr(src).addr(dst);
  return w.raw(payload).take();
}
inline constexpr std::uint16_t kEtherIPv4 = 0x0800;
inline constexpr std::uint16_t kEtherIPv6 = 0x86dd;
// An Ethernet frame, with one 802.1Q tag when vlan is not negative.
struct VlanTag {
  std::uint16_t tpid = 0x8100;  // 0x8100, 0x88a8 (802.1ad service tag), 0x9100
  std::uint16_t tci = 0;
};
// A frame behind the given VLAN tags, outermost first.
inline Bytes EthernetFrame(std::uint16_t etherType, const Bytes& payload, const std::vector<VlanTag>& tags) {
  Writer w;
  w.raw(Bytes{0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c}).raw(Bytes{0x00, 0x1b, 0x21, 0x01, 0x02, 0x03});
  for (const VlanTag& t : tags) w.u16(t.tpid).u16(t.tci);
  return w.u16(etherType).raw(payload).take();
}
inline Bytes EthernetFrame(std::uint16_t etherType, const Bytes& payload, int vlan = -1) {
  if (vlan < 0) return EthernetFrame(etherType, payload, std::vector<VlanTag>{});
  return EthernetFrame(etherType, payload, {VlanTag{0x8100, static_cast<std::uint16_t>(vlan)}});
}

// --- sFlow version 5 ------------------------------------------------------------

inline constexpr std::uint32_t kHeaderEthernet = 1;
inline constexpr std::uint32_t kHeaderIPv4 = 11;
inline constexpr std::uint32_t kHeaderIPv6 = 12;

// A flow or counter record: format (enterprise << 12 | format) and body.
inline Bytes SflowRecord(std::uint32_t dataFormat, const Bytes& body) {
  return Writer{}.u32(dataFormat).u32(static_cast<std::uint32_t>(body.size())).raw(body).take();
}
// A raw packet header record of the given sampled bytes (padded to 4).
// headerSize overrides the size written, for records that lie about it.
inline Bytes RawPacketHeader(std::uint32_t headerProtocol, const Bytes& header,
                             std::int64_t headerSize = -1) {
  Writer w;
  w.u32(headerProtocol).u32(static_cast<std::uint32_t>(header.size() + 4)).u32(4);
  w.u32(static_cast<std::uint32_t>(headerSize >= 0 ? headerSize : static_cast<std::int64_t>(header.size())));
  w.raw(header).zeros((4 - header.size() % 4) % 4);
  return SflowRecord(1, w.bytes());
}
// Generic interface counters (counter record format 1).
inline Bytes GenericInterfaceCounters(std::uint32_t ifIndex, std::uint64_t inOctets,
                                      std::uint64_t outOctets) {
  Writer w;
  w.u32(ifIndex).u32(6).u64(1000000000).u32(1).u32(3).u64(inOctets);
  w.u32(100).u32(0).u32(0).u32(0).u32(0).u32(0);
  w.u64(outOctets).u32(200).u32(0).u32(0).u32(0).u32(0).u32(0);
  return SflowRecord(1, w.bytes());
}

// A sampling source: its type (0 interface, 1 VLAN, 2 physical entity) and index.
struct SflowSource {
  std::uint32_t type = 0;
  std::uint32_t index = 0;
};

class SflowDatagram {
 public:
  SflowDatagram& version(std::uint32_t v) {
    version_ = v;
    return *this;
  }
  // IPv4 text gives address type 1, IPv6 text type 2.
  SflowDatagram& agent(std::string_view text) {
    agent_ = std::string(text);
    return *this;
  }
  SflowDatagram& subAgent(std::uint32_t id) {
    subAgent_ = id;
    return *this;
  }
  // The datagram sequence number.
  SflowDatagram& sequence(std::uint32_t s) {
    sequence_ = s;
    return *this;
  }
  // Samples are numbered 1, 2, 3, ... in the order they are added, whatever
  // their type and source, unless sampleSequence sets the next number. A
  // device numbers each source's flow samples (and, apart, its counter
  // samples) on from datagram to datagram: the overloads taking a source and
  // a number build such streams.
  SflowDatagram& sampleSequence(std::uint32_t next) {
    sampleSeq_ = next - 1;
    return *this;
  }
  // The number the next sample without one of its own gets.
  std::uint32_t nextSampleSequence() const { return sampleSeq_ + 1; }

  SflowDatagram& flowSample(const std::vector<Bytes>& records, std::uint32_t samplingRate = 1000) {
    return flowSample(SflowSource{0, 3}, ++sampleSeq_, records, samplingRate);
  }
  SflowDatagram& flowSample(SflowSource source, std::uint32_t sequence, const std::vector<Bytes>& records,
                            std::uint32_t samplingRate = 1000) {
    Writer w;
    w.u32(sequence).u32(source.type << 24 | (source.index & 0xffffff));
    w.u32(samplingRate).u32(samplingRate * sequence).u32(0).u32(3).u32(4);
    return sample(1, withRecords(w, records));
  }
  SflowDatagram& expandedFlowSample(const std::vector<Bytes>& records, std::uint32_t samplingRate = 1000) {
    return expandedFlowSample(SflowSource{0, 70000}, ++sampleSeq_, records, samplingRate);
  }
  SflowDatagram& expandedFlowSample(SflowSource source, std::uint32_t sequence,
                                    const std::vector<Bytes>& records, std::uint32_t samplingRate = 1000) {
    Writer w;
    w.u32(sequence).u32(source.type).u32(source.index).u32(samplingRate).u32(samplingRate * sequence).u32(0);
    w.u32(0).u32(70000).u32(0).u32(70001);  // input and output as format and value
    return sample(3, withRecords(w, records));
  }
  SflowDatagram& counterSample(const std::vector<Bytes>& records) {
    return counterSample(SflowSource{0, 3}, ++sampleSeq_, records);
  }
  SflowDatagram& counterSample(SflowSource source, std::uint32_t sequence,
                               const std::vector<Bytes>& records) {
    Writer w;
    w.u32(sequence).u32(source.type << 24 | (source.index & 0xffffff));
    return sample(2, withRecords(w, records));
  }
  SflowDatagram& expandedCounterSample(const std::vector<Bytes>& records) {
    Writer w;
    sampleSeq_++;
    w.u32(sampleSeq_).u32(0).u32(70000);
    return sample(4, withRecords(w, records));
  }
  // Any sample: type (enterprise << 12 | format) and body; length as given
  // or the body's.
  SflowDatagram& sample(std::uint32_t dataFormat, const Bytes& body, std::int64_t length = -1) {
    samples_.u32(dataFormat)
        .u32(static_cast<std::uint32_t>(length >= 0 ? length : static_cast<std::int64_t>(body.size())));
    samples_.raw(body);
    sampleCount_++;
    return *this;
  }
  SflowDatagram& sampleCount(std::uint32_t n) {
    countOverride_ = static_cast<std::int64_t>(n);
    return *this;
  }

  Bytes bytes() const {
    Writer w;
    w.u32(version_);
    if (agent_.find(':') != std::string::npos) {
      w.u32(2);
    } else {
      w.u32(1);
    }
    w.addr(agent_).u32(subAgent_).u32(sequence_).u32(123456);
    w.u32(countOverride_ >= 0 ? static_cast<std::uint32_t>(countOverride_) : sampleCount_);
    return w.raw(samples_.bytes()).take();
  }

 private:
  static Bytes withRecords(Writer& w, const std::vector<Bytes>& records) {
    w.u32(static_cast<std::uint32_t>(records.size()));
    for (const Bytes& r : records) w.raw(r);
    return w.take();
  }

  std::uint32_t version_ = 5;
  std::string agent_ = "192.0.2.1";
  std::uint32_t subAgent_ = 0;
  std::uint32_t sequence_ = 7;
  Writer samples_;
  std::uint32_t sampleCount_ = 0;
  std::uint32_t sampleSeq_ = 0;
  std::int64_t countOverride_ = -1;
};

}  // namespace packetbuild
