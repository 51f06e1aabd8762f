/*
 * Turns addresses held as raw bytes into text and back, and converts them to and from integers and
 * the 16-byte form. Text output runs through AppendAddressText, which has formatAddress fill a
 * stack buffer for up to 16 bytes and writes longer input straight to the string. Text input runs
 * through ParseIP, which chooses the family and hands the whole text to parseIPv4 or parseIPv6.
 * The put helpers return the position after their last character and check no bounds, so the
 * buffer must be large enough beforehand.
 */
#include "base/address.h"

#include <cstring>
#include <iterator>

#include "base/byte_order.h"
#include "base/ipv4_mapped.h"

namespace netflow {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Longest text: 8 groups of 4 hex digits and 7 colons (39), or "?" and
// 2 hex digits per byte of at most 16 (33).
constexpr std::size_t kMaxText = 40;

char* putDecimal(char* p, unsigned v) {
  if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
  // Tests the whole value, not the digit, so an inner zero is kept: 105 gives "1", "0", "5".
  if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

char* putDotted(char* p, const std::uint8_t* b) {
  for (int i = 0; i < 4; i++) {
    if (i > 0) *p++ = '.';
    p = putDecimal(p, b[i]);
  }
  return p;
}

char* putHexGroup(char* p, unsigned g) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (g >> shift) & 0xf;
    // Leading zeros are skipped, but the last digit is written regardless, so 0x0a0b gives "a0b"
    // and 0 gives "0".
    if (d != 0 || started || shift == 0) {
      *p++ = kHex[d];
      started = true;
    }
  }
  return p;
}

// RFC 5952: the longest run of two or more zero groups (the first of equal
// runs) becomes "::".
char* putIPv6(char* p, const std::uint8_t* b) {
  unsigned groups[8];
  for (int i = 0; i < 8; i++) groups[i] = talvex::LoadBE16(b + 2 * i);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) j++;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A single zero group is written as "0". bestStart + bestLen is then at most 0, so the separator
  // test below drops no colon.
  if (bestLen < 2) bestStart = -1;
  for (int i = 0; i < 8; i++) {
    if (i == bestStart) {
      *p++ = ':';
      *p++ = ':';
      // The loop's own i++ steps over the last group of the run.
      i += bestLen - 1;
      continue;
    }
    // The group after "::" needs no further colon. For 2001:db8::1 the run starts at 2 with length
    // 5, so group 7 follows directly.
    if (i > 0 && i != bestStart + bestLen) *p++ = ':';
    p = putHexGroup(p, groups[i]);
  }
  return p;
}

// Needs at most 16 bytes of input and kMaxText of room; returns the length and writes no
// terminating zero.
std::size_t formatAddress(char* buf, std::span<const std::uint8_t> ip) {
  char* p = buf;
  if (ip.empty()) {
    std::memcpy(p, "<nil>", 5);
    return 5;
  }
  if (ip.size() == 4) return static_cast<std::size_t>(putDotted(p, ip.data()) - buf);
  if (ip.size() == 16) {
    // A mapped address shares its text with the 4-byte form, so parsing that text gives back 4
    // bytes, not 16.
    if (talvex::IsIPv4Mapped(ip)) return static_cast<std::size_t>(putDotted(p, ip.data() + 12) - buf);
    return static_cast<std::size_t>(putIPv6(p, ip.data()) - buf);
  }
  *p++ = '?';
  for (std::size_t i = 0; i < ip.size(); i++) {
    *p++ = kHex[ip[i] >> 4];
    *p++ = kHex[ip[i] & 0xf];
  }
  return static_cast<std::size_t>(p - buf);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly four decimal fields 0-255 separated by dots; a field with a
// leading zero ("01") is refused, as it could be read as octal elsewhere.
bool parseIPv4(std::string_view s, std::uint8_t* out) {
  std::size_t i = 0;
  for (int f = 0; f < 4; f++) {
    if (f > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      i++;
    }
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && isDigit(s[i])) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      // Checked at each digit, so a long run of digits cannot overflow v.
      if (v > 255) return false;
      i++;
    }
    if (i == start) return false;
    if (i - start > 1 && s[start] == '0') return false;
    out[f] = static_cast<std::uint8_t>(v);
  }
  return i == s.size();
}

