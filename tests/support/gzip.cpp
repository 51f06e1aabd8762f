/*
 * Wraps zlib's streaming calls into whole-buffer compression and decompression. The public
 * overloads for bytes and text share the two templates, which differ only in the container they
 * return.
 */
#include "tests/support/gzip.h"

#include <zlib.h>

#include <cstring>

namespace testsupport {
namespace {

// In zlib, 15 is the largest window and adding 16 selects the gzip wrapper instead of the zlib
// one.
constexpr int kGzipWindow = 15 + 16;

template <typename Bytes>
std::optional<Bytes> Deflate(const std::uint8_t* data, std::size_t size, int level) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (deflateInit2(&zs, level, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  gz_header header;
  std::memset(&header, 0, sizeof header);
  header.os = 255;
  Bytes out(deflateBound(&zs, static_cast<uLong>(size)) + 64, 0);
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // The header must be set before the first deflate call. With Z_FINISH, anything but Z_STREAM_END
  // means that the output did not fit or the call failed.
  const bool ok = deflateSetHeader(&zs, &header) == Z_OK && deflate(&zs, Z_FINISH) == Z_STREAM_END;
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (!ok) return std::nullopt;
  return out;
}

template <typename Bytes>
std::optional<Bytes> Inflate(const std::uint8_t* data, std::size_t size) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, kGzipWindow) != Z_OK) return std::nullopt;
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  Bytes out;
  int rc = Z_OK;
  // Each round adds up to 16384 bytes: 20000 bytes of content arrive as 16384 and 3616. Input that
  // is cut short gives Z_BUF_ERROR, which ends the loop.
  while (rc == Z_OK) {
    unsigned char buf[16384];
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
  }
  // Bytes left after the end of the stream make it invalid, a second gzip member included.
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return out;
}

const std::uint8_t* BytesOf(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

// An empty result means failure, since even empty data yields a header and a trailer.
std::vector<std::uint8_t> GzipInOneCall(std::span<const std::uint8_t> data, int level) {
  return Deflate<std::vector<std::uint8_t>>(data.data(), data.size(), level)
      .value_or(std::vector<std::uint8_t>{});
}

std::string GzipInOneCall(std::string_view text, int level) {
  return Deflate<std::string>(BytesOf(text), text.size(), level).value_or(std::string{});
}

std::optional<std::vector<std::uint8_t>> Gunzip(std::span<const std::uint8_t> stream) {
  return Inflate<std::vector<std::uint8_t>>(stream.data(), stream.size());
}

std::optional<std::string> Gunzip(std::string_view stream) {
  return Inflate<std::string>(BytesOf(stream), stream.size());
}

}  // namespace testsupport
