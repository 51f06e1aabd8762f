#include "netflowlib/utilities.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "netflowlib/stats_compressor.h"

namespace netflow {

std::vector<std::uint8_t> IPToBytes(std::span<const std::uint8_t> ip) {
  return std::vector<std::uint8_t>(ip.begin(), ip.end());
}

struct GzipWriter::Stream {
  z_stream zs;
  gz_header header;  // read by deflate when it writes the header, not before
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
    w_.resize(used + kOutStep);
    zs.next_out = w_.data() + used;
    zs.avail_out = static_cast<uInt>(kOutStep);
    const int rc = deflate(&zs, flush);
    w_.resize(used + (kOutStep - zs.avail_out));
    if (rc == Z_STREAM_END) return true;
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

namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's
// civil_from_days), valid for the whole range of 64-bit nanosecond times.
CivilDate civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

}  // namespace

std::string UTCText(std::int64_t epochSeconds) {
  std::int64_t days = epochSeconds / 86400;
  std::int64_t rest = epochSeconds % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  const CivilDate date = civilFromDays(days);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", date.year, date.month, date.day, rest / 3600,
                     rest / 60 % 60, rest % 60);
}

std::string MyTime::MarshalJSON() const {
  // One format call: GCC 12 at -O3 warns falsely (-Wrestrict) on the
  // chained string concatenation.
  return fmt::format("\"{}\"", UTCText(seconds));
}

std::string ServiceIpPort::MarshalJSON() const {
  // Field order is part of the form, so the object is written by hand.
  return fmt::format(
      "{{\"ip1\":{},\"port1\":{},\"ip2\":{},\"port2\":{},\"first_stat\":{},\"last_stat\":{},"
      "\"last_time_span\":{},\"minimum_span\":{},\"maximum_span\":{},\"count_span\":{},"
      "\"total_span\":{},\"sqr_total_span\":{},\"protocol\":{},\"interval\":{}}}",
      nlohmann::json(Ip1).dump(), Port1, nlohmann::json(Ip2).dump(), Port2, FirstStat.MarshalJSON(),
      LastStat.MarshalJSON(), LastTimeSpan, MinimumSpan, MaximumSpan, CountSpan, TotalSpan, SqrTotalSpan,
      Protocol, Interval);
}

}  // namespace netflow
