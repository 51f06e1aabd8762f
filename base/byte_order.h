#pragma once

// Numbers read from bytes in a stated order, whatever the machine's own:
// network numbers (addresses, header fields) are big-endian, executable
// headers little-endian. The caller has checked that the bytes are there.
// (The decoders keep their own reader: they depend on nothing of ours.)

#include <cstdint>

namespace talvex {

constexpr std::uint16_t LoadBE16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

constexpr std::uint32_t LoadBE32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

constexpr std::uint64_t LoadBE64(const std::uint8_t* p) {
  return (std::uint64_t{LoadBE32(p)} << 32) | LoadBE32(p + 4);
}

constexpr std::uint16_t LoadLE16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

constexpr std::uint32_t LoadLE32(const std::uint8_t* p) {
  return std::uint32_t{LoadLE16(p)} | (std::uint32_t{LoadLE16(p + 2)} << 16);
}

}  // namespace talvex
