#pragma once

// The NetFlow v9 and IPFIX templates of one exporter. Templates are scoped
// by format, source id / observation domain and template id, as the RFCs
// scope them. Stored templates are immutable and shared: a decoded packet
// keeps the template its data sets were read with, so a later replacement
// under the same id never leaves a reference to freed memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

namespace flowdecode {

// The field length that announces a variable-length field: IPFIX's, and
// v9's where exporters send it (no v9 field is 65535 bytes of fixed length).
inline constexpr std::uint16_t kVariableLength = 65535;

// The lowest template id, and so the lowest set id of a data set: the ids
// below it name the template and options template sets.
inline constexpr std::uint16_t kFirstDataSet = 256;

struct TemplateField {
  std::uint16_t id = 0;          // field type / information element id (enterprise bit cleared)
  std::uint16_t length = 0;      // kVariableLength for a variable-length field
  std::uint32_t enterprise = 0;  // 0 unless the IPFIX enterprise bit was set
  friend bool operator==(const TemplateField&, const TemplateField&) = default;
};

// Where a field of a flow's key sits in a record: worked out once when the
// template is stored, so that a record whose key fields sit at fixed
// offsets (every field before the last key field has a fixed length) is
// read without walking its fields or looking up their elements. Only the
// fields whose element and length give the value the key needs are kept
// (an IPv4 address of 4 bytes, an IPv6 address of 16, a port of at most 2
// bytes, a protocol of an unsigned type), in template order.
struct KeyField {
  enum class Role : std::uint8_t { kProtocol, kSrcPort, kDstPort, kSrcAddr, kDstAddr };
  Role role = Role::kProtocol;
  // The element is one byte wide: the value of a longer field is its first
  // byte, as the typed value reads it.
  bool firstByte = false;
  std::uint16_t length = 0;
  std::uint32_t offset = 0;

  std::span<const std::uint8_t> bytes(std::span<const std::uint8_t> record) const {
    return record.subspan(offset, length);
  }
  // A port's or the protocol's number (fields of 1 to 8 bytes).
  std::uint64_t number(std::span<const std::uint8_t> record) const {
    if (firstByte) return record[offset];
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < length; ++i) v = v << 8 | record[offset + i];
    return v;
  }
  // Whether a later field of the same role always replaces this one's value:
  // a protocol number over 255 is not taken.
  bool alwaysTaken() const { return role != Role::kProtocol || firstByte || length == 1; }
};

class KeyPlan {
 public:
  static constexpr std::size_t kMaxFields = 8;
  // False for a template with a key field in or after a variable-length
  // field, or with more key fields than the plan holds: its records are
  // walked field by field.
  bool compiled() const { return compiled_; }
  // In template order; a port or protocol field that a later one always
  // replaces is left out.
  std::span<const KeyField> fields() const { return {fields_.data(), count_}; }
  // The bytes of every record of the template; of a template with
  // variable-length fields (all after its key fields), the bytes before the
  // first of them, where every key field sits.
  std::size_t recordLength() const { return recordLength_; }
  // Whether a record of this many bytes is read by the plan.
  bool fits(std::size_t recordBytes) const {
    return compiled_ && (variableTail_ ? recordBytes >= recordLength_ : recordBytes == recordLength_);
  }

  // For a template of these fields, v9 or IPFIX (v9 field types and IANA
  // elements share their numbers).
  static KeyPlan Of(std::span<const TemplateField> fields);

 private:
  std::array<KeyField, kMaxFields> fields_{};
  std::uint8_t count_ = 0;
  bool compiled_ = false;
  bool variableTail_ = false;
  std::size_t recordLength_ = 0;
};

class Template {
 public:
  // A restored template was read back from what an earlier run kept, not
  // sent by the exporter in this run.
  Template(std::uint16_t version, std::uint32_t domain, std::uint16_t id,
           std::span<const TemplateField> fields, bool options = false, bool restored = false);

