#pragma once

// The one way the decoders touch datagram bytes: a cursor that checks the
// bytes left before every read and fails softly. A failed read leaves the
// cursor where it was, so a caller can report where the datagram broke off.

#include <cstddef>
#include <cstdint>
#include <span>

namespace flowdecode {

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return pos_ == data_.size(); }
  bool has(std::size_t n) const { return n <= remaining(); }
  // Everything not yet read, without consuming it.
  std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }

  bool u8(std::uint8_t& out) {
    if (!has(1)) return false;
    out = data_[pos_];
    pos_ += 1;
    return true;
  }
  bool u16(std::uint16_t& out) {
    if (!has(2)) return false;
    out = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& out) {
    if (!has(4)) return false;
    out = Load32(data_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool u64(std::uint64_t& out) {
    if (!has(8)) return false;
    out = (std::uint64_t{Load32(data_.data() + pos_)} << 32) | Load32(data_.data() + pos_ + 4);
    pos_ += 8;
    return true;
  }
  // A view of the next n bytes; no copy.
  bool bytes(std::size_t n, std::span<const std::uint8_t>& out) {
    if (!has(n)) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // A reader over the next n bytes, which this reader steps past.
  bool sub(std::size_t n, ByteReader& out) {
    std::span<const std::uint8_t> b;
    if (!bytes(n, b)) return false;
    out = ByteReader(b);
    return true;
  }
  bool skip(std::size_t n) {
    if (!has(n)) return false;
    pos_ += n;
    return true;
  }

  static std::uint32_t Load32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Big-endian numbers from a span the caller has already sized.
inline std::uint16_t BE16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint32_t BE32(std::span<const std::uint8_t> b, std::size_t at) {
  return ByteReader::Load32(b.data() + at);
}

}  // namespace flowdecode
