#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "flowdecode/netflow.h"
#include "flowdecode/template_cache.h"
#include "tools/packetbuild/packetbuild.h"

namespace {

using flowdecode::TemplateCache;
using packetbuild::Bytes;
using packetbuild::FieldSpec;
using packetbuild::IpfixMessage;
using packetbuild::TemplateSpec;
using packetbuild::V9Datagram;
using packetbuild::Writer;
namespace field = packetbuild::field;

const std::vector<FieldSpec> kOneField = {{field::kOctets, 4}};

TemplateSpec Learn(std::uint16_t id) {
  return {id, kOneField};
}
// A template record without fields: v9 and IPFIX withdraw the id with it;
// IPFIX id 2 withdraws every template of the domain.
TemplateSpec Withdraw(std::uint16_t id) {
  return {id, {}};
}

// A template set holding pattern(0), pattern(1), ... as long as they fit a
// datagram of about 8 KB.
template <typename Message, typename Pattern>
Bytes Repeated(std::uint32_t domain, Pattern pattern) {
  std::vector<TemplateSpec> records;
  std::size_t used = 24;
  for (std::uint16_t k = 0;; k++) {
    const std::vector<TemplateSpec> next = pattern(k);
    for (const TemplateSpec& t : next) used += 4 + 4 * t.fields.size();
    if (used > 8192) break;
    records.insert(records.end(), next.begin(), next.end());
  }
  return Message{}.domain(domain).templateSet(records).bytes();
}

// Ids that change from one repetition to the next, so that they land all
// over the tables.
std::uint16_t Spread(std::uint16_t k) {
  return static_cast<std::uint16_t>(256 + k * 7);
}

// An options template set that learns one and withdraws every options
// template of its domain, over and over, as long as it fits about 8 KB.
Bytes RepeatedOptions(std::uint32_t domain) {
  std::vector<packetbuild::OptionsTemplateSpec> records;
  // 14 bytes to learn, 4 to withdraw.
  for (std::uint16_t k = 0; 24 + 18 * (k + 1) <= 8192; k++) {
    records.push_back({Spread(k), {{field::kSrcIPv4, 4}}, kOneField});
    records.push_back({3, {}, {}});
  }
  return IpfixMessage{}.domain(domain).optionsTemplateSet(records).bytes();
}

// `count` one-field templates in a domain, in datagrams of about 8 KB.
template <typename Message>
std::vector<Bytes> Filled(std::uint32_t domain, std::size_t count) {
  std::vector<Bytes> out;
  for (std::size_t first = 0; first < count; first += 1000) {
    std::vector<TemplateSpec> batch;
    for (std::size_t i = first; i < std::min<std::size_t>(first + 1000, count); i++) {
      batch.push_back(Learn(static_cast<std::uint16_t>(256 + i)));
    }
    out.push_back(Message{}.domain(domain).templateSet(batch).bytes());
  }
  return out;
}

// Work on the cached state must stay in proportion to the bytes decoded: an
// exporter that repeats a cheap pattern through its datagrams must not make
// each repetition walk everything it taught before.
TEST(TemplateWork, InProportionToTheBytesDecoded) {
  constexpr int kRepeats = 10;
  const std::size_t kFull = TemplateCache::kMaxTemplates - 96;
  struct Case {
    const char* what;
    std::vector<Bytes> before;  // what the exporter taught earlier
    Bytes repeated;             // then sent kRepeats times
  };
  std::vector<TemplateSpec> refill = {Withdraw(2)};
  for (std::uint16_t i = 0; i < 600; i++) refill.push_back(Learn(static_cast<std::uint16_t>(256 + i)));
  std::vector<TemplateSpec> fillThenWithdraw;
  for (std::uint16_t i = 0; i < 600; i++)
    fillThenWithdraw.push_back(Learn(static_cast<std::uint16_t>(256 + i)));
  fillThenWithdraw.push_back(Withdraw(2));
  const Case cases[] = {
      {"IPFIX: learn one, withdraw all of its domain, beside a full domain", Filled<IpfixMessage>(1, kFull),
       Repeated<IpfixMessage>(2,
                              [](std::uint16_t k) {
                                return std::vector{Learn(Spread(k)), Withdraw(2)};
                              })},
      {"IPFIX: withdraw all of a domain without templates", Filled<IpfixMessage>(1, kFull),
       Repeated<IpfixMessage>(2, [](std::uint16_t) { return std::vector{Withdraw(2)}; })},
      {"IPFIX: learn one, refuse it for a field of no bytes", Filled<IpfixMessage>(1, kFull),
       Repeated<IpfixMessage>(
           2,
           [](std::uint16_t k) {
             return std::vector<TemplateSpec>{Learn(Spread(k)), {Spread(k), {{field::kOctets, 0}}}};
           })},
      {"IPFIX: the full domain withdrawn and taught again", Filled<IpfixMessage>(1, kFull),
       IpfixMessage{}.domain(1).templateSet(refill).bytes()},
      {"IPFIX: a domain filled and withdrawn by an exporter with nothing else",
       {},
       IpfixMessage{}.domain(2).templateSet(fillThenWithdraw).bytes()},
      {"IPFIX: learn one options template, withdraw all of them, in a domain full of templates",
       Filled<IpfixMessage>(2, kFull), RepeatedOptions(2)},
      {"v9: learn one, withdraw it, beside a full source id", Filled<V9Datagram>(1, kFull),
       Repeated<V9Datagram>(2,
                            [](std::uint16_t k) {
                              return std::vector{Learn(Spread(k)), Withdraw(Spread(k))};
                            })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TemplateCache cache;
    flowdecode::NetflowDecoder decoder(cache);
    flowdecode::Packet packet;
    std::size_t bytes = 0;
    for (const Bytes& d : c.before) {
      ASSERT_FALSE(decoder.decode(d, packet));
      bytes += d.size();
    }
    ASSERT_GE(cache.size(), c.before.empty() ? 0 : kFull);
    ASSERT_LE(c.repeated.size(), 8192u);
    const std::uint64_t stepsBefore = cache.steps();
    for (int i = 0; i < kRepeats; i++) ASSERT_FALSE(decoder.decode(c.repeated, packet));
    bytes += kRepeats * c.repeated.size();
    // At most one step per byte, over the whole run and over the repeated
    // datagrams alone (their first copy may clear what was taught before).
    const std::size_t repeatedBytes = kRepeats * c.repeated.size();
    EXPECT_LE(cache.steps(), bytes);
    EXPECT_LE(cache.steps() - stepsBefore, repeatedBytes)
        << "steps per byte: " << static_cast<double>(cache.steps() - stepsBefore) / repeatedBytes;
  }
}

struct Id {
  std::uint16_t version;
  std::uint32_t domain;
  std::uint16_t id;
};

std::string Text(const Id& k) {
  return "v" + std::to_string(k.version) + " domain " + std::to_string(k.domain) + " id " +
         std::to_string(k.id);
}

// An options template of one scope and one option field; none: withdrawn.
packetbuild::OptionsTemplateSpec LearnOptions(std::uint16_t id) {
  return {id, {{field::kSrcIPv4, 4}}, kOneField};
}
packetbuild::OptionsTemplateSpec WithdrawOptions(std::uint16_t id) {
  return {id, {}, {}};
}

TEST(TemplateWithdrawal, RemovesWhatItNamesAndNothingElse) {
  // One exporter that sends v9 and IPFIX with the same domain numbers.
  const std::vector<Bytes> base = {
      V9Datagram{}
          .domain(5)
          .templateSet({Learn(256), Learn(257)})
          .optionsTemplateSet({LearnOptions(300)})
          .bytes(),
      IpfixMessage{}
          .domain(5)
          .templateSet({Learn(256), Learn(257), Learn(258)})
          .optionsTemplateSet({LearnOptions(300), LearnOptions(301)})
          .bytes(),
      IpfixMessage{}.domain(6).templateSet({Learn(256)}).optionsTemplateSet({LearnOptions(300)}).bytes(),
  };
  struct Case {
    const char* what;
    std::vector<Bytes> then;
    std::vector<Id> kept;
    std::vector<Id> gone;
  };
  const Case cases[] = {
      {"v9 withdraws one template",
       {V9Datagram{}.domain(5).templateSet({Withdraw(257)}).bytes()},
       {{9, 5, 256}, {10, 5, 257}},
       {{9, 5, 257}}},
      {"v9 knows no withdrawal of all: id 2 is only an id",
       {V9Datagram{}.domain(5).templateSet({Withdraw(2)}).bytes()},
       {{9, 5, 256}, {9, 5, 257}},
       {}},
      {"IPFIX withdraws one template",
       {IpfixMessage{}.domain(5).templateSet({Withdraw(257)}).bytes()},
       {{10, 5, 256}, {10, 5, 258}, {9, 5, 257}},
       {{10, 5, 257}}},
      {"IPFIX withdraws all of one domain",
       {IpfixMessage{}.domain(5).templateSet({Withdraw(2)}).bytes()},
       {{10, 6, 256}, {9, 5, 256}, {9, 5, 257}},
       {{10, 5, 256}, {10, 5, 257}, {10, 5, 258}}},
      {"IPFIX withdraws one options template",
       {IpfixMessage{}.domain(5).optionsTemplateSet({WithdrawOptions(301)}).bytes()},
       {{10, 5, 300}, {10, 5, 256}, {10, 6, 300}},
       {{10, 5, 301}}},
      {"IPFIX withdraws all options templates of one domain, and they leave the data templates",
       {IpfixMessage{}.domain(5).optionsTemplateSet({WithdrawOptions(3), WithdrawOptions(256)}).bytes()},
       {{10, 5, 256}, {10, 5, 257}, {10, 5, 258}, {10, 6, 300}, {9, 5, 300}},
       {{10, 5, 300}, {10, 5, 301}}},
      {"IPFIX template withdrawals leave the options templates",
       {IpfixMessage{}.domain(5).templateSet({Withdraw(300), Withdraw(2)}).bytes()},
       {{10, 5, 300}, {10, 5, 301}, {10, 6, 256}},
       {{10, 5, 256}, {10, 5, 257}, {10, 5, 258}}},
      {"v9 withdraws an options template by one without fields",
       {V9Datagram{}.domain(5).optionsTemplateSet({WithdrawOptions(300)}).bytes()},
       {{9, 5, 256}, {10, 5, 300}},
       {{9, 5, 300}}},
      {"one withdrawn from the middle, then all, then one learned",
       {IpfixMessage{}.domain(5).templateSet({Withdraw(257), Withdraw(2), Learn(259)}).bytes()},
       {{10, 5, 259}, {10, 6, 256}},
       {{10, 5, 256}, {10, 5, 257}, {10, 5, 258}}},
      {"all withdrawn twice, learned again, withdrawn again",
       {IpfixMessage{}.domain(5).templateSet({Withdraw(2), Withdraw(2), Learn(300), Learn(301)}).bytes(),
        IpfixMessage{}.domain(5).templateSet({Withdraw(300), Learn(302)}).bytes(),
        IpfixMessage{}.domain(5).templateSet({Withdraw(2)}).bytes()},
       {{10, 6, 256}},
       {{10, 5, 256}, {10, 5, 300}, {10, 5, 301}, {10, 5, 302}}},
      {"a template replaced under its id is withdrawn with its domain",
       {IpfixMessage{}.domain(5).templateSet({{256, {{field::kPackets, 8}}}, Withdraw(2)}).bytes()},
       {{10, 6, 256}},
       {{10, 5, 256}, {10, 5, 257}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TemplateCache cache;
    flowdecode::NetflowDecoder decoder(cache);
    flowdecode::Packet packet;
    for (const Bytes& d : base) ASSERT_FALSE(decoder.decode(d, packet));
    for (const Bytes& d : c.then) ASSERT_FALSE(decoder.decode(d, packet));
    for (const Id& k : c.kept) EXPECT_NE(cache.find(k.version, k.domain, k.id), nullptr) << Text(k);
    for (const Id& k : c.gone) EXPECT_EQ(cache.find(k.version, k.domain, k.id), nullptr) << Text(k);
    // What is left is whole: withdrawing everything leaves nothing and
    // gives every byte back.
    for (std::uint32_t domain : {5u, 6u}) cache.withdrawAll(10, domain);
    for (std::uint16_t id : {256, 257, 300, 2}) cache.withdraw(9, 5, id);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.totalFields(), 0u);
    EXPECT_EQ(cache.bytes(), 0u);
  }
}

}  // namespace
