#pragma once

// What statsink does with one upload, apart from HTTP: gunzip the body,
// split it into 85-byte statistics records, and render them as a table or
// as JSON lines.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "statsrecord/record.h"

namespace statsink {

// A decoded record: the collector's own statistics record type, with the
// addresses in their text form.
using Record = netflow::ServiceIpPort;

// Inflates one gzip stream. Fails on a damaged stream, on bytes after it and
// beyond maxOut bytes of output.
bool Gunzip(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, std::string& error,
            std::size_t maxOut = std::size_t{1} << 30);

// Splits a payload into records; fails unless its length is a multiple of 85.
// The inverse of ServiceIpPort::ToBinary.
bool DecodeRecords(std::span<const std::uint8_t> payload, std::vector<Record>& out, std::string& error);

// Facts about the request that carried the records.
struct UploadInfo {
  int number = 0;
  std::string path;
  std::string user;            // basic authentication user, empty when none
  bool authorization = false;  // whether the request had an Authorization header at all
  std::string sourceTag;       // X-Talvex-Source, empty when none
  std::string contentType;
  std::size_t compressedBytes = 0;
};

// An aligned table (rows sorted), with a heading line about the upload.
std::string TableText(const UploadInfo& info, std::vector<Record> records);

// One JSON object per record, each on its own line.
std::string JsonLines(const UploadInfo& info, const std::vector<Record>& records);

}  // namespace statsink
