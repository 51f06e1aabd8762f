#pragma once

// The templates an intake kept at its end, as bytes for the next run: per
// exporter (sender address and port) its templates and what its numbers
// said last, so that the next run can tell whether the exporter started
// afresh meanwhile. A file either reads whole, with every count and length
// checked against its own bounds, or is refused as a whole; nothing is
// read from it by guess.
//
// Layout, big-endian: a 24-byte header (the magic "TVXT", the format
// version, two zero bytes, the writing time as nanoseconds since 1970, the
// body's length and its CRC-32), then the body: the exporter count, and per
// exporter its address, port, zone, when it was last heard from, its last v9
// uptime, sequence domains and templates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "flowdecode/template_cache.h"

namespace flowdecode {

inline constexpr std::size_t kTemplateFileHeaderBytes = 24;
// Bounds of what a file may claim, far above what one holds: a run keeps at
// most 65536 exporters, and its templates fit a budget of tens of MiB.
inline constexpr std::size_t kTemplateFileMaxBytes = std::size_t{128} << 20;
inline constexpr std::size_t kTemplateFileMaxExporters = 65536;
inline constexpr std::size_t kTemplateFileMaxDomains = 64;

// Where an exporter's sequence stood: the number its next datagram of that
// format and domain was expected to carry.
struct SavedDomain {
  std::uint16_t version = 0;  // 9 or 10
  std::uint32_t domain = 0;
  std::uint32_t nextSequence = 0;
};

struct SavedTemplate {
  std::uint16_t version = 0;  // 9 or 10
  std::uint32_t domain = 0;
  std::uint16_t id = 0;
  bool options = false;  // an options template
  std::vector<TemplateField> fields;
};

struct SavedExporter {
  std::array<std::uint8_t, 16> addr{};  // zero past addrLen
  std::uint8_t addrLen = 0;             // 4 or 16
  std::uint16_t port = 0;
  std::uint32_t zone = 0;
  // When it last sent anything (wall clock, nanoseconds since 1970): kept
  // templates of an exporter that has gone quiet age from then, not from
  // the latest file that carried them on.
  std::int64_t heardNs = 0;
  bool uptimeKnown = false;  // whether it sent NetFlow v9
  std::uint32_t uptimeMs = 0;
  std::vector<SavedDomain> domains;
  std::vector<SavedTemplate> templates;
};

struct SavedTemplates {
  std::int64_t writtenNs = 0;  // wall clock
  std::vector<SavedExporter> exporters;
};

// Builds a file exporter by exporter, without a copy of the templates.
class TemplateFileWriter {
 public:
  explicit TemplateFileWriter(std::int64_t writtenNs);
  // The exporter the following domains and templates belong to. Its
  // domains come before its templates; at most kTemplateFileMaxDomains
  // domains and TemplateCache::kMaxTemplates templates are written, the rest
  // left out.
  void exporter(std::span<const std::uint8_t> addr, std::uint16_t port, std::uint32_t zone,
                std::int64_t heardNs, bool uptimeKnown, std::uint32_t uptimeMs);
  void domain(const SavedDomain& d);
  void add(const Template& t);
  // The whole file; the writer is spent.
  std::vector<std::uint8_t> finish();

  std::size_t exporters() const { return exporters_; }
  std::size_t templates() const { return templates_; }

 private:
  void closeExporter();
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::int64_t v);
  void put16(std::size_t at, std::uint16_t v);
  void put32(std::size_t at, std::uint32_t v);

  std::vector<std::uint8_t> out_;
  std::size_t exporters_ = 0;
  std::size_t templates_ = 0;
  std::size_t countsAt_ = 0;  // where the open exporter's counts go; 0: none open
  std::size_t domainCount_ = 0;
  std::size_t templateCount_ = 0;
};

enum class TemplateFileStatus : std::uint8_t {
  kOk,
  kTooShort,       // less than a header
  kTooLarge,       // more than kTemplateFileMaxBytes
  kBadMagic,       // not such a file
  kUnknownFormat,  // a format version this build does not read
  kBadLength,      // the header's length is not the body's
  kBadChecksum,    // the body is not what was written
  kBadContent,     // a count, length or value outside its bounds
};

std::string_view TemplateFileStatusText(TemplateFileStatus status);

// Reads a whole file into out. On any status but kOk, out is unspecified.
TemplateFileStatus DecodeTemplateFile(std::span<const std::uint8_t> file, SavedTemplates& out);

// CRC-32 (the one of zip and Ethernet).
std::uint32_t Crc32(std::span<const std::uint8_t> data);

}  // namespace flowdecode
