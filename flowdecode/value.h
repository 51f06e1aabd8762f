#pragma once

// Typed values of NetFlow v9 and IPFIX fields, made from the field's bytes
// and the abstract data type its element has in the registry. A value that
// does not fit its type (wrong length) has kind kNone and keeps its bytes.

#include <cstdint>
#include <span>
#include <string>

#include "flowdecode/ipfix_registry.h"

namespace flowdecode {

struct Value {
  enum class Kind : std::uint8_t {
    kNone,  // the bytes do not form a value of the element's type
    kUnsigned,
    kSigned,
    kFloat,
    kBool,
    kMac,
    kString,
    kDateTime,  // u: seconds, i: nanoseconds within the second
    kIPv4,
    kIPv6,
    kOctets,
  };
  Kind kind = Kind::kNone;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::span<const std::uint8_t> bytes;  // the field's bytes, always
};

// Reduced-size encoding (RFC 7011 6.2) is honoured for integers. An
// unsigned8 field yields its first byte whatever its length; an address
// yields all of the field's bytes when there are at least 4 (IPv4) or 16
// (IPv6) of them.
Value TypedValue(DataType type, std::span<const std::uint8_t> bytes);

// A readable form: decimal numbers, dotted/RFC 5952 addresses, colon MACs,
// quoted strings, RFC 3339 UTC times, hex octets; "?" and hex for kNone.
void AppendValueText(std::string& out, const Value& v);

}  // namespace flowdecode
