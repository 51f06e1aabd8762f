/*
 * Turns the raw bytes of a flow field into a typed Value and prints such a Value as text.
 * TypedValue picks a reading by data type and sets a kind only once length and, for some types,
 * content fit; otherwise the Value stays kNone. AppendValueText goes by that kind alone, so what
 * TypedValue stores in u, i or f has to match what is printed for it. The bytes are a view of the
 * caller's buffer, which must outlive the Value.
 */
#include "flowdecode/value.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <iterator>

#include "flowdecode/text.h"

namespace flowdecode {

namespace {

// Callers pass at most 8 bytes; with more, the first ones would be shifted out of the result. The
// bytes 01 02 give 258.
std::uint64_t BigEndian(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::uint8_t c : b) v = (v << 8) | c;
  return v;
}

// Fits an integer of up to `max` bytes (reduced-size encoding allows fewer).
bool IntegerFits(std::span<const std::uint8_t> b, std::size_t max) {
  // Zero bytes must be refused: they would read as the number 0, and SignedValue would shift a
  // 64-bit number by 64, which is undefined.
  return !b.empty() && b.size() <= max;
}

Value UnsignedValue(std::span<const std::uint8_t> b, std::size_t max) {
  Value v;
  v.bytes = b;
  if (IntegerFits(b, max)) {
    v.kind = Value::Kind::kUnsigned;
    v.u = BigEndian(b);
  }
  return v;
}

Value SignedValue(std::span<const std::uint8_t> b, std::size_t max) {
  Value v;
  v.bytes = b;
  if (IntegerFits(b, max)) {
    v.kind = Value::Kind::kSigned;
    // Moves the field's top bit to bit 63, so that the shift back copies the sign downwards. For
    // ff fe the shift is 48 and the result is -2.
    const unsigned shift = static_cast<unsigned>(64 - 8 * b.size());
    // Sign-extend from the field's own width.
    v.i = static_cast<std::int64_t>(BigEndian(b) << shift) >> shift;
  }
  return v;
}

// NTP timestamps (RFC 7011 6.1.9/10): seconds since 1900 and a binary fraction.
constexpr std::uint64_t kNtpToUnix = 2208988800ULL;

}  // namespace

Value TypedValue(DataType type, std::span<const std::uint8_t> b) {
  Value v;
  // Set before the switch, so that the cases which return v keep the bytes even when the length
  // does not fit.
  v.bytes = b;
  switch (type) {
    case DataType::unsigned8:
      if (!b.empty()) {
        v.kind = Value::Kind::kUnsigned;
        v.u = b[0];
      }
      return v;
    case DataType::unsigned16:
      return UnsignedValue(b, 2);
    case DataType::unsigned32:
      return UnsignedValue(b, 4);
    case DataType::unsigned64:
      return UnsignedValue(b, 8);
    case DataType::signed8:
      return SignedValue(b, 1);
    case DataType::signed16:
      return SignedValue(b, 2);
    case DataType::signed32:
      return SignedValue(b, 4);
    case DataType::signed64:
      return SignedValue(b, 8);
    case DataType::float32:
      if (b.size() == 4) {
        v.kind = Value::Kind::kFloat;
        v.f = std::bit_cast<float>(static_cast<std::uint32_t>(BigEndian(b)));
      }
      return v;
    case DataType::float64:
      if (b.size() == 8) {
        v.kind = Value::Kind::kFloat;
        v.f = std::bit_cast<double>(BigEndian(b));
      } else if (b.size() == 4) {  // reduced-size encoding
        v.kind = Value::Kind::kFloat;
        v.f = std::bit_cast<float>(static_cast<std::uint32_t>(BigEndian(b)));
      }
      return v;
    case DataType::boolean:
      // RFC 7011: 1 is true, 2 is false; anything else is not a boolean.
      if (b.size() == 1 && (b[0] == 1 || b[0] == 2)) {
        v.kind = Value::Kind::kBool;
        // Stored as 1 or 0, not as the wire's 1 or 2, because AppendValueText tests u for
        // non-zero.
        v.u = b[0] == 1;
      }
      return v;
    case DataType::macAddress:
      if (b.size() == 6) v.kind = Value::Kind::kMac;
      return v;
    case DataType::string:
      v.kind = Value::Kind::kString;
      return v;
    case DataType::dateTimeSeconds:
      if (b.size() == 4) {
        v.kind = Value::Kind::kDateTime;
        v.u = BigEndian(b);
      }
      return v;
    case DataType::dateTimeMilliseconds:
      if (b.size() == 8) {
        v.kind = Value::Kind::kDateTime;
        const std::uint64_t ms = BigEndian(b);
        // 1500 ms become u = 1 and i = 500000000.
        v.u = ms / 1000;
        v.i = static_cast<std::int64_t>(ms % 1000) * 1000000;
      }
      return v;
    case DataType::dateTimeMicroseconds:
    case DataType::dateTimeNanoseconds:
      if (b.size() == 8) {
        const std::uint64_t secs = BigEndian(b.first(4));
        std::uint64_t frac = BigEndian(b.subspan(4));
        // The microsecond form ignores the low 11 bits of the fraction.
        if (type == DataType::dateTimeMicroseconds) frac &= ~std::uint64_t{0x7ff};
        // Times before 1970 would wrap the unsigned subtraction, so they stay kNone; 2208988800
        // itself gives u = 0.
        if (secs >= kNtpToUnix) {
          v.kind = Value::Kind::kDateTime;
          v.u = secs - kNtpToUnix;
          // The fraction counts units of 2^-32 s: 0x80000000 gives 500000000 ns. The product stays
          // below 2^62, so it cannot overflow.
          v.i = static_cast<std::int64_t>((frac * 1000000000ULL) >> 32);
        }
      }
      return v;
    case DataType::ipv4Address:
      // Only a minimum is checked. AppendAddress later goes by the length it finds, so 5 bytes
      // print as a question mark and hex.
      if (b.size() >= 4) v.kind = Value::Kind::kIPv4;
      return v;
    case DataType::ipv6Address:
      if (b.size() >= 16) v.kind = Value::Kind::kIPv6;
      return v;
    case DataType::octetArray:
    case DataType::basicList:
    case DataType::subTemplateList:
    case DataType::subTemplateMultiList:
      v.kind = Value::Kind::kOctets;
      return v;
  }
  return v;
}