  std::uint16_t version() const { return version_; }
  std::uint32_t domain() const { return domain_; }
  std::uint16_t id() const { return id_; }
  std::span<const TemplateField> fields() const { return fields_; }
  // Bytes of the fixed-length fields; a record is at least this plus one
  // byte per variable-length field.
  std::size_t fixedLength() const { return fixedLength_; }
  std::size_t variableFields() const { return variableFields_; }
  std::size_t minRecordLength() const { return fixedLength_ + variableFields_; }
  bool restored() const { return restored_; }
  // An options template: its records describe the exporter (samplers,
  // interfaces), not flows.
  bool options() const { return options_; }
  const KeyPlan& keyPlan() const { return keyPlan_; }

 private:
  std::uint16_t version_;
  std::uint32_t domain_;
  std::uint16_t id_;
  bool options_;
  bool restored_;
  std::vector<TemplateField> fields_;
  std::size_t fixedLength_ = 0;
  std::size_t variableFields_ = 0;
  KeyPlan keyPlan_;
};

class TemplateCache;

// What the heap spends on a block besides the bytes asked for: its header
// and the rounding up to 16 bytes. The budget's estimates add it per block.
inline constexpr std::size_t kHeapBlockOverhead = 16;
// What the heap takes for one block of n bytes; a block this large is
// mapped on its own, in whole pages.
constexpr std::size_t HeapBlockBytes(std::size_t n) {
  constexpr std::size_t kMapped = std::size_t{128} << 10;
  constexpr std::size_t kPage = 4096;
  const std::size_t b = n + kHeapBlockOverhead;
  return n >= kMapped ? (b + kPage - 1) / kPage * kPage : b;
}

// Memory shared out between the template caches of all exporters. A cache
// asks before it grows and reports what it frees; the bytes are the cache's
// own estimate of its heap use (see TemplateCache::bytes).
class StateBudget {
 public:
  // Room for `bytes` more held by `cache`. May make room by clearing other
  // caches, never `cache` itself. False when there is no room: the cache
  // then does not grow.
  virtual bool reserve(const TemplateCache& cache, std::size_t bytes) = 0;
  virtual void release(std::size_t bytes) = 0;

 protected:
  ~StateBudget() = default;
};

class TemplateCache {
 public:
  TemplateCache() = default;
  // Template memory held counts against budget (none: unbounded but for
  // the caps below). The budget must outlive the cache.
  explicit TemplateCache(StateBudget* budget) : budget_(budget) {}
  TemplateCache(const TemplateCache&) = delete;
  TemplateCache& operator=(const TemplateCache&) = delete;

  // A hostile exporter must not grow memory without bound: these caps are far
  // above what real exporters send.
  static constexpr std::size_t kMaxTemplates = 4096;
  static constexpr std::size_t kMaxFieldsPerTemplate = 512;
  static constexpr std::size_t kMaxTotalFields = 131072;

  enum class LearnResult { kStored, kUnchanged, kRejected };

  // Stores a template, replacing one with the same key. A template over the
  // caps, or for which the budget has no room, is not stored and removes the
  // one it would have replaced, since that definition is stale. An
  // identical re-send keeps the stored copy. Options templates share the
  // ids, caps and budget of the others.
  LearnResult learn(std::uint16_t version, std::uint32_t domain, std::uint16_t id,
                    std::span<const TemplateField> fields, bool options = false);
  // Stores a template kept by an earlier run, under the same caps and
  // budget, unless one with its key is stored already. It serves until the
  // exporter sends its own under that key, identical or not.
  LearnResult restore(std::uint16_t version, std::uint32_t domain, std::uint16_t id,
                      std::span<const TemplateField> fields, bool options = false);
  // Forgets the restored templates (the exporter has started afresh, so
  // they may no longer mean what they did).
  void dropRestored();
  std::size_t restoredCount() const { return restored_; }
  // Visits every stored template, in no particular order.
  template <typename Visit>
  void forEach(Visit&& visit) const {
    for (const auto& kv : map_) visit(*kv.second.tmpl);
  }
  // The stored template, or nullptr. Constant time.
  std::shared_ptr<const Template> find(std::uint16_t version, std::uint32_t domain, std::uint16_t id) const;
  void withdraw(std::uint16_t version, std::uint32_t domain, std::uint16_t id);
  // Only a template of that kind: an IPFIX withdrawal names the kind by its set.
  void withdraw(std::uint16_t version, std::uint32_t domain, std::uint16_t id, bool options);
  void withdrawAll(std::uint16_t version, std::uint32_t domain);
  // Every template of that kind in the domain.
  void withdrawAll(std::uint16_t version, std::uint32_t domain, bool options);

