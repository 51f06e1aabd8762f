#pragma once

// Builders for flow-export datagrams, shared by the tests, the fuzz seed
// corpus and flowgen. Each builder reads as the packet it makes:
//
//   auto d = packetbuild::V5Datagram{}.record("10.0.0.1", 53, "10.0.0.2", 4000, 17).bytes();
//
// They make well-formed packets by default and offer just enough knobs
// (counts, lengths, trailing bytes) to make the malformed ones tests need.
// Header-only, standard library only.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace packetbuild {

using Bytes = std::vector<std::uint8_t>;

// Big-endian writer.
class Writer {
 public:
  Writer& u8(std::uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  Writer& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
  Writer& u32(std::uint32_t v) {
    return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v));
  }
  Writer& u64(std::uint64_t v) {
    return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v));
  }
  template <typename Range>
  Writer& raw(const Range& r) {
    b_.insert(b_.end(), std::begin(r), std::end(r));
    return *this;
  }
  Writer& zeros(std::size_t n) {
    b_.insert(b_.end(), n, 0);
    return *this;
  }
  // An address from its text: 4 bytes for dotted IPv4, 16 for IPv6.
  Writer& addr(std::string_view text);
  // An IPFIX variable-length value: 1-byte length, or 255 and a 2-byte length.
  Writer& varlen(const Bytes& value, bool forceLong = false) {
    if (value.size() < 255 && !forceLong) {
      u8(static_cast<std::uint8_t>(value.size()));
    } else {
      u8(255).u16(static_cast<std::uint16_t>(value.size()));
    }
    return raw(value);
  }
  void patch16(std::size_t at, std::uint16_t v) {
    b_.at(at) = static_cast<std::uint8_t>(v >> 8);
    b_.at(at + 1) = static_cast<std::uint8_t>(v);
  }
  void patch32(std::size_t at, std::uint32_t v) {
    patch16(at, static_cast<std::uint16_t>(v >> 16));
    patch16(at + 2, static_cast<std::uint16_t>(v));
  }
  std::size_t size() const { return b_.size(); }
  const Bytes& bytes() const { return b_; }
  Bytes take() { return std::move(b_); }

 private:
  Bytes b_;
};

// --- addresses -----------------------------------------------------------

inline std::array<std::uint8_t, 4> IPv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  int part = 0;
  unsigned value = 0;
  bool digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<unsigned>(c - '0');
      digit = true;
      if (value > 255) throw std::invalid_argument("IPv4: part above 255");
    } else if (c == '.' && digit && part < 3) {
      out[static_cast<std::size_t>(part++)] = static_cast<std::uint8_t>(value);
      value = 0;
      digit = false;
    } else {
      throw std::invalid_argument("IPv4: bad text");
    }
  }
  if (part != 3 || !digit) throw std::invalid_argument("IPv4: bad text");
  out[3] = static_cast<std::uint8_t>(value);
  return out;
}

// IPv6 text with an optional "::" (no embedded IPv4 tail, no zone).
inline std::array<std::uint8_t, 16> IPv6(std::string_view text) {
  std::vector<std::uint16_t> head, tail;
  std::vector<std::uint16_t>* cur = &head;
  std::size_t i = 0;
  if (text.substr(0, 2) == "::") {
    cur = &tail;
    i = 2;
  }
  while (i < text.size()) {
    unsigned v = 0;
    std::size_t n = 0;
    while (i < text.size() && text[i] != ':') {
      char c = text[i++];
      unsigned d = (c >= '0' && c <= '9')   ? static_cast<unsigned>(c - '0')
                   : (c >= 'a' && c <= 'f') ? static_cast<unsigned>(c - 'a' + 10)
                   : (c >= 'A' && c <= 'F') ? static_cast<unsigned>(c - 'A' + 10)
                                            : 99;
      if (d > 15 || ++n > 4) throw std::invalid_argument("IPv6: bad text");
      v = v * 16 + d;
    }
    if (n == 0) throw std::invalid_argument("IPv6: bad text");
    cur->push_back(static_cast<std::uint16_t>(v));
    if (i < text.size()) {
      i++;  // ':'
      if (i < text.size() && text[i] == ':') {
        if (cur == &tail) throw std::invalid_argument("IPv6: two '::'");
        cur = &tail;
        i++;
      }
    }
  }
  if (head.size() + tail.size() > 8 || (cur == &head && head.size() != 8)) {
    throw std::invalid_argument("IPv6: wrong number of groups");
  }
  std::array<std::uint8_t, 16> out{};
  for (std::size_t g = 0; g < head.size(); g++) {
    out[2 * g] = static_cast<std::uint8_t>(head[g] >> 8);
    out[2 * g + 1] = static_cast<std::uint8_t>(head[g]);
  }
  for (std::size_t g = 0; g < tail.size(); g++) {
    std::size_t at = 16 - 2 * (tail.size() - g);
    out[at] = static_cast<std::uint8_t>(tail[g] >> 8);
    out[at + 1] = static_cast<std::uint8_t>(tail[g]);
  }
  return out;
}

