#include "tools/statsink/sink.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <tuple>

#include "netflowlib/address.h"
#include "netflowlib/utilities.h"

namespace statsink {

namespace {

template <typename T>
T readLE(std::span<const std::uint8_t> b, std::size_t at) {
  using U = std::make_unsigned_t<T>;
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>(v | static_cast<U>(U{b[at + i]} << (8 * i)));
  return static_cast<T>(v);
}

}  // namespace

bool Gunzip(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, std::string& error,
            std::size_t maxOut) {
  out.clear();
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {
    error = "cannot set up gunzip";
    return false;
  }
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    const std::size_t used = out.size();
    constexpr std::size_t kStep = 64 * 1024;
    if (used > maxOut) {
      error = "body inflates beyond the size limit";
      inflateEnd(&zs);
      return false;
    }
    out.resize(used + kStep);
    zs.next_out = out.data() + used;
    zs.avail_out = static_cast<uInt>(kStep);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(used + (kStep - zs.avail_out));
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // input ended early
  }
  const bool trailing = zs.avail_in != 0;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    error = in.empty() ? "empty body, not a gzip stream" : "body is not a complete gzip stream";
    return false;
  }
  if (trailing) {
    error = "bytes after the end of the gzip stream";
    return false;
  }
  return true;
}

bool DecodeRecords(std::span<const std::uint8_t> payload, std::vector<Record>& out, std::string& error) {
  out.clear();
  if (payload.size() % kRecordSize != 0) {
    error = fmt::format("payload of {} bytes is not a whole number of {}-byte records ({} left over)",
                        payload.size(), kRecordSize, payload.size() % kRecordSize);
    return false;
  }
  out.reserve(payload.size() / kRecordSize);
  for (std::size_t at = 0; at < payload.size(); at += kRecordSize) {
    const auto b = payload.subspan(at, kRecordSize);
    Record r;
    std::copy_n(b.begin(), 16, r.ip1.begin());
    r.port1 = readLE<std::uint16_t>(b, 16);
    std::copy_n(b.begin() + 18, 16, r.ip2.begin());
    r.port2 = readLE<std::uint16_t>(b, 34);
    r.firstStat = readLE<std::int64_t>(b, 36);
    r.lastStat = readLE<std::int64_t>(b, 44);
    r.lastTimeSpan = readLE<std::uint32_t>(b, 52);
    r.minimumSpan = readLE<std::uint32_t>(b, 56);
    r.maximumSpan = readLE<std::uint32_t>(b, 60);
    r.countSpan = readLE<std::uint32_t>(b, 64);
    r.totalSpan = readLE<std::uint32_t>(b, 68);
    r.sqrTotalSpan = readLE<std::uint64_t>(b, 72);
    r.protocol = b[80];
    r.interval = readLE<std::uint32_t>(b, 81);
    out.push_back(r);
  }
  return true;
}

std::string AddressOf(const std::array<std::uint8_t, 16>& ip) {
  return netflow::AddressText(ip);
}

std::string TableText(const UploadInfo& info, std::vector<Record> records) {
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return std::tie(a.ip1, a.port1, a.ip2, a.port2, a.protocol) <
           std::tie(b.ip1, b.port1, b.ip2, b.port2, b.protocol);
  });
  std::string out = fmt::format(
      "upload {}: POST {}, {} record(s), {} bytes gzip, user: {}, source tag: {}, content type: {}\n",
      info.number, info.path, records.size(), info.compressedBytes, info.user.empty() ? "-" : info.user,
      info.sourceTag.empty() ? "-" : info.sourceTag, info.contentType.empty() ? "-" : info.contentType);

  const std::vector<std::string> heads = {"ADDRESS 1", "PORT 1",      "ADDRESS 2",  "PORT 2",  "PROTO",
                                          "COUNT",     "MIN MS",      "MAX MS",     "LAST MS", "TOTAL MS",
                                          "SUM SQ",    "FIRST (UTC)", "LAST (UTC)", "INTERVAL"};
  std::vector<std::vector<std::string>> rows;
  rows.push_back(heads);
  for (const Record& r : records) {
    rows.push_back({AddressOf(r.ip1), std::to_string(r.port1), AddressOf(r.ip2), std::to_string(r.port2),
                    std::to_string(r.protocol), std::to_string(r.countSpan), std::to_string(r.minimumSpan),
                    std::to_string(r.maximumSpan), std::to_string(r.lastTimeSpan),
                    std::to_string(r.totalSpan), std::to_string(r.sqrTotalSpan),
                    netflow::UTCText(r.firstStat), netflow::UTCText(r.lastStat), std::to_string(r.interval)});
  }
  std::vector<std::size_t> width(heads.size(), 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  // Texts left-aligned, numbers right-aligned.
  auto numeric = [](std::size_t c) { return c != 0 && c != 2 && c != 11 && c != 12; };
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c) line += "  ";
      const std::string pad(width[c] - row[c].size(), ' ');
      line += numeric(c) ? pad + row[c] : row[c] + (c + 1 < row.size() ? pad : "");
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string JsonLines(const UploadInfo& info, const std::vector<Record>& records) {
  std::string out;
  for (const Record& r : records) {
    nlohmann::ordered_json j;
    j["upload"] = info.number;
    j["path"] = info.path;
    j["user"] = info.user;
    j["authorization"] = info.authorization;
    j["source"] = info.sourceTag;
    j["ip1"] = AddressOf(r.ip1);
    j["port1"] = r.port1;
    j["ip2"] = AddressOf(r.ip2);
    j["port2"] = r.port2;
    j["first_stat"] = netflow::UTCText(r.firstStat);
    j["last_stat"] = netflow::UTCText(r.lastStat);
    j["first_unix"] = r.firstStat;
    j["last_unix"] = r.lastStat;
    j["last_time_span"] = r.lastTimeSpan;
    j["minimum_span"] = r.minimumSpan;
    j["maximum_span"] = r.maximumSpan;
    j["count_span"] = r.countSpan;
    j["total_span"] = r.totalSpan;
    j["sqr_total_span"] = r.sqrTotalSpan;
    j["protocol"] = r.protocol;
    j["interval"] = r.interval;
    out += j.dump() + "\n";
  }
  return out;
}

}  // namespace statsink