  // Forgets every template and gives their memory back to the budget.
  void clear();

  std::size_t size() const { return map_.size(); }
  std::size_t totalFields() const { return totalFields_; }
  // The heap this cache holds, as charged to the budget: an upper estimate
  // of its tables and of every template with its fields.
  std::size_t bytes() const { return bytes_; }
  // What one template of that many fields is charged.
  static std::size_t TemplateBytes(std::size_t fields);
  // What the tables of a cache that holds templates are charged besides.
  static std::size_t TableBytes();

  // Stored templates and table buckets visited by work that no single
  // record of a datagram pays for: withdrawing a whole domain, clearing,
  // rebuilding a table. Kept so that tests can hold it against the bytes
  // decoded.
  std::uint64_t steps() const { return steps_; }

 private:
  static std::uint64_t Key(std::uint16_t version, std::uint32_t domain, std::uint16_t id) {
    return (std::uint64_t{version & 0xffu} << 48) | (std::uint64_t{domain} << 16) | id;
  }
  struct KeyHash {
    std::size_t operator()(std::uint64_t k) const {
      // Mix the bits: the identity hash of the standard library would let an
      // exporter pick ids that all fall into one bucket.
      k ^= k >> 33;
      k *= 0xff51afd7ed558ccdULL;
      k ^= k >> 33;
      return static_cast<std::size_t>(k);
    }
  };
  // Options templates are listed apart from the others of their domain, as
  // each kind is withdrawn on its own.
  static std::uint64_t DomainKey(std::uint16_t version, std::uint32_t domain, bool options) {
    return (std::uint64_t{options} << 40) | (std::uint64_t{version & 0xffu} << 32) | domain;
  }
  // A stored template, linked to the others of its format and domain so
  // that withdrawing all of a domain visits only what it removes: an
  // exporter may alternate learning one template with withdrawing its
  // domain all through a datagram.
  struct Entry {
    std::shared_ptr<const Template> tmpl;
    Entry* prev = nullptr;
    Entry* next = nullptr;
  };
  struct Domain {
    std::size_t count = 0;
    Entry* first = nullptr;
  };
  // Node-based: an entry keeps its address when the table is rebuilt.
  using Map = std::unordered_map<std::uint64_t, Entry, KeyHash>;
  using DomainMap = std::unordered_map<std::uint64_t, Domain, KeyHash>;
  LearnResult store(std::uint16_t version, std::uint32_t domain, std::uint16_t id,
                    std::span<const TemplateField> fields, bool options, bool restored);
  void erase(Map::iterator it);
  bool charge(std::size_t more);
  void refund(std::size_t less);
  void shrinkTables();

  Map map_;
  // The templates of each format and domain; a domain without templates
  // has no entry.
  DomainMap perDomain_;
  std::size_t totalFields_ = 0;
  std::size_t restored_ = 0;
  std::size_t bytes_ = 0;
  bool tablesCharged_ = false;
  std::uint64_t steps_ = 0;
  StateBudget* budget_ = nullptr;
};

}  // namespace flowdecode
