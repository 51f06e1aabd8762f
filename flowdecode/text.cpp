#include "flowdecode/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace flowdecode {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendIPv4(std::string& out, const std::uint8_t* b) {
  fmt::format_to(std::back_inserter(out), "{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

void AppendIPv6(std::string& out, std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), b.begin())) {
    AppendIPv4(out, b.data() + 12);
    return;
  }
  std::uint16_t groups[8];
  for (int i = 0; i < 8; i++) groups[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) j++;
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  auto it = std::back_inserter(out);
  for (int i = 0; i < 8; i++) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (i > 0 && i != bestStart + bestLen) out += ':';
    fmt::format_to(it, "{:x}", groups[i]);
  }
}

}  // namespace

void AppendAddress(std::string& out, std::span<const std::uint8_t> addr) {
  if (addr.size() == 4) {
    AppendIPv4(out, addr.data());
  } else if (addr.size() == 16) {
    AppendIPv6(out, addr);
  } else {
    out += '?';
    AppendHex(out, addr);
  }
}

void AppendHex(std::string& out, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t c : bytes) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 15];
  }
}

void AppendByteList(std::string& out, std::span<const std::uint8_t> bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); i++) {
    if (i > 0) out += ' ';
    AppendUint(out, bytes[i]);
  }
  out += ']';
}

void AppendMac(std::string& out, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); i++) {
    if (i > 0) out += ':';
    out += kHexDigits[bytes[i] >> 4];
    out += kHexDigits[bytes[i] & 15];
  }
}

void AppendUint(std::string& out, std::uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

}  // namespace flowdecode
