/*
 * Converts traffic statistics to a fixed binary record and back, and to JSON. AppendBinary parses
 * both address texts and hands the 16-byte forms to WriteRecord, which lays the fields out one
 * after another; ToBinary wraps that for a single record. FromBinary reads the same layout at
 * literal offsets, so a change of field order or width must be made in writer, reader and
 * kRecordSize together.
 */
#include "statsrecord/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "base/address.h"
#include "base/civil_date.h"

namespace netflow {

namespace {

template <typename T>
std::uint8_t* putLE(std::uint8_t* out, T value) {
  using U = std::make_unsigned_t<T>;
  // Shifting works on the unsigned form, so a negative time keeps its two's-complement bits: a
  // 64-bit -1 becomes eight 0xFF bytes.
  auto u = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    *out++ = static_cast<std::uint8_t>(u & 0xFF);
    if constexpr (sizeof(U) > 1) u = static_cast<U>(u >> 8);
  }
  return out;
}

template <typename T>
T getLE(std::span<const std::uint8_t> b, std::size_t at) {
  using U = std::make_unsigned_t<T>;
  U v = 0;
  // Each byte is widened to U before the shift; as a plain int it could not be shifted by 32 or
  // more for 64-bit fields. Bytes 0x34 0x12 give 0x34 | 0x1200 = 0x1234.
  for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>(v | static_cast<U>(U{b[at + i]} << (8 * i)));
  return static_cast<T>(v);
}

}  // namespace

void WriteRecord(std::uint8_t* out, const std::array<std::uint8_t, 16>& ip1,
                 const std::array<std::uint8_t, 16>& ip2, const ServiceIpPort& sip) {
  // Nothing checks the room at out: the caller must provide kRecordSize writable bytes.
  out = std::copy(ip1.begin(), ip1.end(), out);
  out = putLE(out, sip.Port1);
  out = std::copy(ip2.begin(), ip2.end(), out);
  out = putLE(out, sip.Port2);
  out = putLE(out, sip.FirstStat.Unix());
  out = putLE(out, sip.LastStat.Unix());
  out = putLE(out, sip.LastTimeSpan);
  out = putLE(out, sip.MinimumSpan);
  out = putLE(out, sip.MaximumSpan);
  out = putLE(out, sip.CountSpan);
  out = putLE(out, sip.TotalSpan);
  out = putLE(out, sip.SqrTotalSpan);
  out = putLE(out, sip.Protocol);
  putLE(out, sip.Interval);
}

bool ServiceIpPort::AppendBinary(std::vector<std::uint8_t>& out) const {
  const auto ip1 = ParseIP(Ip1);
  const auto ip2 = ParseIP(Ip2);
  // Both addresses are checked before out grows, so a failure leaves it untouched.
  if (!ip1 || !ip2) return false;
  const std::size_t at = out.size();
  out.resize(at + kRecordSize);
  // The pointer is taken after the resize, which may have moved the buffer.
  WriteRecord(out.data() + at, To16(ip1->span()), To16(ip2->span()), *this);
  return true;
}

std::vector<std::uint8_t> ServiceIpPort::ToBinary() const {
  std::vector<std::uint8_t> out;
  AppendBinary(out);
  return out;
}

ServiceIpPort ServiceIpPort::FromBinary(std::span<const std::uint8_t, kRecordSize> record) {
  const std::span<const std::uint8_t> b = record;
  ServiceIpPort r;
  r.Ip1 = AddressText(b.subspan(0, 16));
  r.Port1 = getLE<std::uint16_t>(b, 16);
  r.Ip2 = AddressText(b.subspan(18, 16));
  r.Port2 = getLE<std::uint16_t>(b, 34);
  // The record holds whole seconds only, so nanos come back as 0.
  r.FirstStat = MyTime::FromUnixSeconds(getLE<std::int64_t>(b, 36));
  r.LastStat = MyTime::FromUnixSeconds(getLE<std::int64_t>(b, 44));
  r.LastTimeSpan = getLE<std::uint32_t>(b, 52);
  r.MinimumSpan = getLE<std::uint32_t>(b, 56);
  r.MaximumSpan = getLE<std::uint32_t>(b, 60);
  r.CountSpan = getLE<std::uint32_t>(b, 64);
  r.TotalSpan = getLE<std::uint32_t>(b, 68);
  r.SqrTotalSpan = getLE<std::uint64_t>(b, 72);
  r.Protocol = b[80];
  // The one-byte protocol puts this field at odd offset 81; getLE builds it from bytes, so
  // alignment does not matter. It ends at 81 + 4 = 85.
  r.Interval = getLE<std::uint32_t>(b, 81);
  return r;
}

std::string UTCText(std::int64_t epochSeconds) {
  std::int64_t days = epochSeconds / 86400;
  std::int64_t rest = epochSeconds % 86400;
  // Division truncates toward zero, so times before 1970 need a step back: -1 gives day 0, rest
  // -1, corrected to day -1, rest 86399, which is 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  const talvex::CivilDate date = talvex::CivilFromDays(days);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", date.year, date.month, date.day, rest / 3600,
                     rest / 60 % 60, rest % 60);
}

std::string MyTime::MarshalJSON() const {
  // One format call: GCC 12 at -O3 warns falsely (-Wrestrict) on the
  // chained string concatenation.
  return fmt::format("\"{}\"", UTCText(seconds));
}

std::string ServiceIpPort::MarshalJSON() const {
  // Field order is part of the form, so the object is written by hand.
  return fmt::format(
      "{{\"ip1\":{},\"port1\":{},\"ip2\":{},\"port2\":{},\"first_stat\":{},\"last_stat\":{},"
      "\"last_time_span\":{},\"minimum_span\":{},\"maximum_span\":{},\"count_span\":{},"
      "\"total_span\":{},\"sqr_total_span\":{},\"protocol\":{},\"interval\":{}}}",
      nlohmann::json(Ip1).dump(), Port1, nlohmann::json(Ip2).dump(), Port2, FirstStat.MarshalJSON(),
      LastStat.MarshalJSON(), LastTimeSpan, MinimumSpan, MaximumSpan, CountSpan, TotalSpan, SqrTotalSpan,
      Protocol, Interval);
}

}  // namespace netflow
