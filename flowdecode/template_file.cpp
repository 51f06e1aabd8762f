/*
 * Turns saved exporters, with their domains and templates, into one checksummed byte block and
 * back. Reading goes from the outside in: size, magic, format, length and checksum are settled
 * before the body is parsed, and each count is held against a cap and the bytes left before memory
 * is sized by it. Writing appends in the order the reader expects and leaves zeros for counts,
 * length and checksum, which are filled in once known. Both sides share the layout constants and
 * the version test, so a change of layout has to be made in both.
 */
#include "flowdecode/template_file.h"

#include <algorithm>
#include <array>

#include "flowdecode/byte_reader.h"

namespace flowdecode {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic{'T', 'V', 'X', 'T'};
constexpr std::uint16_t kFormat = 2;
// Offsets from the start of the file: magic 4, format 2, reserved 2 and time 8 bytes put the
// length at 16 and the checksum at 20.
constexpr std::size_t kLengthAt = 16;
constexpr std::size_t kChecksumAt = 20;
// The fixed part of an exporter, of a domain, of a template, of a field.
constexpr std::size_t kExporterBytes = 40;
constexpr std::size_t kDomainBytes = 10;
// Version 2, domain 4, id 2, kind 1 and field count 2 bytes; the fields follow.
constexpr std::size_t kTemplateBytes = 11;
constexpr std::size_t kFieldBytes = 8;

constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; i++) {
    std::uint32_t c = i;
    // Bits leave at the low end, so the polynomial is in reflected form. Entry 128 shifts down to
    // 1 in seven steps, and the eighth gives 0xedb88320.
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

bool Templated(std::uint16_t version) {
  return version == 9 || version == 10;
}

// The reads go unchecked here: ReadExporter has made sure that the bytes of all its domains are
// there.
bool ReadDomain(ByteReader& r, SavedDomain& d) {
  r.u16(d.version);
  r.u32(d.domain);
  r.u32(d.nextSequence);
  return Templated(d.version);
}

// The caller vouches for the fixed 11 bytes; the fields are checked here once their count is
// known. totalFields runs on over the templates of one exporter, to hold them to the cap of a
// single cache.
bool ReadTemplate(ByteReader& r, SavedTemplate& t, std::size_t& totalFields) {
  std::uint16_t count = 0;
  std::uint8_t kind = 0;
  r.u16(t.version);
  r.u32(t.domain);
  r.u16(t.id);
  r.u8(kind);
  r.u16(count);
  if (!Templated(t.version) || t.id < kFirstDataSet || kind > 1) return false;
  t.options = kind == 1;
  if (count == 0 || count > TemplateCache::kMaxFieldsPerTemplate) return false;
  totalFields += count;
  if (totalFields > TemplateCache::kMaxTotalFields) return false;
  // Comes before the resize, so that a count alone cannot claim memory: 30 fields need 240 bytes
  // still unread.
  if (!r.has(std::size_t{count} * kFieldBytes)) return false;
  t.fields.resize(count);
  for (TemplateField& f : t.fields) {
    r.u16(f.id);
    r.u16(f.length);
    r.u32(f.enterprise);
    // As the decoder stores them: no empty field, the enterprise bit kept
    // apart, enterprises in IPFIX only.
    if (f.length == 0 || (f.id & 0x8000) != 0 || (t.version == 9 && f.enterprise != 0)) return false;
  }
  return true;
}

bool ReadExporter(ByteReader& r, SavedExporter& e) {
  std::uint8_t uptimeKnown = 0;
  std::uint16_t domains = 0, templates = 0;
  std::uint64_t heard = 0;
  std::span<const std::uint8_t> addr;
  r.u8(e.addrLen);
  r.bytes(16, addr);
  r.u16(e.port);
  r.u32(e.zone);
  r.u64(heard);
  e.heardNs = static_cast<std::int64_t>(heard);
  r.u8(uptimeKnown);
  r.u32(e.uptimeMs);
  r.u16(domains);
  r.u16(templates);
  // Must precede the padding test below, which steps addrLen bytes into the 16-byte address.
  if (e.addrLen != 4 && e.addrLen != 16) return false;
  if (uptimeKnown > 1) return false;
  e.uptimeKnown = uptimeKnown == 1;
  std::copy(addr.begin(), addr.end(), e.addr.begin());
  // An IPv4 address leaves 12 bytes of padding, which must be zero, as the writer leaves them.
  if (std::any_of(addr.begin() + e.addrLen, addr.end(), [](std::uint8_t b) { return b != 0; })) return false;
  if (domains > kTemplateFileMaxDomains || templates > TemplateCache::kMaxTemplates) return false;
  // Before any loop: the counts must fit the bytes left.
  if (!r.has(std::size_t{domains} * kDomainBytes + std::size_t{templates} * kTemplateBytes)) return false;
  e.domains.resize(domains);
  for (SavedDomain& d : e.domains) {
    if (!ReadDomain(r, d)) return false;
  }
  e.templates.resize(templates);
  std::size_t totalFields = 0;
  for (SavedTemplate& t : e.templates) {
    // Asked again for each template, since the fields of those before it have used up bytes the
    // first check did not count.
    if (!r.has(kTemplateBytes) || !ReadTemplate(r, t, totalFields)) return false;
  }
  return true;
}

}  // namespace

