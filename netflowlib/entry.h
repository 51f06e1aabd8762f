#pragma once

// One observation: the two endpoints, the protocol and the moment of
// receipt of one flow record. A small value type: addresses inline, no heap.

#include <fmt/format.h>

#include <cstdint>

#include "base/address.h"
#include "netflowlib/types.h"

namespace netflow {

struct Entry {
  IPAddr SrcIP;
  std::uint16_t SrcPort = 0;
  IPAddr DstIP;
  std::uint16_t DstPort = 0;
  std::int64_t Timestamp = 0;  // ns since the Unix epoch, read when the record became an Entry
  MachineInt Version = 0;      // 1, 5, 6, 7, 9, 10 or 15
  std::uint8_t Protocol = 0;
};

// The printed form: {SrcIP:<text> SrcPort:<n> DstIP:<text> DstPort:<n>
// Timestamp:<n> Version:<n> Protocol:<n>}
void AppendEntryText(std::string& out, const Entry& e);
std::string EntryText(const Entry& e);

}  // namespace netflow

template <>
struct fmt::formatter<netflow::Entry> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const netflow::Entry& e, Ctx& ctx) const {
    std::string s = netflow::EntryText(e);
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};
