#include "tools/flowgen/exporters.h"

#include <array>

namespace flowgen {

namespace {

packetbuild::Bytes legacy(std::uint16_t version, std::span<const Flow> flows, std::uint32_t sequence,
                          std::uint32_t uptimeMs) {
  packetbuild::LegacyDatagram d(version);
  d.sequence(sequence).uptime(uptimeMs);
  for (const Flow& f : flows) d.record(f.src, f.srcPort, f.dst, f.dstPort, f.protocol);
  return d.bytes();
}

// Record limits of the published formats: what fits one exporter datagram.
const std::array<Format, 3> kFormats = {{
    {"v1", 24, [](std::span<const Flow> f, std::uint32_t s, std::uint32_t u) { return legacy(1, f, s, u); }},
    {"v5", 30, [](std::span<const Flow> f, std::uint32_t s, std::uint32_t u) { return legacy(5, f, s, u); }},
    {"v7", 27, [](std::span<const Flow> f, std::uint32_t s, std::uint32_t u) { return legacy(7, f, s, u); }},
}};

}  // namespace

const Format* FindFormat(std::string_view name) {
  for (const Format& f : kFormats) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FormatNames() {
  std::string out;
  for (const Format& f : kFormats) {
    if (!out.empty()) out += ", ";
    out += f.name;
  }
  return out;
}

}  // namespace flowgen