// Consumes s from the front while i counts the bytes stored. Groups after "::" are first stored
// without a gap and moved to the end once their number is known. On failure ip may be partly
// written.
bool parseIPv6(std::string_view s, std::uint8_t* ip) {
  std::memset(ip, 0, 16);
  int ellipsis = -1;  // byte offset where "::" stands
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    unsigned acc = 0;
    for (; off < s.size(); off++) {
      int d = hexValue(s[off]);
      if (d < 0) break;
      if (off > 3) return false;  // a group has at most four digits
      acc = acc << 4 | static_cast<unsigned>(d);
    }
    // Refuses an empty group, as in ":1" or "1:::2".
    if (off == 0) return false;
    if (off < s.size() && s[off] == '.') {
      // A dotted IPv4 tail fills the last four bytes.
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      // s has not been advanced past the digits just scanned as hex, so parseIPv4 reads the first
      // field again as decimal.
      if (!parseIPv4(s, ip + i)) return false;
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<std::uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // A single colon at the end is refused, which also guarantees a character for the s[0] test
    // below.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    int n = 16 - i;
    // For "1::2", i is 4, ellipsis 2 and n 12: bytes 3 and 2 move to 15 and 14, then bytes 2 to 13
    // are cleared. Going from the end keeps overlapping bytes from being overwritten before they
    // are moved.
    for (int j = i - 1; j >= ellipsis; j--) ip[j + n] = ip[j];
    std::memset(ip + ellipsis, 0, static_cast<std::size_t>(n));
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one zero group
  }
  return true;
}

}  // namespace

IPAddr IPAddr::FromBytes(std::span<const std::uint8_t> b) {
  IPAddr a;
  if (b.size() > a.bytes.size()) return a;
  std::copy(b.begin(), b.end(), a.bytes.begin());
  a.len = static_cast<std::uint8_t>(b.size());
  return a;
}

std::string AddressText(std::span<const std::uint8_t> ip) {
  std::string out;
  AppendAddressText(out, ip);
  return out;
}

void AppendAddressText(std::string& out, std::span<const std::uint8_t> ip) {
  // Kept away from formatAddress, whose buffer is sized for 16 bytes at most.
  if (ip.size() > 16) {
    out += '?';
    for (std::uint8_t b : ip) {
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
    return;
  }
  char buf[kMaxText];
  out.append(buf, formatAddress(buf, ip));
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  // The first dot or colon tells the family; a zone ("%eth0") is refused.
  for (char c : text) {
    if (c == '.') {
      IPAddr a;
      if (!parseIPv4(text, a.bytes.data())) return std::nullopt;
      a.len = 4;
      return a;
    }
    if (c == ':') {
      if (text.find('%') != std::string_view::npos) return std::nullopt;
      IPAddr a;
      if (!parseIPv6(text, a.bytes.data())) return std::nullopt;
      a.len = 16;
      return a;
    }
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

std::uint32_t IP2Int(std::span<const std::uint8_t> ip) {
  if (ip.size() < 4) return 0;
  const std::uint8_t* b = ip.size() == 16 ? ip.data() + 12 : ip.data();
  return talvex::LoadBE32(b);
}

IPAddr int2ip(std::uint32_t n) {
  IPAddr a;
  a.bytes[0] = static_cast<std::uint8_t>(n >> 24);
  a.bytes[1] = static_cast<std::uint8_t>(n >> 16);
  a.bytes[2] = static_cast<std::uint8_t>(n >> 8);
  a.bytes[3] = static_cast<std::uint8_t>(n);
  a.len = 4;
  return a;
}

void inc(std::span<std::uint8_t> ip) {
  for (std::size_t j = ip.size(); j-- > 0;) {
    if (++ip[j] != 0) return;
  }
}

std::array<std::uint8_t, 16> To16(std::span<const std::uint8_t> ip) {
  std::array<std::uint8_t, 16> out{};
  if (ip.size() == 16) {
    std::copy(ip.begin(), ip.end(), out.begin());
  } else if (ip.size() == 4) {
    std::copy(std::begin(talvex::kIPv4MappedPrefix), std::end(talvex::kIPv4MappedPrefix), out.begin());
    std::copy(ip.begin(), ip.end(), out.begin() + 12);
  }
  return out;
}

}  // namespace netflow
