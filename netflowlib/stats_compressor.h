#pragma once

// The statistics of one endpoint pair over one interval, and their fixed
// 85-byte wire record: little-endian integers, 16-byte addresses (IPv4 in its
// IPv4-mapped form), no framing, no version.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "netflowlib/utilities.h"

namespace netflow {

inline constexpr std::size_t kRecordSize = 85;

struct ServiceIpPort {
  std::string Ip1;
  std::uint16_t Port1 = 0;
  std::string Ip2;
  std::uint16_t Port2 = 0;
  MyTime FirstStat;
  MyTime LastStat;
  std::uint32_t LastTimeSpan = 0;
  std::uint32_t MinimumSpan = 0;
  std::uint32_t MaximumSpan = 0;
  std::uint32_t CountSpan = 0;
  std::uint32_t TotalSpan = 0;
  std::uint64_t SqrTotalSpan = 0;
  std::uint8_t Protocol = 0;
  std::uint32_t Interval = 0;

  // The 85-byte record. An address text that does not parse would leave the
  // record short and shift every later record of the payload, so it gives an
  // empty list instead.
  std::vector<std::uint8_t> ToBinary() const;
  // Appends the record to out and returns true, or appends nothing and
  // returns false when an address text does not parse.
  bool AppendBinary(std::vector<std::uint8_t>& out) const;

  // One JSON object with the fourteen fields in order, no white space.
  std::string MarshalJSON() const;

  friend bool operator==(const ServiceIpPort&, const ServiceIpPort&) = default;
};

// Writes the 85-byte record of sip to out with the two addresses given in
// their 16-byte form; sip's address texts are not read.
void WriteRecord(std::uint8_t* out, const std::array<std::uint8_t, 16>& ip1,
                 const std::array<std::uint8_t, 16>& ip2, const ServiceIpPort& sip);

}  // namespace netflow
