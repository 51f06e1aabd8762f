/*
 * Keeps uploads on disk, one file each, until they are removed by name. Add encodes an upload as a
 * header and its body and writes it under a name made from a time stamp; Load reads the folder
 * back in name order, checks each file with DecodeSpoolFile and sets bad ones aside. Both move
 * lastStamp_ forward, so calling Load before the first Add makes new names sort after those
 * already kept.
 */
#include "netflowlib/upload_spool.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/durable_file.h"
#include "statsrecord/record.h"

namespace netflow {

namespace fs = std::filesystem;

namespace {

constexpr char kMagic[8] = {'T', 'V', 'X', 'S', 'P', 'O', 'O', 'L'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::string_view kSuffix = ".upload";
// Nothing the collector keeps comes near this; a larger file is not read.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{1} << 30;

void putLE(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The caller must make sure that the bytes lie within the span. Each byte is widened to 64 bits
// first, because shifting an int by 32 or more is undefined.
std::uint64_t getLE(std::span<const std::uint8_t> in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint64_t{in[at + static_cast<std::size_t>(i)]} << (8 * i);
  return v;
}

// zlib takes the length as a uInt, which can be narrower than size_t, so the data goes in pieces
// of at most 1 GiB, each continuing the checksum so far.
std::uint32_t crc32Of(std::span<const std::uint8_t> data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (!data.empty()) {
    const uInt n = static_cast<uInt>(std::min<std::size_t>(data.size(), 1u << 30));
    crc = crc32(crc, data.data(), n);
    data = data.subspan(n);
  }
  return static_cast<std::uint32_t>(crc);
}

// The length of what the gzip stream holds, or an error; the data itself is
// not kept.
talvex::Error inflatedLength(std::span<const std::uint8_t> gz, std::uint64_t& length) {
  z_stream zs{};
  // 15 is the largest window and 16 makes zlib accept only the gzip wrapper.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return talvex::Error("cannot set up decompression");
  std::uint8_t out[16384];
  length = 0;
  zs.next_in = const_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  // The buffer is overwritten on each pass, as only the count matters. Truncated input ends the
  // loop too: without progress inflate returns Z_BUF_ERROR.
  while (rc == Z_OK) {
    zs.next_out = out;
    zs.avail_out = sizeof out;
    rc = inflate(&zs, Z_NO_FLUSH);
    length += sizeof out - zs.avail_out;
  }
  // Input left after the end of the stream is refused, so a second gzip member is not accepted
  // either.
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (rc == Z_STREAM_END && !whole) return talvex::Error("data after the gzip stream");
  if (!whole) return talvex::Error(rc == Z_DATA_ERROR ? "not a valid gzip stream" : "the gzip stream is cut short");
  return {};
}

std::int64_t systemWallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The magic is at 0, the version at 8, the counts at 12, 20 and 28, the body length at 36, its
// CRC-32 at 44 and the body at 48. DecodeSpoolFile has these offsets as literals, so both must
// change together.
std::vector<std::uint8_t> EncodeSpoolFile(const SpooledUpload& upload) {
  std::vector<std::uint8_t> out;
  out.reserve(kSpoolHeaderSize + upload.body.size());
  // One byte at a time: the 32-bit cross compiler misreads an insert into
  // an empty vector as an overflow.
  for (const char c : kMagic) out.push_back(static_cast<std::uint8_t>(c));
  putLE(out, kFormatVersion, 4);
  putLE(out, static_cast<std::uint64_t>(upload.ips), 8);
  putLE(out, static_cast<std::uint64_t>(upload.packets), 8);
  putLE(out, static_cast<std::uint64_t>(upload.discarded), 8);
  putLE(out, upload.body.size(), 8);
  putLE(out, crc32Of(upload.body), 4);
  out.insert(out.end(), upload.body.begin(), upload.body.end());
  return out;
}

// The order matters: the size check keeps the header reads in bounds, and the checksum is compared
// before anything is inflated. The output is written only when all checks have passed.
talvex::Error DecodeSpoolFile(std::span<const std::uint8_t> file, SpooledUpload& out) {
  if (file.size() < kSpoolHeaderSize) return talvex::Error("shorter than its header");
  if (std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) return talvex::Error("not a kept upload");
  const std::uint64_t version = getLE(file, 8, 4);
  if (version != kFormatVersion) return talvex::Error(fmt::format("format version {} is not known", version));
  const std::uint64_t length = getLE(file, 36, 8);
  if (length != file.size() - kSpoolHeaderSize) {
    return talvex::Error(
        fmt::format("holds {} bytes of data where its header says {}", file.size() - kSpoolHeaderSize, length));
  }
  const std::span<const std::uint8_t> body = file.subspan(kSpoolHeaderSize);
  if (crc32Of(body) != static_cast<std::uint32_t>(getLE(file, 44, 4))) {
    return talvex::Error("its data does not match its checksum");
  }
  std::uint64_t records = 0;
  if (talvex::Error err = inflatedLength(body, records)) return err;
  // 170 bytes pass as two records; 100 bytes or none are refused.
  if (records == 0 || records % kRecordSize != 0) {
    return talvex::Error(fmt::format("holds {} bytes of records, not a whole number of {}-byte records",
                                     records, kRecordSize));
  }
  out.ips = static_cast<std::int64_t>(getLE(file, 12, 8));
  out.packets = static_cast<std::int64_t>(getLE(file, 20, 8));
  out.discarded = static_cast<std::int64_t>(getLE(file, 28, 8));
  out.body.assign(body.begin(), body.end());
  return {};
}

UploadSpool::UploadSpool(std::string dir, std::function<std::int64_t()> wallClockNs)
    : dir_(std::move(dir)), wallClockNs_(wallClockNs ? std::move(wallClockNs) : &systemWallClockNs) {}

talvex::Error UploadSpool::Open() const {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return talvex::Error(fmt::format("cannot make the folder {}: {}", dir_, ec.message()));
  return {};
}

talvex::Error UploadSpool::Add(const SpooledUpload& upload, std::string& name) {
  // Names must differ and sort in the order the uploads were kept, also
  // when the clock steps back or two come within its resolution.
  std::int64_t stamp = std::max(wallClockNs_(), lastStamp_ + 1);
  std::error_code ec;
  // Zero padding to 20 digits makes text order equal number order. With a last stamp of 900 and a
  // clock at 500 the search starts at 901.
  for (;; ++stamp) {
    name = fmt::format("{:020}{}", stamp, kSuffix);
    if (!fs::exists(fs::path(dir_) / name, ec)) break;
  }
  // Recorded before the write, so a stamp whose write failed is not used again.
  lastStamp_ = stamp;
  const std::vector<std::uint8_t> bytes = EncodeSpoolFile(upload);
  return platform::WriteFileDurably((fs::path(dir_) / name).string(), bytes);
}

// Removing a file that is already gone succeeds, since fs::remove reports that without an error
// code.
talvex::Error UploadSpool::Remove(const std::string& name) const {
  std::error_code ec;
  fs::remove(fs::path(dir_) / name, ec);
  if (ec) return talvex::Error(fmt::format("cannot remove {}: {}", (fs::path(dir_) / name).string(), ec.message()));
  return {};
}

std::vector<UploadSpool::Kept> UploadSpool::Load(
    const std::function<void(const std::string& path, const std::string& why)>& onBad) {
  std::vector<Kept> kept;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Such a name is not a finished upload. A failed removal has its own error code, so it does
    // not end the loop.
    if (name.ends_with(std::string(kSuffix) + ".tmp")) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
      continue;
    }
    if (name.ends_with(kSuffix) && it->is_regular_file(ec)) names.push_back(name);
  }
  // Directory order is unspecified; sorting restores the order of the stamps.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const fs::path path = fs::path(dir_) / name;
    SpooledUpload upload;
    talvex::Error err;
    std::vector<std::uint8_t> bytes;
    std::uintmax_t size = 0;
    std::error_code sizeErr;
    switch (platform::ReadWholeFile(path.string(), kMaxFileBytes, bytes, size, sizeErr)) {
      case platform::FileReadStatus::kRead:
        err = DecodeSpoolFile(bytes, upload);
        break;
      case platform::FileReadStatus::kTooLarge:
        err = talvex::Error(fmt::format("{} bytes is more than any kept upload", size));
        break;
      case platform::FileReadStatus::kMissing:
      case platform::FileReadStatus::kUnreadable:
        err = talvex::Error(sizeErr ? sizeErr.message() : "cannot be read");
        break;
    }
    if (err) {
      std::error_code renameErr;
      // The new ending keeps the file out of later loads without deleting its data.
      fs::rename(path, fs::path(path.string() + ".bad"), renameErr);
      onBad(path.string(), err.message());
      continue;
    }
    // strtoll stops at the dot and so reads just the stamp.
    lastStamp_ = std::max(lastStamp_, static_cast<std::int64_t>(std::strtoll(name.c_str(), nullptr, 10)));
    kept.push_back({name, std::move(upload)});
  }
  return kept;
}

}  // namespace netflow