inline Writer& Writer::addr(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return raw(IPv6(text));
  return raw(IPv4(text));
}

// --- NetFlow versions 1, 5, 6 and 7 ----------------------------------------

struct LegacyFlow {
  std::string_view src = "10.0.0.1";
  std::uint16_t srcPort = 0;
  std::string_view dst = "10.0.0.2";
  std::uint16_t dstPort = 0;
  std::uint8_t protocol = 6;
  std::uint32_t packets = 1;
  std::uint32_t octets = 64;
};

class LegacyDatagram {
 public:
  explicit LegacyDatagram(std::uint16_t version) : version_(version) {
    if (version != 1 && version != 5 && version != 6 && version != 7) {
      throw std::invalid_argument("LegacyDatagram: version must be 1, 5, 6 or 7");
    }
  }
  LegacyDatagram& record(const LegacyFlow& f) {
    flows_.push_back(f);
    return *this;
  }
  LegacyDatagram& record(std::string_view src, std::uint16_t srcPort, std::string_view dst,
                         std::uint16_t dstPort, std::uint8_t protocol = 6) {
    return record(LegacyFlow{src, srcPort, dst, dstPort, protocol});
  }
  // The header count to write instead of the number of records.
  LegacyDatagram& count(std::uint16_t n) {
    count_ = n;
    countSet_ = true;
    return *this;
  }
  LegacyDatagram& sequence(std::uint32_t s) {
    sequence_ = s;
    return *this;
  }
  LegacyDatagram& uptime(std::uint32_t ms) {
    uptime_ = ms;
    return *this;
  }
  // Bytes appended after the records.
  LegacyDatagram& trailing(const Bytes& extra) {
    trailing_ = extra;
    return *this;
  }

  static std::size_t HeaderBytes(std::uint16_t version) { return version == 1 ? 16 : 24; }
  static std::size_t RecordBytes(std::uint16_t version) { return version <= 5 ? 48 : 52; }

  Bytes bytes() const {
    Writer w;
    w.u16(version_).u16(countSet_ ? count_ : static_cast<std::uint16_t>(flows_.size()));
    w.u32(uptime_).u32(1700000000).u32(0);
    if (version_ != 1) w.u32(sequence_).u8(0).u8(0).u16(0);
    for (const LegacyFlow& f : flows_) {
      w.addr(f.src).addr(f.dst).addr("0.0.0.0");  // next hop
      w.u16(1).u16(2);                          // input, output interface
      w.u32(f.packets).u32(f.octets);
      w.u32(uptime_ > 1000 ? uptime_ - 1000 : 0).u32(uptime_);  // first, last
      w.u16(f.srcPort).u16(f.dstPort);
      if (version_ == 1) {
        w.u16(0).u8(f.protocol).u8(0).u8(0x18).zeros(7);  // pad, prot, tos, flags, pad
      } else {
        w.u8(0).u8(0x18).u8(f.protocol).u8(0);  // pad, tcp flags, prot, tos
        w.u16(64500).u16(64501).u8(24).u8(16);  // src/dst AS, masks
        if (version_ == 5) {
          w.u16(0);
        } else if (version_ == 6) {
          w.u8(0).u8(0).addr("0.0.0.0");  // encapsulation sizes, peer next hop
        } else {
          w.u16(0).addr("0.0.0.0");  // flags, router shortcut
        }
      }
    }
    w.raw(trailing_);
    return w.take();
  }

 private:
  std::uint16_t version_;
  std::vector<LegacyFlow> flows_;
  std::uint16_t count_ = 0;
  bool countSet_ = false;
  std::uint32_t sequence_ = 0;
  std::uint32_t uptime_ = 360000;
  Bytes trailing_;
};

struct V1Datagram : LegacyDatagram {
  V1Datagram() : LegacyDatagram(1) {}
};
struct V5Datagram : LegacyDatagram {
  V5Datagram() : LegacyDatagram(5) {}
};
struct V6Datagram : LegacyDatagram {
  V6Datagram() : LegacyDatagram(6) {}
};
struct V7Datagram : LegacyDatagram {
  V7Datagram() : LegacyDatagram(7) {}
};

}  // namespace packetbuild
