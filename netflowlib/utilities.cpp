/*
 * Turns text from a peer into one bounded log line, copies address bytes and compresses data to
 * gzip. The gzip part appends to a vector that the caller owns: the constructor sets up zlib,
 * Write feeds the input through run, and Finish ends the stream. The first failure is kept in
 * error_, makes later calls do nothing and comes out of Finish. The vector must outlive the
 * writer, and other code must leave it alone until Finish, because a failure cuts it back to its
 * starting length.
 */
#include "netflowlib/utilities.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace netflow {

std::string ShownText(std::string_view text, std::size_t maxBytes, std::uint64_t moreBytes) {
  const std::string_view shown = text.substr(0, maxBytes);
  std::string out;
  out.reserve(shown.size() + 32);
  for (const char ch : shown) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // Bytes from 0x80 up pass unchanged, so UTF-8 letters stay readable, while an escape byte
        // becomes \x1b.
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out += ch;
        }
    }
  }
  // Ten bytes of text with maxBytes 4 and moreBytes 5 give 6 + 5, so the line ends in "... (11
  // more bytes)".
  const std::uint64_t left = (text.size() - shown.size()) + moreBytes;
  if (left != 0) fmt::format_to(std::back_inserter(out), "... ({} more bytes)", left);
  return out;
}

std::vector<std::uint8_t> IPToBytes(std::span<const std::uint8_t> ip) {
  return std::vector<std::uint8_t>(ip.begin(), ip.end());
}

struct GzipWriter::Stream {
  z_stream zs;
  gz_header header;  // read by deflate when it writes the header, not before
  // Set only once deflateInit2 has succeeded, so the destructor never ends a stream that was not
  // set up.
  bool open = false;
  ~Stream() {
    if (open) deflateEnd(&zs);
  }
};

GzipWriter::GzipWriter(std::vector<std::uint8_t>& w)
    : w_(w), start_(w.size()), zs_(std::make_unique<Stream>()) {
  z_stream& zs = zs_->zs;
  std::memset(&zs, 0, sizeof zs);
  // windowBits 15 + 16 selects the gzip wrapper (RFC 1952).
  int rc = deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    error_ = talvex::Error(fmt::format("gzip: cannot set up the compressor: {}", zError(rc)));
    return;
  }
  zs_->open = true;
  gz_header& header = zs_->header;
  std::memset(&header, 0, sizeof header);
  header.os = 255;  // unknown; zlib would otherwise write the build system's code
  rc = deflateSetHeader(&zs, &header);
  if (rc != Z_OK) {
    error_ = talvex::Error(fmt::format("gzip: cannot set the header: {}", zError(rc)));
  }
}

GzipWriter::~GzipWriter() = default;

bool GzipWriter::run(int flush) {
  constexpr std::size_t kOutStep = std::size_t{64} << 10;
  z_stream& zs = zs_->zs;
  for (;;) {
    const std::size_t used = w_.size();
    // The vector is grown by 64 KiB, filled by deflate and cut back to what was produced: 65,000
    // bytes left unused keep 536. The output pointer is set anew each round because resize may
    // move the data.
    w_.resize(used + kOutStep);
    zs.next_out = w_.data() + used;
    zs.avail_out = static_cast<uInt>(kOutStep);
    const int rc = deflate(&zs, flush);
    w_.resize(used + (kOutStep - zs.avail_out));
    if (rc == Z_STREAM_END) return true;
    // Z_BUF_ERROR only means that this call could make no progress, so it does not count as a
    // failure.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      // A half-written stream would reach the server as corrupt data.
      w_.resize(start_);
      error_ = talvex::Error(fmt::format("gzip: compression failed: {}", zError(rc)));
      return false;
    }
    // Without Z_FINISH, deflate is done with its input once it leaves
    // output room unused.
    if (flush == Z_NO_FLUSH && zs.avail_in == 0 && zs.avail_out != 0) return true;
  }
}

void GzipWriter::Write(std::span<const std::uint8_t> data) {
  if (error_ || finished_) return;
  // zlib counts in uInt: feed the input in bounded steps so any size works.
  constexpr std::size_t kInStep = std::size_t{1} << 20;
  z_stream& zs = zs_->zs;
  for (std::size_t offset = 0; offset < data.size();) {
    const std::size_t chunk = std::min(kInStep, data.size() - offset);
    zs.next_in = const_cast<Bytef*>(data.data() + offset);
    zs.avail_in = static_cast<uInt>(chunk);
    offset += chunk;
    if (!run(Z_NO_FLUSH)) return;
  }
}

talvex::Error GzipWriter::Finish() {
  if (!error_ && !finished_) {
    // Set before the last run, so a second Finish returns the same result without calling deflate
    // on an ended stream.
    finished_ = true;
    zs_->zs.avail_in = 0;
    run(Z_FINISH);
  }
  return error_;
}

talvex::Error gzipWrite(std::vector<std::uint8_t>& w, std::span<const std::uint8_t> data) {
  GzipWriter gz(w);
  gz.Write(data);
  return gz.Finish();
}

}  // namespace netflow
