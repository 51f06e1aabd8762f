#pragma once

// The sFlow version 5 decoder. Stateless: a datagram is checked whole by
// DecodeSflow and then read in place through the readers below, which
// allocate nothing. Views stay valid as long as the datagram.

#include <cstdint>
#include <span>
#include <string>

#include "flowdecode/byte_reader.h"
#include "flowdecode/error.h"

namespace flowdecode {

// Sampled headers above this size are not delivered; below the minimum
// nothing is decoded from them.
inline constexpr std::size_t kSflowMaxHeaderSize = 1500;
inline constexpr std::size_t kSflowMinDecodedHeader = 14;

// Sample types (enterprise 0).
inline constexpr std::uint32_t kSflowFlowSample = 1;
inline constexpr std::uint32_t kSflowCounterSample = 2;
inline constexpr std::uint32_t kSflowExpandedFlowSample = 3;
inline constexpr std::uint32_t kSflowExpandedCounterSample = 4;
// Flow record format of a raw packet header, and its header protocols.
inline constexpr std::uint32_t kSflowRawPacketHeader = 1;
inline constexpr std::uint32_t kHeaderProtocolEthernet = 1;
inline constexpr std::uint32_t kHeaderProtocolIPv4 = 11;
inline constexpr std::uint32_t kHeaderProtocolIPv6 = 12;

struct EthernetHeader {
  std::span<const std::uint8_t> dst, src;  // 6 bytes each
  std::uint16_t etherType = 0;             // after the VLAN tags, if any
  std::uint8_t tags = 0;                   // VLAN tags stepped over: 0, 1 or 2
  std::uint16_t vlan = 0;                  // VLAN id of the outer tag
  std::uint16_t innerVlan = 0;             // VLAN id of the inner tag
};

struct IPv4Header {
  std::uint8_t headerLength = 0;  // bytes
  std::uint8_t tos = 0;
  std::uint16_t totalLength = 0;
  std::uint16_t id = 0;
  std::uint16_t fragmentOffset = 0;  // in 8-byte units
  bool moreFragments = false;
  std::uint8_t ttl = 0;
  std::uint8_t protocol = 0;
  std::span<const std::uint8_t> src, dst;  // 4 bytes each
};

struct TcpHeader {
  std::uint16_t srcPort = 0, dstPort = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
};

struct UdpHeader {
  std::uint16_t srcPort = 0, dstPort = 0, length = 0;
};

struct IcmpHeader {
  std::uint8_t type = 0, code = 0;
};

// The headers found in a sampled packet, as far as its bytes reach.
struct DecodedHeaders {
  bool hasEthernet = false, hasIPv4 = false, hasTcp = false, hasUdp = false, hasIcmp = false;
  EthernetHeader ethernet;
  IPv4Header ipv4;
  TcpHeader tcp;
  UdpHeader udp;
  IcmpHeader icmp;
};

// Ethernet (up to two VLAN tags stepped over: 0x8100, 0x88a8, 0x9100) or bare IPv4, then TCP, UDP or
// ICMP by the IPv4 protocol field. IPv6 is not decoded. Fewer than 14 bytes
// are not decoded at all.
DecodedHeaders DecodeHeaders(std::uint32_t headerProtocol, std::span<const std::uint8_t> header);

struct RawPacketHeader {
  std::uint32_t protocol = 0;
  std::uint32_t frameLength = 0;
  std::uint32_t stripped = 0;
  std::span<const std::uint8_t> header;  // header size bytes, without the padding
  DecodedHeaders decoded() const { return DecodeHeaders(protocol, header); }
};

// A record of a flow or counter sample.
struct SflowRecord {
  std::uint32_t enterprise = 0;
  std::uint32_t format = 0;
  std::span<const std::uint8_t> data;
  // Flow samples deliver only raw packet headers; this is their content.
  RawPacketHeader raw;

  // A readable form: the kind and its fields.
  void appendFlowText(std::string& out) const;
  void appendCounterText(std::string& out) const;
};

struct SflowSample {
  std::uint32_t enterprise = 0;
  std::uint32_t format = 0;  // the sample type
  std::uint32_t sequence = 0;
  std::uint32_t sourceIdType = 0;
  std::uint32_t sourceIdIndex = 0;
  // Flow samples only.
  std::uint32_t samplingRate = 0, samplePool = 0, drops = 0, input = 0, output = 0;
  std::uint32_t recordCount = 0;
  std::span<const std::uint8_t> records;  // the record area; empty for other sample types

  bool isFlow() const {
    return enterprise == 0 && (format == kSflowFlowSample || format == kSflowExpandedFlowSample);
  }
  bool isCounter() const {
    return enterprise == 0 && (format == kSflowCounterSample || format == kSflowExpandedCounterSample);
  }
  // The sample type number as carried: enterprise in the upper 20 bits, format in the lower 12.
  std::uint32_t type() const { return (enterprise << 12) | format; }

  // Walks the records that are delivered: raw packet headers of at most
  // kSflowMaxHeaderSize bytes for flow samples, every record for counter
  // samples, none for other types.
  class RecordReader {
   public:
    explicit RecordReader(const SflowSample& s) : sample_(&s), reader_(s.records) {}
    bool next(SflowRecord& out);

   private:
    const SflowSample* sample_;
    ByteReader reader_;
    std::uint32_t done_ = 0;
  };
};

struct SflowDatagram {
  std::uint32_t version = 0;
  std::uint32_t agentAddressType = 0;
  std::span<const std::uint8_t> agentAddress;
  std::uint32_t subAgentId = 0;
  std::uint32_t sequence = 0;
  std::uint32_t uptime = 0;
  std::uint32_t sampleCount = 0;
  std::span<const std::uint8_t> samples;

  class SampleReader {
   public:
    explicit SampleReader(const SflowDatagram& d) : datagram_(&d), reader_(d.samples) {}
    bool next(SflowSample& out);

   private:
    const SflowDatagram* datagram_;
    ByteReader reader_;
    std::uint32_t done_ = 0;
  };

  // The "%+v" form: header fields and every sample with its records.
  void appendText(std::string& out) const;
};

// Checks the whole datagram: version 5, a known agent address type, every
// sample and record inside its bounds. Samples of types other than flow and
// counter (plain or expanded) are stepped over by their length.
Error DecodeSflow(std::span<const std::uint8_t> datagram, SflowDatagram& out);

}  // namespace flowdecode
