#pragma once

// The IANA IPFIX information-element registry (enterprise 0): the name and
// abstract data type of every assigned element. The table is generated at
// build time from ipfix-information-elements.csv.

#include <cstdint>
#include <string_view>

namespace flowdecode {

// Spelled as in the registry so that the generated table reads like it.
enum class DataType : std::uint8_t {
  octetArray,
  unsigned8,
  unsigned16,
  unsigned32,
  unsigned64,
  signed8,
  signed16,
  signed32,
  signed64,
  float32,
  float64,
  boolean,
  macAddress,
  string,
  dateTimeSeconds,
  dateTimeMilliseconds,
  dateTimeMicroseconds,
  dateTimeNanoseconds,
  ipv4Address,
  ipv6Address,
  basicList,
  subTemplateList,
  subTemplateMultiList,
};

struct ElementInfo {
  std::uint16_t id;
  std::string_view name;  // empty for an unassigned id
  DataType type;
};

// The registry entry of an enterprise-0 element, or nullptr when the
// registry does not list it. Constant time.
const ElementInfo* FindElement(std::uint16_t id);
// By name; a linear search meant for setting up lookups, not per record.
const ElementInfo* FindElementByName(std::string_view name);

std::string_view DataTypeName(DataType t);

}  // namespace flowdecode
