#include "flowdecode/template_cache.h"

#include <algorithm>

namespace flowdecode {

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

TemplateCache::LearnResult TemplateCache::learn(std::uint16_t version, std::uint32_t domain, std::uint16_t id,
                                                std::span<const TemplateField> fields) {
  const std::uint64_t key = Key(version, domain, id);
  auto it = map_.find(key);
  if (it != map_.end()) {
    const auto& old = it->second->fields();
    if (std::equal(old.begin(), old.end(), fields.begin(), fields.end())) return LearnResult::kUnchanged;
  }
  const std::size_t freed = it != map_.end() ? it->second->fields().size() : 0;
  const bool tooMany = fields.size() > kMaxFieldsPerTemplate ||
                       totalFields_ - freed + fields.size() > kMaxTotalFields ||
                       (it == map_.end() && map_.size() >= kMaxTemplates);
  if (tooMany) {
    if (it != map_.end()) erase(it);
    return LearnResult::kRejected;
  }
  auto t = std::make_shared<const Template>(version, domain, id, fields);
  totalFields_ = totalFields_ - freed + fields.size();
  if (it != map_.end()) {
    it->second = std::move(t);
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

void TemplateCache::erase(
    std::unordered_map<std::uint64_t, std::shared_ptr<const Template>, KeyHash>::iterator it) {
  totalFields_ -= it->second->fields().size();
  auto d = perDomain_.find(DomainKey(it->second->version(), it->second->domain()));
  if (--d->second == 0) perDomain_.erase(d);
  map_.erase(it);
}

void TemplateCache::withdraw(std::uint16_t version, std::uint32_t domain, std::uint16_t id) {
  auto it = map_.find(Key(version, domain, id));
  if (it != map_.end()) erase(it);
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
}

}  // namespace flowdecode
