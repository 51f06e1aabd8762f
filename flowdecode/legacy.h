#pragma once

// Views of NetFlow version 1, 5, 6 and 7 export packets: a fixed header and
// fixed-size flow records, read in place. The decoder has checked that every
// counted record is present, so the accessors read without further checks.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "flowdecode/byte_reader.h"

namespace flowdecode {

inline constexpr std::size_t kLegacyMaxCount = 32;

struct LegacyLayout {
  std::size_t headerBytes;
  std::size_t recordBytes;
};
// Header and record sizes of versions 1, 5, 6 and 7; {0, 0} for any other.
constexpr LegacyLayout LegacyLayoutOf(std::uint16_t version) {
  switch (version) {
    case 1:
      return {16, 48};
    case 5:
      return {24, 48};
    case 6:
    case 7:
      return {24, 52};
    default:
      return {0, 0};
  }
}

// One flow record. The five fields the collector uses sit at the same
// offsets in all four versions; the rest differ a little and are offered
// for the readable form.
class LegacyRecord {
 public:
  LegacyRecord(std::uint16_t version, std::span<const std::uint8_t> raw) : version_(version), raw_(raw) {}

  std::uint16_t version() const { return version_; }
  std::span<const std::uint8_t> raw() const { return raw_; }

  std::span<const std::uint8_t> srcAddr() const { return raw_.subspan(0, 4); }
  std::span<const std::uint8_t> dstAddr() const { return raw_.subspan(4, 4); }
  std::span<const std::uint8_t> nextHop() const { return raw_.subspan(8, 4); }
  std::uint16_t input() const { return BE16(raw_, 12); }
  std::uint16_t output() const { return BE16(raw_, 14); }
  std::uint32_t packets() const { return BE32(raw_, 16); }
  std::uint32_t octets() const { return BE32(raw_, 20); }
  std::uint32_t first() const { return BE32(raw_, 24); }
  std::uint32_t last() const { return BE32(raw_, 28); }
  std::uint16_t srcPort() const { return BE16(raw_, 32); }
  std::uint16_t dstPort() const { return BE16(raw_, 34); }
  std::uint8_t protocol() const { return raw_[38]; }
  std::uint8_t tos() const { return raw_[39]; }
  std::uint8_t tcpFlags() const { return version_ == 1 ? raw_[40] : raw_[37]; }
  // Versions 5, 6 and 7 only (0 for version 1).
  std::uint16_t srcAs() const { return version_ == 1 ? 0 : BE16(raw_, 40); }
  std::uint16_t dstAs() const { return version_ == 1 ? 0 : BE16(raw_, 42); }
  std::uint8_t srcMask() const { return version_ == 1 ? 0 : raw_[44]; }
  std::uint8_t dstMask() const { return version_ == 1 ? 0 : raw_[45]; }

  // "src:port -> dst:port", the record's text form in the debug lines.
  void appendText(std::string& out) const;
  std::string text() const;

 private:
  std::uint16_t version_;
  std::span<const std::uint8_t> raw_;
};

struct LegacyPacket {
  std::uint16_t version = 0;
  std::uint16_t count = 0;
  std::uint32_t sysUptime = 0;
  std::uint32_t unixSecs = 0;
  std::uint32_t unixNsecs = 0;
  std::uint32_t flowSequence = 0;         // versions 5, 6, 7
  std::uint8_t engineType = 0;            // versions 5, 6
  std::uint8_t engineId = 0;              // versions 5, 6
  std::uint16_t samplingInterval = 0;     // version 5
  std::span<const std::uint8_t> records;  // exactly count records

  std::size_t size() const { return count; }
  LegacyRecord record(std::size_t i) const {
    const std::size_t n = LegacyLayoutOf(version).recordBytes;
    return LegacyRecord(version, records.subspan(i * n, n));
  }
};

}  // namespace flowdecode
