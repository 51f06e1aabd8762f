#pragma once

// The NetFlow (versions 1, 5, 6, 7, 9) and IPFIX decoder of one exporter.
// It reads a datagram in place: decoded records and fields are views into
// the datagram's bytes, and nothing is allocated per record. A decoded
// packet stays valid until the next decode() and as long as the datagram.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flowdecode/byte_reader.h"
#include "flowdecode/error.h"
#include "flowdecode/ipfix_registry.h"
#include "flowdecode/legacy.h"
#include "flowdecode/template_cache.h"
#include "flowdecode/value.h"

namespace flowdecode {

inline constexpr std::uint16_t kNetflowV9 = 9;
inline constexpr std::uint16_t kIpfix = 10;

// One field of a v9 or IPFIX data record.
struct Field {
  std::uint16_t id = 0;          // field type (v9) or element id without the enterprise bit (IPFIX)
  std::uint32_t enterprise = 0;  // IPFIX enterprise number, 0 for IANA elements and for v9
  std::span<const std::uint8_t> bytes;
  const ElementInfo* element = nullptr;  // the registry entry; none for enterprise fields

  std::size_t length() const { return bytes.size(); }
  std::string_view name() const { return element ? element->name : std::string_view(); }
  // The typed value by the element's registry data type; octets when unnamed.
  Value value() const;
};

// One data record: its bytes and the template they were read with.
class DataRecord {
 public:
  DataRecord() = default;
  DataRecord(const Template* tmpl, std::span<const std::uint8_t> bytes) : tmpl_(tmpl), bytes_(bytes) {}
  const Template& tmpl() const { return *tmpl_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

  // Walks the fields in template order: `FieldReader r(rec); Field f; while (r.next(f)) ...`
  class FieldReader {
   public:
    explicit FieldReader(const DataRecord& rec) : tmpl_(rec.tmpl_), reader_(rec.bytes_) {}
    bool next(Field& out);

   private:
    const Template* tmpl_;
    ByteReader reader_;
    std::size_t index_ = 0;
  };

  // The "%+v" form of the field list: type, length, name=value, raw bytes.
  void appendText(std::string& out) const;

 private:
  const Template* tmpl_ = nullptr;
  std::span<const std::uint8_t> bytes_;
};

// A data set (v9 data flow set) whose template was known when it was read.
struct DataSet {
  std::uint16_t setId = 0;
  std::shared_ptr<const Template> tmpl;  // holds the template even if it is replaced later
  std::span<const std::uint8_t> body;    // the set's records and padding
  std::uint32_t recordCount = 0;

  // Walks the records: `DataSet::RecordReader r(set); DataRecord rec; while (r.next(rec)) ...`
  class RecordReader {
   public:
    explicit RecordReader(const DataSet& set) : set_(&set), reader_(set.body) {}
    bool next(DataRecord& out);

   private:
    const DataSet* set_;
    ByteReader reader_;
    std::uint32_t done_ = 0;
  };
};

struct TemplatePacket {
  std::uint16_t version = 0;        // 9 or 10
  std::uint16_t countOrLength = 0;  // v9 header count, IPFIX message length
  std::uint32_t sysUptime = 0;      // v9 only
  std::uint32_t exportTime = 0;     // seconds since 1970
  std::uint32_t sequence = 0;
  std::uint32_t domain = 0;  // v9 source id, IPFIX observation domain id
  // In datagram order; only those with a known template. Options data sets
  // are among them (their template says so): they hold no flows, but their
  // records are numbered with the others.
  std::span<const DataSet> dataSets;
  // Data sets skipped for want of their template: their records cannot be
  // counted.
  std::uint32_t unreadDataSets = 0;
  std::uint32_t templateRecords = 0;  // template and options template records read (withdrawals too)
};

// The result of decoding: exactly one of the two views is filled, by version.
struct Packet {
  std::uint16_t version = 0;
  LegacyPacket legacy;       // versions 1, 5, 6, 7
  TemplatePacket templated;  // versions 9, 10
};

// The working memory of decode(). It keeps the size of the largest
// datagram it served, so decoders that take turns on one task share one
// rather than each keeping its own.
class DecodeScratch {
 public:
  DecodeScratch() = default;
  // Room at once for every data set and template field that a datagram of
  // that many bytes can hold: decoding such datagrams never allocates, and
  // bytes() is known from the start.
  explicit DecodeScratch(std::size_t datagramBytes);

  // The heap it holds, counted as the template caches count theirs.
  std::size_t bytes() const;
  // Lets go of the last datagram's data sets and of the templates they
  // keep alive, which may have been withdrawn since. A packet decoded with
  // this memory must not be read afterwards.
  void release() { sets.clear(); }

 private:
  friend class NetflowDecoder;
  std::vector<DataSet> sets;
  std::vector<TemplateField> fields;  // a template being read
};

class NetflowDecoder {
 public:
  // A decoder that learns into cache. With shared working memory its
  // decoded packet is valid until the next decode() of any decoder sharing
  // it; without, it has working memory of its own.
  explicit NetflowDecoder(TemplateCache& cache, DecodeScratch* shared = nullptr);

  // Chooses the format by the first two bytes (big-endian version). On
  // error `out` is unspecified; templates read before the error stay learned.
  Error decode(std::span<const std::uint8_t> datagram, Packet& out);

 private:
  Error decodeLegacy(std::uint16_t version, ByteReader r, LegacyPacket& out);
  Error decodeTemplated(std::uint16_t version, std::span<const std::uint8_t> datagram, TemplatePacket& out);
  Error readTemplates(std::uint16_t version, std::uint32_t domain, bool options, ByteReader set,
                      std::uint32_t& records);
  Error readData(std::uint16_t version, std::uint32_t domain, std::uint16_t setId, ByteReader set);
  // A data set that does not fit its restored template: skipped, as if its
  // template were unknown.
  Error dropUnfit();

  TemplateCache& cache_;
  std::uint32_t unread_ = 0;  // data sets without a known template
  std::unique_ptr<DecodeScratch> own_;
  DecodeScratch& scratch_;
};

}  // namespace flowdecode
