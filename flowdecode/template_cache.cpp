#include "flowdecode/template_cache.h"

#include <algorithm>
#include <iterator>

#include "flowdecode/ipfix_registry.h"

namespace flowdecode {

namespace {

constexpr std::size_t kPointer = sizeof(void*);
// The template and its shared count in one block (two counts and a vtable).
constexpr std::size_t kTemplateBlock = sizeof(Template) + 2 * sizeof(long) + kPointer + kHeapBlockOverhead;
// The tables are shrunk once fewer than a quarter of their buckets are in
// use (see shrinkTables), and never below kMinBuckets; growth doubles them.
// So each table holds at most kBucketsPerEntry buckets per entry, or
// kMinBuckets.
constexpr std::size_t kBucketsPerEntry = 4;
constexpr std::size_t kMinBuckets = 64;

}  // namespace

Template::Template(std::uint16_t version, std::uint32_t domain, std::uint16_t id,
                   std::span<const TemplateField> fields, bool options, bool restored)
    : version_(version),
      domain_(domain),
      id_(id),
      options_(options),
      restored_(restored),
      fields_(fields.begin(), fields.end()) {
  for (const TemplateField& f : fields_) {
    if (f.length == kVariableLength) {
      variableFields_++;
    } else {
      fixedLength_ += f.length;
    }
  }
  keyPlan_ = KeyPlan::Of(fields_);
}

namespace {

// The key role of a field whose element and length make it one, as the
// extraction takes them: v9 by field type, IPFIX by the element of an
// IANA field. The same numbers serve both.
bool KeyRole(const TemplateField& f, const ElementInfo*& element, KeyField::Role& role) {
  using Role = KeyField::Role;
  if (f.enterprise != 0) return false;
  switch (f.id) {
    case 4:
      role = Role::kProtocol;
      break;
    case 7:
      role = Role::kSrcPort;
      break;
    case 11:
      role = Role::kDstPort;
      break;
    case 8:
    case 27:
      role = Role::kSrcAddr;
      break;
    case 12:
    case 28:
      role = Role::kDstAddr;
      break;
    default:
      return false;
  }
  element = FindElement(f.id);
  return element != nullptr;
}

// Whether the typed value of a field of this element and length is one the
// key takes (the kind TypedValue gives depends on the length alone here).
bool Usable(const TemplateField& f, const ElementInfo& element, KeyField::Role role) {
  using Role = KeyField::Role;
  std::size_t widest = 0;  // of an unsigned type
  switch (element.type) {
    case DataType::unsigned8:
      widest = 65535;  // any length: its first byte
      break;
    case DataType::unsigned16:
      widest = 2;
      break;
    case DataType::unsigned32:
      widest = 4;
      break;
    case DataType::unsigned64:
      widest = 8;
      break;
    case DataType::ipv4Address:
      return (role == Role::kSrcAddr || role == Role::kDstAddr) && (f.id == 8 || f.id == 12) && f.length == 4;
    case DataType::ipv6Address:
      return (role == Role::kSrcAddr || role == Role::kDstAddr) && (f.id == 27 || f.id == 28) &&
             f.length == 16;
    default:
      return false;
  }
  if (f.length == 0 || f.length > widest) return false;
  if (role == Role::kSrcPort || role == Role::kDstPort) return f.length <= 2;
  return role == Role::kProtocol;
}

}  // namespace

KeyPlan KeyPlan::Of(std::span<const TemplateField> fields) {
  KeyPlan plan;
  std::uint64_t offset = 0;  // 64 bits in the 32-bit build too: no wrap before the check below
  for (const TemplateField& f : fields) {
    const ElementInfo* element = nullptr;
    KeyField::Role role{};
    const bool key = KeyRole(f, element, role);
    // Exporters put strings and lists at the end: records whose key fields
    // all come before the first variable-length field still have them at
    // fixed offsets. A key field in or after one moves with the lengths
    // before it, and the walk reads it.
    if (f.length == kVariableLength || plan.variableTail_) {
      if (key) return KeyPlan{};
      plan.variableTail_ = true;
      continue;
    }
    if (key && Usable(f, *element, role)) {
      KeyField k;
      k.role = role;
      k.firstByte = element->type == DataType::unsigned8;
      k.length = f.length;
      k.offset = static_cast<std::uint32_t>(offset);
      // The later-field rule, where it needs no value: what this field always
      // replaces is not read at all.
      if (k.alwaysTaken() && role != KeyField::Role::kSrcAddr && role != KeyField::Role::kDstAddr) {
        std::uint8_t kept = 0;
        for (std::uint8_t i = 0; i < plan.count_; ++i) {
          if (plan.fields_[i].role != role) plan.fields_[kept++] = plan.fields_[i];
        }
        plan.count_ = kept;
      }
      if (plan.count_ == kMaxFields) return KeyPlan{};
      plan.fields_[plan.count_++] = k;
    }
    offset += f.length;
  }
  // Offsets are kept in 32 bits; no datagram holds a record this long anyway.
  if (offset > 0xffffffffu) return KeyPlan{};
  plan.recordLength_ = static_cast<std::size_t>(offset);
  plan.compiled_ = true;
  return plan;
}

namespace {

// A hash-table node: the link, the key and the value, the cached hash.
template <typename Value>
constexpr std::size_t NodeBytes() {
  return kPointer + sizeof(std::pair<const std::uint64_t, Value>) + sizeof(std::size_t) + kHeapBlockOverhead;
}

}  // namespace

std::size_t TemplateCache::TemplateBytes(std::size_t fields) {
  // Every template is charged a domain entry, as if each came in a domain of
  // its own, and its share of both tables' buckets.
  return NodeBytes<Entry>() + kTemplateBlock + fields * sizeof(TemplateField) + kHeapBlockOverhead +
         NodeBytes<Domain>() + 2 * kBucketsPerEntry * kPointer;
}

std::size_t TemplateCache::TableBytes() {
  return 2 * (kMinBuckets * kPointer + kHeapBlockOverhead);
}

bool TemplateCache::charge(std::size_t more) {
  if (budget_ && !budget_->reserve(*this, more)) return false;
  bytes_ += more;
  return true;
}

void TemplateCache::refund(std::size_t less) {
  bytes_ -= less;
  if (budget_) budget_->release(less);
}

TemplateCache::LearnResult TemplateCache::learn(std::uint16_t version, std::uint32_t domain, std::uint16_t id,
                                                std::span<const TemplateField> fields, bool options) {
  return store(version, domain, id, fields, options, false);
}

TemplateCache::LearnResult TemplateCache::restore(std::uint16_t version, std::uint32_t domain,
                                                  std::uint16_t id, std::span<const TemplateField> fields,
                                                  bool options) {
  if (map_.find(Key(version, domain, id)) != map_.end()) return LearnResult::kUnchanged;
  return store(version, domain, id, fields, options, true);
}

TemplateCache::LearnResult TemplateCache::store(std::uint16_t version, std::uint32_t domain, std::uint16_t id,
                                                std::span<const TemplateField> fields, bool options,
                                                bool restored) {
  const std::uint64_t key = Key(version, domain, id);
  auto it = map_.find(key);
  if (it != map_.end()) {
    const Template& old = *it->second.tmpl;
    // The exporter's own copy of a restored template replaces it, so that
    // it is no longer dropped as restored.
    if (!old.restored() && old.options() == options &&
        std::equal(old.fields().begin(), old.fields().end(), fields.begin(), fields.end()))
      return LearnResult::kUnchanged;
    // An id that changes kind changes lists: its old definition goes first.
    if (old.options() != options) {
      erase(it);
      it = map_.end();
    }
  }
  const std::size_t freedFields = it != map_.end() ? it->second.tmpl->fields().size() : 0;
  const bool tooMany = fields.size() > kMaxFieldsPerTemplate ||
                       totalFields_ - freedFields + fields.size() > kMaxTotalFields ||
                       (it == map_.end() && map_.size() >= kMaxTemplates);
  const std::size_t cost = TemplateBytes(fields.size());
  const std::size_t freed = it != map_.end() ? TemplateBytes(freedFields) : 0;
  std::size_t more = cost > freed ? cost - freed : 0;
  if (!tablesCharged_) more += TableBytes();
  if (tooMany || (more > 0 && !charge(more))) {
    if (it != map_.end()) erase(it);
    shrinkTables();
    return LearnResult::kRejected;
  }
  tablesCharged_ = true;
  auto t = std::make_shared<const Template>(version, domain, id, fields, options, restored);
  totalFields_ = totalFields_ - freedFields + fields.size();
  if (restored) restored_++;
  if (it != map_.end()) {
    if (it->second.tmpl->restored()) restored_--;
    // Same key, same kind: the entry keeps its place in its domain's list.
    it->second.tmpl = std::move(t);
    if (freed > cost) refund(freed - cost);
    return LearnResult::kStored;
  }
  Entry& e = map_.emplace(key, Entry{std::move(t)}).first->second;
  Domain& d = perDomain_[DomainKey(version, domain, options)];
  e.next = d.first;
  if (d.first) d.first->prev = &e;
  d.first = &e;
  d.count++;
  return LearnResult::kStored;
}

std::shared_ptr<const Template> TemplateCache::find(std::uint16_t version, std::uint32_t domain,
                                                    std::uint16_t id) const {
  auto it = map_.find(Key(version, domain, id));
  return it == map_.end() ? nullptr : it->second.tmpl;
}

void TemplateCache::erase(Map::iterator it) {
  Entry& e = it->second;
  const std::size_t fields = e.tmpl->fields().size();
  totalFields_ -= fields;
  if (e.tmpl->restored()) restored_--;
  auto d = perDomain_.find(DomainKey(e.tmpl->version(), e.tmpl->domain(), e.tmpl->options()));
  if (--d->second.count == 0) {
    perDomain_.erase(d);
  } else {
    if (e.prev) {
      e.prev->next = e.next;
    } else {
      d->second.first = e.next;
    }
    if (e.next) e.next->prev = e.prev;
  }
  map_.erase(it);
  refund(TemplateBytes(fields));
}

void TemplateCache::shrinkTables() {
  if (map_.empty()) {
    // Buckets are kept after their entries are gone; only new tables free them.
    Map().swap(map_);
    DomainMap().swap(perDomain_);
    if (tablesCharged_) {
      tablesCharged_ = false;
      refund(TableBytes());
    }
    return;
  }
  // A rebuild visits every bucket and entry; growth to the next rebuild
  // takes as many learned or withdrawn templates.
  if (map_.bucket_count() > kMinBuckets && map_.size() * kBucketsPerEntry < map_.bucket_count()) {
    steps_ += map_.bucket_count() + map_.size();
    map_.rehash(0);
  }
  if (perDomain_.bucket_count() > kMinBuckets &&
      perDomain_.size() * kBucketsPerEntry < perDomain_.bucket_count()) {
    steps_ += perDomain_.bucket_count() + perDomain_.size();
    perDomain_.rehash(0);
  }
}

void TemplateCache::withdraw(std::uint16_t version, std::uint32_t domain, std::uint16_t id) {
  auto it = map_.find(Key(version, domain, id));
  if (it == map_.end()) return;
  erase(it);
  shrinkTables();
}

void TemplateCache::withdraw(std::uint16_t version, std::uint32_t domain, std::uint16_t id, bool options) {
  auto it = map_.find(Key(version, domain, id));
  if (it == map_.end() || it->second.tmpl->options() != options) return;
  erase(it);
  shrinkTables();
}

void TemplateCache::withdrawAll(std::uint16_t version, std::uint32_t domain) {
  withdrawAll(version, domain, false);
  withdrawAll(version, domain, true);
}

void TemplateCache::withdrawAll(std::uint16_t version, std::uint32_t domain, bool options) {
  auto d = perDomain_.find(DomainKey(version, domain, options));
  if (d == perDomain_.end()) return;
  // The last erase drops the domain's entry: only the links are read after.
  for (Entry* e = d->second.first; e != nullptr;) {
    Entry* next = e->next;
    steps_++;
    erase(map_.find(Key(version, domain, e->tmpl->id())));
    e = next;
  }
  shrinkTables();
}

void TemplateCache::dropRestored() {
  for (auto it = map_.begin(); it != map_.end() && restored_ > 0;) {
    steps_++;
    const auto next = std::next(it);
    if (it->second.tmpl->restored()) erase(it);
    it = next;
  }
  shrinkTables();
}

void TemplateCache::clear() {
  while (!map_.empty()) {
    steps_++;
    erase(map_.begin());
  }
  shrinkTables();
}

}  // namespace flowdecode
