#include "flowdecode/template_cache.h"

#include <algorithm>

namespace flowdecode {

namespace {

// What the heap spends besides the bytes asked for: a block's header and its
// rounding up to 16 bytes.
constexpr std::size_t kBlockOverhead = 16;
constexpr std::size_t kPointer = sizeof(void*);
// A hash-table node: the link, the key, the value and the cached hash.
constexpr std::size_t kTemplateNode = kPointer + sizeof(std::uint64_t) +
                                      sizeof(std::shared_ptr<const Template>) + sizeof(std::size_t) +
                                      kBlockOverhead;
constexpr std::size_t kDomainNode =
    kPointer + sizeof(std::uint64_t) + sizeof(std::size_t) + sizeof(std::size_t) + kBlockOverhead;
// The template and its shared count in one block (two counts and a vtable).
constexpr std::size_t kTemplateBlock = sizeof(Template) + 2 * sizeof(long) + kPointer + kBlockOverhead;
// The tables are shrunk once fewer than a quarter of their buckets are in
// use (see shrinkTables), and never below kMinBuckets; growth doubles them.
// So each table holds at most kBucketsPerEntry buckets per entry, or
// kMinBuckets.
constexpr std::size_t kBucketsPerEntry = 4;
constexpr std::size_t kMinBuckets = 64;

}  // namespace

Template::Template(std::uint16_t version, std::uint32_t domain, std::uint16_t id,
                   std::span<const TemplateField> fields)
    : version_(version), domain_(domain), id_(id), fields_(fields.begin(), fields.end()) {
  for (const TemplateField& f : fields_) {
    // NetFlow v9 knows no variable-length fields: 65535 is a length there.
    if (f.length == kVariableLength && version_ == 10) {
      variableFields_++;
    } else {
      fixedLength_ += f.length;
    }
  }
}

std::size_t TemplateCache::TemplateBytes(std::size_t fields) {
  // Every template is charged a domain entry, as if each came in a domain of
  // its own, and its share of both tables' buckets.
  return kTemplateNode + kTemplateBlock + fields * sizeof(TemplateField) + kBlockOverhead + kDomainNode +
         2 * kBucketsPerEntry * kPointer;
}

std::size_t TemplateCache::TableBytes() {
  return 2 * (kMinBuckets * kPointer + kBlockOverhead);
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
                                                std::span<const TemplateField> fields) {
  const std::uint64_t key = Key(version, domain, id);
  auto it = map_.find(key);
  if (it != map_.end()) {
    const auto& old = it->second->fields();
    if (std::equal(old.begin(), old.end(), fields.begin(), fields.end())) return LearnResult::kUnchanged;
  }
  const std::size_t freedFields = it != map_.end() ? it->second->fields().size() : 0;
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
  auto t = std::make_shared<const Template>(version, domain, id, fields);
  totalFields_ = totalFields_ - freedFields + fields.size();
  if (it != map_.end()) {
    it->second = std::move(t);
    if (freed > cost) refund(freed - cost);
  } else {
    map_.emplace(key, std::move(t));
    perDomain_[DomainKey(version, domain)]++;
  }
  return LearnResult::kStored;
}

std::shared_ptr<const Template> TemplateCache::find(std::uint16_t version, std::uint32_t domain,
                                                    std::uint16_t id) const {
  auto it = map_.find(Key(version, domain, id));
  return it == map_.end() ? nullptr : it->second;
}

void TemplateCache::erase(Map::iterator it) {
  const std::size_t fields = it->second->fields().size();
  totalFields_ -= fields;
  auto d = perDomain_.find(DomainKey(it->second->version(), it->second->domain()));
  if (--d->second == 0) perDomain_.erase(d);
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
  if (map_.bucket_count() > kMinBuckets && map_.size() * kBucketsPerEntry < map_.bucket_count())
    map_.rehash(0);
  if (perDomain_.bucket_count() > kMinBuckets &&
      perDomain_.size() * kBucketsPerEntry < perDomain_.bucket_count())
    perDomain_.rehash(0);
}

void TemplateCache::withdraw(std::uint16_t version, std::uint32_t domain, std::uint16_t id) {
  auto it = map_.find(Key(version, domain, id));
  if (it == map_.end()) return;
  erase(it);
  shrinkTables();
}

void TemplateCache::withdrawAll(std::uint16_t version, std::uint32_t domain) {
  auto d = perDomain_.find(DomainKey(version, domain));
  if (d == perDomain_.end()) return;
  std::size_t left = d->second;
  for (auto it = map_.begin(); it != map_.end() && left > 0;) {
    auto next = std::next(it);
    if (it->second->version() == version && it->second->domain() == domain) {
      erase(it);
      left--;
    }
    it = next;
  }
  shrinkTables();
}

void TemplateCache::clear() {
  while (!map_.empty()) erase(map_.begin());
  shrinkTables();
}

}  // namespace flowdecode
