#pragma once

// gzip streams made and read with zlib itself, independent of the program's
// own writer and readers, as the reference the tests hold them to.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The stream of data made in one call at the given level, with the header
// that uploads carry: no name, no time, system byte "unknown".
std::vector<std::uint8_t> GzipInOneCall(std::span<const std::uint8_t> data, int level = 1);
std::string GzipInOneCall(std::string_view text, int level = 1);

// What a stream of exactly one gzip member holds; nothing when the stream is
// broken, cut short or followed by anything.
std::optional<std::vector<std::uint8_t>> Gunzip(std::span<const std::uint8_t> stream);
std::optional<std::string> Gunzip(std::string_view stream);

}  // namespace testsupport
