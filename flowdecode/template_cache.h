#pragma once

// The NetFlow v9 and IPFIX templates of one exporter. Templates are scoped
// by format, source id / observation domain and template id, as the RFCs
// scope them. Stored templates are immutable and shared: a decoded packet
// keeps the template its data sets were read with, so a later replacement
// under the same id never leaves a reference to freed memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

namespace flowdecode {

// An IPFIX field length that announces a variable-length field.
inline constexpr std::uint16_t kVariableLength = 65535;

struct TemplateField {
  std::uint16_t id = 0;          // field type / information element id (enterprise bit cleared)
  std::uint16_t length = 0;      // kVariableLength (IPFIX only) for a variable-length field
  std::uint32_t enterprise = 0;  // 0 unless the IPFIX enterprise bit was set
  friend bool operator==(const TemplateField&, const TemplateField&) = default;
};

class Template {
 public:
  Template(std::uint16_t version, std::uint32_t domain, std::uint16_t id,
           std::span<const TemplateField> fields);

  std::uint16_t version() const { return version_; }
  std::uint32_t domain() const { return domain_; }
  std::uint16_t id() const { return id_; }
  std::span<const TemplateField> fields() const { return fields_; }
  // Bytes of the fixed-length fields; a record is at least this plus one
  // byte per variable-length field.
  std::size_t fixedLength() const { return fixedLength_; }
  std::size_t variableFields() const { return variableFields_; }
  std::size_t minRecordLength() const { return fixedLength_ + variableFields_; }

 private:
  std::uint16_t version_;
  std::uint32_t domain_;
  std::uint16_t id_;
  std::vector<TemplateField> fields_;
  std::size_t fixedLength_ = 0;
  std::size_t variableFields_ = 0;
};

class TemplateCache {
 public:
  // A hostile exporter must not grow memory without bound: these caps are far
  // above what real exporters send.
  static constexpr std::size_t kMaxTemplates = 4096;
  static constexpr std::size_t kMaxFieldsPerTemplate = 512;
  static constexpr std::size_t kMaxTotalFields = 131072;

  enum class LearnResult { kStored, kUnchanged, kRejected };

  // Stores a template, replacing one with the same key. A template over the
  // caps is not stored and removes the one it would have replaced, since
  // that definition is stale. An identical re-send keeps the stored copy.
  LearnResult learn(std::uint16_t version, std::uint32_t domain, std::uint16_t id,
                    std::span<const TemplateField> fields);
  // The stored template, or nullptr. Constant time.
  std::shared_ptr<const Template> find(std::uint16_t version, std::uint32_t domain, std::uint16_t id) const;
  void withdraw(std::uint16_t version, std::uint32_t domain, std::uint16_t id);
  void withdrawAll(std::uint16_t version, std::uint32_t domain);

  std::size_t size() const { return map_.size(); }
  std::size_t totalFields() const { return totalFields_; }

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
  static std::uint64_t DomainKey(std::uint16_t version, std::uint32_t domain) {
    return (std::uint64_t{version & 0xffu} << 32) | domain;
  }
  void erase(std::unordered_map<std::uint64_t, std::shared_ptr<const Template>, KeyHash>::iterator it);

  std::unordered_map<std::uint64_t, std::shared_ptr<const Template>, KeyHash> map_;
  // Templates per format and domain, so that a withdrawal of all templates
  // of a domain that has none costs nothing: an exporter may send thousands
  // of such withdrawals in one datagram.
  std::unordered_map<std::uint64_t, std::size_t, KeyHash> perDomain_;
  std::size_t totalFields_ = 0;
};

}  // namespace flowdecode
