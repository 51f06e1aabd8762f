#pragma once

// The statistics of one endpoint pair over one interval, as the collector
// uploads them and statsink reads them back: the fields, their JSON form and
// their fixed 85-byte wire record (little-endian integers, 16-byte addresses
// with IPv4 in its IPv4-mapped form, no framing, no version).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace netflow {

inline constexpr std::size_t kRecordSize = 85;

// A point in time, whole or fractional seconds since the Unix epoch. Its JSON
// form is the UTC time "YYYY-MM-DD hh:mm:ss" in double quotes, whatever zone
// the machine is in.
struct MyTime {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;  // 0..999999999

  static MyTime FromUnixSeconds(std::int64_t s) { return MyTime{s, 0}; }
  std::int64_t Unix() const { return seconds; }
  std::string MarshalJSON() const;
  friend bool operator==(const MyTime&, const MyTime&) = default;
};

// The UTC calendar text "YYYY-MM-DD hh:mm:ss" of whole epoch seconds, without
// the C library's zone handling.
std::string UTCText(std::int64_t epochSeconds);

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
  // The record back from its 85 bytes, the addresses in their text form
  // (an IPv4-mapped address as dotted IPv4) and whole seconds.
  static ServiceIpPort FromBinary(std::span<const std::uint8_t, kRecordSize> record);

  // One JSON object with the fourteen fields in order, no white space.
  std::string MarshalJSON() const;

  friend bool operator==(const ServiceIpPort&, const ServiceIpPort&) = default;
};

// Writes the 85-byte record of sip to out with the two addresses given in
// their 16-byte form; sip's address texts are not read.
void WriteRecord(std::uint8_t* out, const std::array<std::uint8_t, 16>& ip1,
                 const std::array<std::uint8_t, 16>& ip2, const ServiceIpPort& sip);

}  // namespace netflow
