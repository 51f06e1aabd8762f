#pragma once

// The folder of uploads that could not be delivered in time (a server that
// refuses or does not answer, a stop that ran out of time): each upload's
// gzip stream in a file of its own, written so that a crash leaves a whole
// file or none, and read back at the next start to be sent then.
//
// A file is a small header and the gzip stream:
//   "TVXSPOOL" (8 bytes), format version (4), the summary's counts: pairs,
//   packets, pairs without ports (8 each), the stream's length (8) and its
//   CRC-32 (4), all little-endian; then the stream.
// Its name is the wall-clock nanoseconds of when it was kept, zero-padded to
// 20 digits, and ".upload", so the names sort oldest first.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace netflow {

struct SpooledUpload {
  std::vector<std::uint8_t> body;  // the gzip stream of 85-byte records
  std::int64_t ips = 0;            // every pair of the interval
  std::int64_t packets = 0;        // arrivals of the kept pairs
  std::int64_t discarded = 0;      // pairs without port information
};

inline constexpr std::size_t kSpoolHeaderSize = 48;

// The file's bytes.
std::vector<std::uint8_t> EncodeSpoolFile(const SpooledUpload& upload);
// Reads a file back: the header must be whole and of this format, the
// stream as long as it says and of its checksum, and the stream a gzip
// stream of whole 85-byte records, at least one. Otherwise returns the
// reason.
talvex::Error DecodeSpoolFile(std::span<const std::uint8_t> file, SpooledUpload& out);

class UploadSpool {
 public:
  // The folder is made when missing (Open reports a failure).
  explicit UploadSpool(std::string dir, std::function<std::int64_t()> wallClockNs = {});

  const std::string& dir() const { return dir_; }
  // Makes the folder when it is missing.
  talvex::Error Open() const;

  // Keeps an upload in a new file; name receives its name in the folder.
  talvex::Error Add(const SpooledUpload& upload, std::string& name);
  // Forgets a kept upload; a file already gone is no error.
  talvex::Error Remove(const std::string& name) const;

  struct Kept {
    std::string name;
    SpooledUpload upload;
  };
  // Every kept upload, oldest first. A file that does not read whole is
  // renamed "<name>.bad", out of the way of later starts, and reported to
  // onBad with its path and the reason; temporary files of a write that a
  // crash cut short are removed.
  std::vector<Kept> Load(const std::function<void(const std::string& path, const std::string& why)>& onBad);

 private:
  std::string dir_;
  std::function<std::int64_t()> wallClockNs_;
  std::int64_t lastStamp_ = 0;
};

}  // namespace netflow
