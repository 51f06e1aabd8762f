/*
 * Checks the memory accounting of TemplateCache: what it charges to a StateBudget, what it gives
 * back, and whether its own figure matches real heap use. The first test drives the cache directly
 * against a counting budget, the second follows a withdrawn template that a decoded packet still
 * uses, and the third feeds whole IPFIX messages through a decoder and compares bytes() with the
 * growth of the process heap.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flowdecode/netflow.h"
#include "flowdecode/template_cache.h"
#include "platform/memory.h"
#include "tools/packetbuild/packetbuild.h"

namespace {

using flowdecode::TemplateCache;
using flowdecode::TemplateField;
using packetbuild::Bytes;
using packetbuild::FieldSpec;
using packetbuild::IpfixMessage;
using packetbuild::TemplateSpec;
namespace field = packetbuild::field;

// Grants up to a limit and keeps the books.
class CountingBudget final : public flowdecode::StateBudget {
 public:
  explicit CountingBudget(std::size_t limit) : limit_(limit) {}
  // All or nothing: a refusal leaves held as it was, so nothing has to be released for it.
  bool reserve(const TemplateCache&, std::size_t bytes) override {
    if (held + bytes > limit_) return false;
    held += bytes;
    return true;
  }
  // held is unsigned; releasing more than was reserved would wrap it to a huge value and fail the
  // comparisons with cache.bytes().
  void release(std::size_t bytes) override { held -= bytes; }
  std::size_t held = 0;

 private:
  std::size_t limit_;
};

std::vector<TemplateField> Fields(std::size_t n) {
  return std::vector<TemplateField>(n, TemplateField{field::kOctets, 4, 0});
}

TEST(TemplateBudget, EveryChargeIsGivenBack) {
  // Room for the table and exactly three templates of 10 fields, so the three learns below use the
  // limit up to the last byte.
  const std::size_t limit = TemplateCache::TableBytes() + 3 * TemplateCache::TemplateBytes(10);
  CountingBudget budget(limit);
  TemplateCache cache(&budget);
  EXPECT_EQ(cache.learn(10, 0, 256, Fields(10)), TemplateCache::LearnResult::kStored);
  EXPECT_EQ(cache.learn(10, 1, 256, Fields(10)), TemplateCache::LearnResult::kStored);
  EXPECT_EQ(cache.learn(10, 0, 257, Fields(10)), TemplateCache::LearnResult::kStored);
  EXPECT_EQ(budget.held, limit);
  EXPECT_EQ(cache.bytes(), budget.held);
  // No room for a fourth: refused, and the stale template under its id goes.
  EXPECT_EQ(cache.learn(10, 0, 257, Fields(11)), TemplateCache::LearnResult::kRejected);
  EXPECT_EQ(cache.find(10, 0, 257), nullptr);
  // This fits because the rejected 257 gave its 10-field charge back.
  EXPECT_EQ(cache.learn(10, 0, 258, Fields(10)), TemplateCache::LearnResult::kStored);
  // A smaller replacement gives the difference back.
  EXPECT_EQ(cache.learn(10, 0, 258, Fields(2)), TemplateCache::LearnResult::kStored);
  EXPECT_EQ(cache.bytes(), budget.held);
  EXPECT_LT(budget.held, limit);
  // Options templates are charged alike, also when an id changes kind.
  EXPECT_EQ(cache.learn(10, 0, 258, Fields(3), true), TemplateCache::LearnResult::kStored);
  EXPECT_EQ(cache.learn(10, 0, 259, Fields(11), true), TemplateCache::LearnResult::kRejected);
  EXPECT_EQ(cache.bytes(), budget.held);
  cache.withdrawAll(10, 0);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.bytes(), budget.held);
  cache.clear();
  // Zero means the table's own charge has gone back too.
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_EQ(budget.held, 0u);
}

// A template that a datagram's data set was read with and that the same
// datagram then withdrew is no longer charged: it must go once the working
// memory lets go of that datagram.
TEST(TemplateBudget, WithdrawnTemplatesGoWithTheWorkingMemory) {
  TemplateCache cache;
  flowdecode::DecodeScratch scratch(8192);
  flowdecode::NetflowDecoder decoder(cache, &scratch);
  flowdecode::Packet packet;
  const std::size_t bytes = scratch.bytes();
  // The sets are read in order: learn 256, use it, then withdraw. In IPFIX, an entry with id 2 and
  // no fields in a template set withdraws all templates of the domain.
  ASSERT_FALSE(
      decoder.decode(IpfixMessage{}
                         .templateSet(256, packetbuild::FiveTupleV4())
                         .dataSet(256, {packetbuild::FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6)})
                         .templateSet(2, {})
                         .bytes(),
                     packet));
  ASSERT_EQ(packet.templated.dataSets.size(), 1u);
  // A weak pointer watches the template without keeping it alive. packet is still in scope when it
  // expires, so the working memory held the last reference.
  const std::weak_ptr<const flowdecode::Template> used = packet.templated.dataSets[0].tmpl;
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(used.expired()) << "the decoded packet still reads with it";
  scratch.release();
  EXPECT_TRUE(used.expired());
  EXPECT_EQ(scratch.bytes(), bytes) << "made for the datagram size, the working memory does not grow";
}

// What the cache charges covers what it really takes from the heap, in the
// shapes a hostile exporter can give its templates.
TEST(TemplateBudget, ChargesCoverTheHeap) {
  if (platform::HeapBytesInUse() == 0) GTEST_SKIP() << "the heap in use is not known here";
  // Splits the templates over messages of perMessage each, with ids from 256 up, the lowest a data
  // set may use. With domainEach a message takes its first index as domain, so perMessage 1 gives
  // each template its own.
  auto batches = [](std::size_t templates, std::size_t fields, std::size_t perMessage, bool domainEach) {
    std::vector<Bytes> out;
    for (std::size_t first = 0; first < templates; first += perMessage) {
      std::vector<TemplateSpec> batch;
      for (std::size_t i = first; i < std::min(first + perMessage, templates); i++) {
        batch.push_back(
            {static_cast<std::uint16_t>(256 + i), std::vector<FieldSpec>(fields, {field::kOctets, 4})});
      }
      IpfixMessage m;
      if (domainEach) m.domain(static_cast<std::uint32_t>(first));
      out.push_back(m.templateSet(batch).bytes());
    }
    return out;
  };
  // A template record without fields withdraws its id. Starting at index 1 leaves id 256 as the
  // one template still learned.
  std::vector<Bytes> withdrawAllButOne;
  for (std::size_t first = 1; first < TemplateCache::kMaxTemplates; first += 1000) {
    std::vector<TemplateSpec> batch;
    for (std::size_t i = first; i < std::min<std::size_t>(first + 1000, TemplateCache::kMaxTemplates); i++) {
      batch.push_back({static_cast<std::uint16_t>(256 + i), {}});
    }
    withdrawAllButOne.push_back(IpfixMessage{}.templateSet(batch).bytes());
  }
  struct Case {
    const char* what;
    std::vector<Bytes> datagrams;
    std::vector<Bytes> then;
  };
  const Case cases[] = {
      {"one field each", batches(TemplateCache::kMaxTemplates, 1, 500, false), {}},
      {"a domain each", batches(TemplateCache::kMaxTemplates, 1, 1, true), {}},
      {"wide templates", batches(256, 512, 3, false), {}},
      {"all but one withdrawn", batches(TemplateCache::kMaxTemplates, 1, 500, false), withdrawAllButOne},
  };
  for (const Case& c : cases) {
    flowdecode::DecodeScratch scratch;
    flowdecode::Packet packet;
    // Measured after the scratch, packet and test datagrams exist, so the growth is that of the
    // cache and of what decoding allocates. The cache is made on the heap so that the object
    // itself is counted.
    const std::size_t before = platform::HeapBytesInUse();
    auto cache = std::make_unique<TemplateCache>();
    flowdecode::NetflowDecoder decoder(*cache, &scratch);
    for (const Bytes& d : c.datagrams) ASSERT_FALSE(decoder.decode(d, packet)) << c.what;
    for (const Bytes& d : c.then) ASSERT_FALSE(decoder.decode(d, packet)) << c.what;
    const std::size_t grown = platform::HeapBytesInUse() - before;
    // The decoder's working memory holds one template of at most 512 fields.
    EXPECT_LE(grown, cache->bytes() + 8 * 1024) << c.what << ": " << cache->size() << " templates";
    // The other bound keeps the charge from being far too high: bytes() may be about twice the sum
    // of heap growth and table size at most.
    EXPECT_GE(grown + TemplateCache::TableBytes(), cache->bytes() / 2) << c.what;
  }
}

}  // namespace
