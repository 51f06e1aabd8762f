#pragma once

// Small text helpers for the readable forms of decoded values. They append
// to a caller's string so that a whole debug line costs one buffer.

#include <cstdint>
#include <span>
#include <string>

namespace flowdecode {

// Dotted decimal for 4 bytes, eight hex groups for 16, and
// "?" plus hex for any other length.
void AppendAddress(std::string& out, std::span<const std::uint8_t> addr);
// Lower-case hex, two digits a byte, no separators.
void AppendHex(std::string& out, std::span<const std::uint8_t> bytes);
// Decimal bytes in brackets, separated by blanks: [10 0 0 1].
void AppendByteList(std::string& out, std::span<const std::uint8_t> bytes);
// Colon-separated hex pairs: 00:1b:21:aa:bb:cc.
void AppendMac(std::string& out, std::span<const std::uint8_t> bytes);
void AppendUint(std::string& out, std::uint64_t v);

}  // namespace flowdecode