void AppendValueText(std::string& out, const Value& v) {
  auto it = std::back_inserter(out);
  switch (v.kind) {
    case Value::Kind::kNone:
      out += '?';
      AppendHex(out, v.bytes);
      return;
    case Value::Kind::kUnsigned:
      AppendUint(out, v.u);
      return;
    case Value::Kind::kSigned:
      fmt::format_to(it, "{}", v.i);
      return;
    case Value::Kind::kFloat:
      fmt::format_to(it, "{}", v.f);
      return;
    case Value::Kind::kBool:
      out += v.u ? "true" : "false";
      return;
    case Value::Kind::kMac:
      AppendMac(out, v.bytes);
      return;
    case Value::Kind::kString:
      out += '"';
      for (std::uint8_t c : v.bytes) {
        if (c == '"' || c == '\\') {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          // Bytes outside printable ASCII are escaped one by one, so a line feed becomes \x0a and
          // the text stays on one line.
          fmt::format_to(it, "\\x{:02x}", c);
        }
      }
      out += '"';
      return;
    case Value::Kind::kDateTime: {
      // Civil date from days since 1970 (Howard Hinnant's algorithm), so
      // that no time zone or platform time function is involved.
      const std::uint64_t days = v.u / 86400, rem = v.u % 86400;
      // Counts from 1 March of year 0, which puts the leap day at the end of a counted year. Day 0
      // gives z = 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, and so 1970-01-01.
      std::int64_t z = static_cast<std::int64_t>(days) + 719468;
      const std::int64_t era = z / 146097;
      const std::int64_t doe = z - era * 146097;
      // Removes the leap days before dividing by 365. The last term keeps the final day of an era,
      // doe 146096, in year 399 instead of 400.
      const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
      const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
      const std::int64_t mp = (5 * doy + 2) / 153;
      const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
      const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
      // January and February close a counted year, so they belong to the next calendar year.
      const std::int64_t y = yoe + era * 400 + (m <= 2);
      fmt::format_to(it, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
      if (v.i != 0) fmt::format_to(it, ".{:09}", v.i);
      out += 'Z';
      return;
    }
    case Value::Kind::kIPv4:
    case Value::Kind::kIPv6:
      AppendAddress(out, v.bytes);
      return;
    case Value::Kind::kOctets:
      out += "0x";
      AppendHex(out, v.bytes);
      return;
  }
}

}  // namespace flowdecode
