#pragma once

// The export formats flowgen can speak. Each turns a batch of flows into one
// datagram with the shared packet builders; adding a format means one entry
// in FindFormat.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tools/packetbuild/packetbuild.h"

namespace flowgen {

struct Flow {
  std::string src;
  std::uint16_t srcPort = 0;
  std::string dst;
  std::uint16_t dstPort = 0;
  std::uint8_t protocol = 6;
};

// What an sFlow agent numbers besides its datagrams: each source's flow
// samples and its counter samples count on from datagram to datagram.
// Left as they are, the numbers go on; a restarted exporter starts again.
struct SampleNumbers {
  std::uint32_t expandedSource = 0;  // flow samples of the source with the expanded id
  std::uint32_t compactSource = 0;   // flow samples of the source with the compact id
  std::uint32_t counters = 0;        // counter samples
};

struct Format {
  std::string_view name;
  // Most flow records one datagram of this format carries.
  std::size_t maxRecords = 0;
  // One datagram carrying flows (at most maxRecords of them).
  packetbuild::Bytes (*build)(std::span<const Flow> flows, std::uint32_t sequence, std::uint32_t uptimeMs,
                              SampleNumbers& samples) = nullptr;
  // Whether the format carries IPv6 flows; flowgen then gives some of its
  // connections IPv6 addresses.
  bool carriesIPv6 = false;
  // Whether the header's sequence number counts datagrams (v9, sFlow)
  // rather than flow records.
  bool numbersDatagrams = false;
  // Rewrites the sequence number and clock readings of a datagram build()
  // made, so that it equals what build() makes for the same flows with these
  // numbers: a fast sender builds each datagram once and restamps it. None
  // where other bytes change with them.
  void (*restamp)(packetbuild::Bytes& datagram, std::uint32_t sequence, std::uint32_t uptimeMs) = nullptr;
};

// The format of that name ("v1", "v5", "v7", "v9", "ipfix", "sflow"), or nullptr.
const Format* FindFormat(std::string_view name);

// The names of all formats, for the usage text.
std::string FormatNames();

}  // namespace flowgen
