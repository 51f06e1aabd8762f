#include "flowdecode/text.h"

#include <fmt/format.h>

#include <iterator>

namespace flowdecode {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendIPv4(std::string& out, const std::uint8_t* b) {
  fmt::format_to(std::back_inserter(out), "{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// All eight groups, without leading zeros and without "::" shortening: this
// is a debug form, and the collector's own address text is used wherever an
// address is compared or stored.
void AppendIPv6(std::string& out, std::span<const std::uint8_t> b) {
  auto it = std::back_inserter(out);
  for (std::size_t i = 0; i < 16; i += 2) {
    if (i > 0) out += ':';
    fmt::format_to(it, "{:x}", (b[i] << 8) | b[i + 1]);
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

void AppendUint(std::string& out, std::uint64_t v) {
  const fmt::format_int text(v);
  out.append(text.data(), text.size());
}

}  // namespace flowdecode
