/*
 * Builds the one-line text of an entry, either appended to a caller's string or as a new one.
 */
#include "netflowlib/entry.h"

namespace netflow {

namespace {

// An 8-bit Protocol of 6 comes out as the digit 6, not as a character code.
template <typename Int>
void appendNumber(std::string& out, Int v) {
  fmt::format_int n(v);
  out.append(n.data(), n.size());
}

}  // namespace

void AppendEntryText(std::string& out, const Entry& e) {
  out += "{SrcIP:";
  AppendAddressText(out, e.SrcIP.span());
  out += " SrcPort:";
  appendNumber(out, e.SrcPort);
  out += " DstIP:";
  AppendAddressText(out, e.DstIP.span());
  out += " DstPort:";
  appendNumber(out, e.DstPort);
  out += " Timestamp:";
  appendNumber(out, e.Timestamp);
  out += " Version:";
  appendNumber(out, e.Version);
  out += " Protocol:";
  appendNumber(out, e.Protocol);
  out += '}';
}

std::string EntryText(const Entry& e) {
  std::string s;
  // Two 15-character IPv4 addresses, five-digit ports, a 19-digit timestamp and a two-digit
  // version need at most 127 characters.
  s.reserve(128);
  AppendEntryText(s, e);
  return s;
}

}  // namespace netflow
