/*
 * Turns the body of one upload into printable text in three steps that build on each other:
 * inflate the gzip stream, cut the result into fixed-size records, and format those as a table or
 * as JSON lines. The first two steps report failure through a false result and an error text, and
 * the decoder expects the complete output of the first. The two formatters are independent of each
 * other and take the same request facts and records. No state is kept between calls.
 */
#include "tools/statsink/sink.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <nlohmann/json.hpp>
#include <tuple>

#include "base/address.h"

namespace statsink {

// Inflates in steps of 64 KiB until zlib reports something other than Z_OK, then judges the
// outcome. After a failure out may hold a partial result, so callers must go by the return value.
bool Gunzip(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, std::string& error,
            std::size_t maxOut) {
  out.clear();
  z_stream zs;
  // Zeroed allocator fields make zlib use its default allocation functions.
  std::memset(&zs, 0, sizeof zs);
  // 15 selects the largest window, and adding 16 makes zlib accept only the gzip format, not a
  // zlib or raw deflate stream.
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
    // Set anew on each pass, because the resize may have moved the buffer.
    zs.next_out = out.data() + used;
    zs.avail_out = static_cast<uInt>(kStep);
    rc = inflate(&zs, Z_NO_FLUSH);
    // Cuts the buffer back to what was really written. For 100,000 bytes of output the first pass
    // fills 65,536; the second grows the buffer to 131,072, leaves 31,072 unused and trims it to
    // 100,000.
    out.resize(used + (kStep - zs.avail_out));
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // input ended early
  }
  const bool trailing = zs.avail_in != 0;
  inflateEnd(&zs);
  // Checked before the trailing bytes, since a damaged stream can also leave input unread and
  // should be reported as damaged. An empty body ends here too, as inflate cannot make progress on
  // it.
  if (rc != Z_STREAM_END) {
    error = in.empty() ? "empty body, not a gzip stream" : "body is not a complete gzip stream";
    return false;
  }
  // Inflating stops at the end of the first gzip member, so a second member appended to it counts
  // as trailing bytes.
  if (trailing) {
    error = "bytes after the end of the gzip stream";
    return false;
  }
  return true;
}

bool DecodeRecords(std::span<const std::uint8_t> payload, std::vector<Record>& out, std::string& error) {
  out.clear();
  // With 85-byte records, 200 bytes would be two records and 30 left over, so the whole payload is
  // refused and out stays empty. An empty payload passes and gives no records.
  if (payload.size() % netflow::kRecordSize != 0) {
    error = fmt::format("payload of {} bytes is not a whole number of {}-byte records ({} left over)",
                        payload.size(), netflow::kRecordSize, payload.size() % netflow::kRecordSize);
    return false;
  }
  out.reserve(payload.size() / netflow::kRecordSize);
  for (std::size_t at = 0; at < payload.size(); at += netflow::kRecordSize) {
    // first needs a full record from this position on; the length check above guarantees it.
    out.push_back(Record::FromBinary(payload.subspan(at).first<netflow::kRecordSize>()));
  }
  return true;
}

// Takes the records by value because it sorts them; the caller's copy keeps the payload order,
// which JsonLines then shows.
std::string TableText(const UploadInfo& info, std::vector<Record> records) {
  // In address order (as numbers, not as texts), then ports and protocol.
  auto order = [](const Record& r) {
    const auto ip1 = netflow::ParseIP(r.Ip1);
    const auto ip2 = netflow::ParseIP(r.Ip2);
    return std::make_tuple(ip1 ? netflow::To16(ip1->span()) : std::array<std::uint8_t, 16>{}, r.Port1,
                           ip2 ? netflow::To16(ip2->span()) : std::array<std::uint8_t, 16>{}, r.Port2,
                           r.Protocol);
  };
  std::sort(records.begin(), records.end(),
            [&](const Record& a, const Record& b) { return order(a) < order(b); });
  std::string out = fmt::format(
      "upload {}: POST {}, {} record(s), {} bytes gzip, user: {}, source tag: {}, content type: {}\n",
      info.number, info.path, records.size(), info.compressedBytes, info.user.empty() ? "-" : info.user,
      info.sourceTag.empty() ? "-" : info.sourceTag, info.contentType.empty() ? "-" : info.contentType);

  const std::vector<std::string> heads = {"ADDRESS 1", "PORT 1",      "ADDRESS 2",  "PORT 2",  "PROTO",
                                          "COUNT",     "MIN MS",      "MAX MS",     "LAST MS", "TOTAL MS",
                                          "SUM SQ",    "FIRST (UTC)", "LAST (UTC)", "INTERVAL"};
  std::vector<std::vector<std::string>> rows;
  // The headings are the first row, so they count towards the column widths and are printed by the
  // same loop. Every row must have as many cells as heads, as width is indexed by cell.
  rows.push_back(heads);
  for (const Record& r : records) {
    rows.push_back({r.Ip1, std::to_string(r.Port1), r.Ip2, std::to_string(r.Port2),
                    std::to_string(r.Protocol), std::to_string(r.CountSpan), std::to_string(r.MinimumSpan),
                    std::to_string(r.MaximumSpan), std::to_string(r.LastTimeSpan),
                    std::to_string(r.TotalSpan), std::to_string(r.SqrTotalSpan),
                    netflow::UTCText(r.FirstStat.Unix()), netflow::UTCText(r.LastStat.Unix()),
                    std::to_string(r.Interval)});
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
      // In a column six wide, 443 gets three spaces, placed in front for a number and behind for a
      // text.
      const std::string pad(width[c] - row[c].size(), ' ');
      line += numeric(c) ? pad + row[c] : row[c] + (c + 1 < row.size() ? pad : "");
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// Repeats the upload's facts in each line, so a line can be read on its own. Without records the
// result is empty.
std::string JsonLines(const UploadInfo& info, const std::vector<Record>& records) {
  std::string out;
  for (const Record& r : records) {
    // The ordered type keeps the keys in the order they are assigned here.
    nlohmann::ordered_json j;
    j["upload"] = info.number;
    j["path"] = info.path;
    j["user"] = info.user;
    j["authorization"] = info.authorization;
    j["source"] = info.sourceTag;
    j["ip1"] = r.Ip1;
    j["port1"] = r.Port1;
    j["ip2"] = r.Ip2;
    j["port2"] = r.Port2;
    j["first_stat"] = netflow::UTCText(r.FirstStat.Unix());
    j["last_stat"] = netflow::UTCText(r.LastStat.Unix());
    j["first_unix"] = r.FirstStat.Unix();
    j["last_unix"] = r.LastStat.Unix();
    j["last_time_span"] = r.LastTimeSpan;
    j["minimum_span"] = r.MinimumSpan;
    j["maximum_span"] = r.MaximumSpan;
    j["count_span"] = r.CountSpan;
    j["total_span"] = r.TotalSpan;
    j["sqr_total_span"] = r.SqrTotalSpan;
    j["protocol"] = r.Protocol;
    j["interval"] = r.Interval;
    // dump without an indent writes no line breaks and escapes those inside strings, which keeps
    // one record on one line.
    out += j.dump() + "\n";
  }
  return out;
}

}  // namespace statsink
