/*
 * Builds the key under which both directions of a conversation are counted together, and writes
 * that key as text. getKey orders the endpoints by address number and normalises each address
 * through keyAddress; AppendKeyText then prints the fields in their stored order. A port must stay
 * with its address.
 */
#include "netflowlib/connection_key.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/ipv4_mapped.h"

namespace netflow {

namespace {

// The key's form of an address: an IPv4-mapped address becomes its 4 bytes
// (both have one text), and bytes past the length are zero.
IPAddr keyAddress(const IPAddr& a) {
  IPAddr out;
  if (talvex::IsIPv4Mapped(a.span())) {
    std::memcpy(out.bytes.data(), a.bytes.data() + 12, 4);
    out.len = 4;
    return out;
  }
  out.len = std::min<std::uint8_t>(a.len, 16);
  std::memcpy(out.bytes.data(), a.bytes.data(), out.len);
  return out;
}

}  // namespace

ConnectionKey getKey(const Entry& entry) {
  ConnectionKey k;
  k.protocol = entry.Protocol;
  // Compares the addresses as the entry holds them, before keyAddress shortens them.
  if (IP2Int(entry.SrcIP.span()) < IP2Int(entry.DstIP.span())) {
    k.ip1 = keyAddress(entry.SrcIP);
    k.port1 = entry.SrcPort;
    k.ip2 = keyAddress(entry.DstIP);
    k.port2 = entry.DstPort;
  } else {
    k.ip1 = keyAddress(entry.DstIP);
    k.port1 = entry.DstPort;
    k.ip2 = keyAddress(entry.SrcIP);
    k.port2 = entry.SrcPort;
  }
  return k;
}

void AppendKeyText(std::string& out, const ConnectionKey& k) {
  auto appendNum = [&out](unsigned v) {
    fmt::format_int n(v);
    out.append(n.data(), n.size());
  };
  appendNum(k.protocol);
  out.push_back('!');
  AppendAddressText(out, k.ip1.span());
  out.push_back('!');
  appendNum(k.port1);
  out.push_back('!');
  AppendAddressText(out, k.ip2.span());
  out.push_back('!');
  appendNum(k.port2);
}

std::string KeyText(const ConnectionKey& k) {
  std::string s;
  // Two dotted IPv4 endpoints need at most 47 characters (3+15+5+15+5 and four marks); longer
  // texts just grow the string.
  s.reserve(64);
  AppendKeyText(s, k);
  return s;
}

}  // namespace netflow
