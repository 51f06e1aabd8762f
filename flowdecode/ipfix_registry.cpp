/*
 * Looks up registry elements in a constant table whose index is the element id: by id that takes a
 * bounds check and one read, by name a walk through the table.
 */
#include "flowdecode/ipfix_registry.h"

#include <array>

namespace flowdecode {

namespace {

// Indexed by element id; generated from the registry file (see CMakeLists.txt).
constexpr ElementInfo kElements[] = {
#include "flowdecode/ipfix_elements.inc"
};
constexpr std::size_t kElementCount = sizeof(kElements) / sizeof(kElements[0]);

constexpr bool IndexedById() {
  for (std::size_t i = 0; i < kElementCount; i++) {
    // Unassigned ids are entries with an empty name, whose id is not compared. One shifted row
    // would make FindElement return the wrong element.
    if (!kElements[i].name.empty() && kElements[i].id != i) return false;
  }
  return true;
}
static_assert(IndexedById(), "the generated element table must be indexed by id");

}  // namespace

const ElementInfo* FindElement(std::uint16_t id) {
  if (id >= kElementCount || kElements[id].name.empty()) return nullptr;
  return &kElements[id];
}

const ElementInfo* FindElementByName(std::string_view name) {
  for (const ElementInfo& e : kElements) {
    if (!e.name.empty() && e.name == name) return &e;
  }
  return nullptr;
}

std::string_view DataTypeName(DataType t) {
  // Must keep the order of DataType, since the enumerator's value is the index: ipv4Address is 18
  // and finds the nineteenth name. Values from 23 on give "unknown".
  static constexpr std::array<std::string_view, 23> kNames = {
      "octetArray",
      "unsigned8",
      "unsigned16",
      "unsigned32",
      "unsigned64",
      "signed8",
      "signed16",
      "signed32",
      "signed64",
      "float32",
      "float64",
      "boolean",
      "macAddress",
      "string",
      "dateTimeSeconds",
      "dateTimeMilliseconds",
      "dateTimeMicroseconds",
      "dateTimeNanoseconds",
      "ipv4Address",
      "ipv6Address",
      "basicList",
      "subTemplateList",
      "subTemplateMultiList",
  };
  auto i = static_cast<std::size_t>(t);
  return i < kNames.size() ? kNames[i] : std::string_view("unknown");
}

}  // namespace flowdecode