// The usual CRC-32, a byte at a time: starts from all ones and inverts at the end, so empty input
// gives 0.
std::uint32_t Crc32(std::span<const std::uint8_t> data) {
  static constexpr std::array<std::uint32_t, 256> kTable = MakeCrcTable();
  std::uint32_t c = 0xffffffffu;
  for (std::uint8_t b : data) c = kTable[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

std::string_view TemplateFileStatusText(TemplateFileStatus status) {
  switch (status) {
    case TemplateFileStatus::kOk:
      return "read whole";
    case TemplateFileStatus::kTooShort:
      return "shorter than its header";
    case TemplateFileStatus::kTooLarge:
      return "larger than any such file";
    case TemplateFileStatus::kBadMagic:
      return "not a template file";
    case TemplateFileStatus::kUnknownFormat:
      return "of a format version this program does not read";
    case TemplateFileStatus::kBadLength:
      return "not of the length its header gives";
    case TemplateFileStatus::kBadChecksum:
      return "not what was written (checksum)";
    case TemplateFileStatus::kBadContent:
      return "holding values out of bounds";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

// The result is to be used only with kOk: kBadContent can leave out partly filled.
TemplateFileStatus DecodeTemplateFile(std::span<const std::uint8_t> file, SavedTemplates& out) {
  out = SavedTemplates{};
  if (file.size() > kTemplateFileMaxBytes) return TemplateFileStatus::kTooLarge;
  if (file.size() < kTemplateFileHeaderBytes) return TemplateFileStatus::kTooShort;
  if (!std::equal(kMagic.begin(), kMagic.end(), file.begin())) return TemplateFileStatus::kBadMagic;
  ByteReader h(file.first(kTemplateFileHeaderBytes));
  std::uint16_t format = 0, reserved = 0;
  std::uint64_t written = 0;
  std::uint32_t length = 0, checksum = 0;
  h.skip(kMagic.size());
  h.u16(format);
  h.u16(reserved);
  h.u64(written);
  h.u32(length);
  h.u32(checksum);
  if (format != kFormat || reserved != 0) return TemplateFileStatus::kUnknownFormat;
  const std::span<const std::uint8_t> body = file.subspan(kTemplateFileHeaderBytes);
  // The body must be exactly as long as stated, so a file cut short or added to is told apart from
  // one with changed bytes.
  if (length != body.size()) return TemplateFileStatus::kBadLength;
  if (Crc32(body) != checksum) return TemplateFileStatus::kBadChecksum;
  out.writtenNs = static_cast<std::int64_t>(written);

  ByteReader r(body);
  std::uint32_t exporters = 0;
  if (!r.u32(exporters) || exporters > kTemplateFileMaxExporters ||
      !r.has(std::size_t{exporters} * kExporterBytes)) {
    return TemplateFileStatus::kBadContent;
  }
  out.exporters.resize(exporters);
  for (SavedExporter& e : out.exporters) {
    if (!r.has(kExporterBytes) || !ReadExporter(r, e)) return TemplateFileStatus::kBadContent;
  }
  // Bytes left after the last exporter mean that the counts and the content disagree.
  if (!r.empty()) return TemplateFileStatus::kBadContent;
  return TemplateFileStatus::kOk;
}

// --- writing -----------------------------------------------------------------

TemplateFileWriter::TemplateFileWriter(std::int64_t writtenNs) {
  // Room first: the 32-bit cross compiler misreads an insert into an empty
  // vector as an overflow.
  out_.reserve(kTemplateFileHeaderBytes + 4);
  for (const std::uint8_t c : kMagic) out_.push_back(c);
  u16(kFormat);
  // Reserved; the reader refuses anything but 0.
  u16(0);
  u64(writtenNs);
  u32(0);  // length and checksum, once the body is known
  u32(0);
  u32(0);  // exporters
}

void TemplateFileWriter::u16(std::uint16_t v) {
  out_.push_back(static_cast<std::uint8_t>(v >> 8));
  out_.push_back(static_cast<std::uint8_t>(v));
}

void TemplateFileWriter::u32(std::uint32_t v) {
  u16(static_cast<std::uint16_t>(v >> 16));
  u16(static_cast<std::uint16_t>(v));
}

// Takes the signed time and splits it as unsigned; the reader's cast back restores negative values
// too.
void TemplateFileWriter::u64(std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  u32(static_cast<std::uint32_t>(u >> 32));
  u32(static_cast<std::uint32_t>(u));
}

// Overwrites bytes already written, in the same high-byte-first order as u16, and does not grow
// the buffer.
void TemplateFileWriter::put16(std::size_t at, std::uint16_t v) {
  out_[at] = static_cast<std::uint8_t>(v >> 8);
  out_[at + 1] = static_cast<std::uint8_t>(v);
}

void TemplateFileWriter::put32(std::size_t at, std::uint32_t v) {
  put16(at, static_cast<std::uint16_t>(v >> 16));
  put16(at + 2, static_cast<std::uint16_t>(v));
}

void TemplateFileWriter::closeExporter() {
  // 0 means that no exporter is open; it can never be a real position, as the header comes first.
  // This also makes a second close harmless.
  if (countsAt_ == 0) return;
  put16(countsAt_, static_cast<std::uint16_t>(domainCount_));
  put16(countsAt_ + 2, static_cast<std::uint16_t>(templateCount_));
  countsAt_ = 0;
}

void TemplateFileWriter::exporter(std::span<const std::uint8_t> addr, std::uint16_t port, std::uint32_t zone,
                                  std::int64_t heardNs, bool uptimeKnown, std::uint32_t uptimeMs) {
  // Done before the checks, so that after a refused exporter the calls to domain and add are
  // ignored instead of landing in the previous one.
  closeExporter();
  if (exporters_ >= kTemplateFileMaxExporters || (addr.size() != 4 && addr.size() != 16)) return;
  exporters_++;
  u8(static_cast<std::uint8_t>(addr.size()));
  out_.insert(out_.end(), addr.begin(), addr.end());
  out_.resize(out_.size() + 16 - addr.size(), 0);
  u16(port);
  u32(zone);
  u64(heardNs);
  u8(uptimeKnown ? 1 : 0);
  u32(uptimeKnown ? uptimeMs : 0);
  // Kept as an offset, not a pointer, because the buffer may move as it grows.
  countsAt_ = out_.size();
  u16(0);
  u16(0);
  domainCount_ = 0;
  templateCount_ = 0;
}

void TemplateFileWriter::domain(const SavedDomain& d) {
  // Domains must all come before the first template, since the reader takes the two as separate
  // runs; a late one is dropped.
  if (countsAt_ == 0 || templateCount_ > 0 || domainCount_ >= kTemplateFileMaxDomains) return;
  // A single entry of another version would make the reader refuse the whole file.
  if (!Templated(d.version)) return;
  domainCount_++;
  u16(d.version);
  u32(d.domain);
  u32(d.nextSequence);
}

void TemplateFileWriter::add(const Template& t) {
  if (countsAt_ == 0 || templateCount_ >= TemplateCache::kMaxTemplates) return;
  // Restarts with each exporter, while templates_ counts over the whole file.
  templateCount_++;
  templates_++;
  u16(t.version());
  u32(t.domain());
  u16(t.id());
  u8(t.options() ? 1 : 0);
  u16(static_cast<std::uint16_t>(t.fields().size()));
  for (const TemplateField& f : t.fields()) {
    u16(f.id);
    u16(f.length);
    u32(f.enterprise);
  }
}

std::vector<std::uint8_t> TemplateFileWriter::finish() {
  closeExporter();
  // The exporter count is the first four bytes of the body, so it must be in place before the
  // checksum is taken. Length and checksum lie in the header, outside the summed bytes.
  put32(kTemplateFileHeaderBytes, static_cast<std::uint32_t>(exporters_));
  const std::span<const std::uint8_t> body = std::span(out_).subspan(kTemplateFileHeaderBytes);
  put32(kLengthAt, static_cast<std::uint32_t>(body.size()));
  put32(kChecksumAt, Crc32(body));
  // Hands the buffer over, so this is the last call on a writer.
  return std::move(out_);
}

}  // namespace flowdecode
