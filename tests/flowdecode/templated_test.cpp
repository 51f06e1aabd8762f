/*
 * Feeds built v9 and IPFIX datagrams to the decoder and compares the records, errors and cached
 * templates that come out. Exporter stands for one sending device: its template cache lives
 * through all its datagrams, so a template from one decode() governs data in later ones, while the
 * packet it exposes is that of the last datagram. A test builds bytes, decodes them, and only then
 * reads values(), records() or the cache, so records are cut after the whole datagram has been
 * processed. Tests on BothFormats run once with version 9 and once with version 10; the plain
 * tests hold rules or byte layouts of one format.
 */
#include <gtest/gtest.h>

#include "flowdecode/netflow.h"
#include "flowdecode/text.h"
#include "tools/packetbuild/packetbuild.h"

namespace {

using flowdecode::ErrorCode;
using flowdecode::TemplateCache;
using packetbuild::Bytes;
using packetbuild::FieldSpec;
using packetbuild::FiveTupleRecord;
using packetbuild::FiveTupleV4;
using packetbuild::IpfixMessage;
using packetbuild::V9Datagram;
using packetbuild::Writer;
namespace field = packetbuild::field;

// A decoded field, copied out so that tests can compare plain values.
struct FieldView {
  std::uint16_t id;
  std::uint32_t enterprise;
  // Empty when the decoder has no name for the field, as for an enterprise field.
  std::string name;
  // The text AppendValueText makes of the value, so strings come with quotes and times in calendar
  // form.
  std::string value;
  // Bytes of the value alone: a variable-length value of 300 bytes reports 300, without its length
  // prefix.
  std::size_t length;
};

// One decoder with its own cache and the last packet it filled. A test that needs empty state
// makes a new Exporter; one that checks what is remembered keeps using the same one.
class Exporter {
 public:
  // Takes its own copy of the bytes because tests mostly pass temporaries, and records() reads the
  // packet after this call has returned. The returned Error is true in a condition when decoding
  // failed, hence the ASSERT_FALSE around successful calls.
  flowdecode::Error decode(const Bytes& b) {
    datagram_ = b;
    return decoder_.decode(datagram_, packet_);
  }
  const flowdecode::TemplatePacket& packet() const { return packet_.templated; }
  // Every record of every data set, as lists of fields.
  std::vector<std::vector<FieldView>> records() const {
    // Names and values are copied into strings here, so the result stays usable after the next
    // decode() has replaced the packet. The tests rely on this order: read first, then decode
    // again.
    std::vector<std::vector<FieldView>> out;
    for (const auto& set : packet_.templated.dataSets) {
      flowdecode::DataSet::RecordReader rr(set);
      flowdecode::DataRecord rec;
      std::uint32_t n = 0;
      while (rr.next(rec)) {
        n++;
        std::vector<FieldView> fields;
        flowdecode::DataRecord::FieldReader fr(rec);
        flowdecode::Field f;
        while (fr.next(f)) {
          std::string v;
          flowdecode::AppendValueText(v, f.value());
          fields.push_back({f.id, f.enterprise, std::string(f.name()), v, f.length()});
        }
        out.push_back(fields);
      }
      // The count stored with the set must agree with the number of records the reader really cuts
      // from it. This is checked on every call, so each test that reads records or values also
      // tests the count.
      EXPECT_EQ(n, set.recordCount);
    }
    return out;
  }
  std::vector<std::string> values() const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      std::string line;
      for (const auto& f : r) line += (line.empty() ? "" : " ") + f.value;
      out.push_back(line);
    }
    return out;
  }
  TemplateCache& cache() { return cache_; }

 private:
  // Must stay declared before decoder_, whose initialiser is given this cache: members are
  // constructed in the order of their declaration and destroyed in reverse.
  TemplateCache cache_;
  flowdecode::NetflowDecoder decoder_{cache_};
  flowdecode::Packet packet_;
  Bytes datagram_;
};

using Strings = std::vector<std::string>;

// The parameter is the version number itself, 9 or 10, so it also serves as the version key for
// cache lookups and as the value expected in the packet.
class BothFormats : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  // Both builders are returned as their common type, so a test body is written once and the
  // parameter picks the header and set ids. Without a call to domain() the templates land in
  // domain 0, which the cache lookups below use.
  packetbuild::TemplatedMessage message() const {
    if (GetParam() == 9) return V9Datagram{};
    return IpfixMessage{};
  }
};

TEST_P(BothFormats, TemplateAndDataInOneDatagram) {
  Exporter ex;
  ASSERT_FALSE(ex.decode(message()
                             .templateSet(256, FiveTupleV4())
                             .dataSet(256, {FiveTupleRecord("10.0.0.1", 1234, "10.0.0.2", 80, 6),
                                            FiveTupleRecord("10.0.0.3", 53, "10.0.0.4", 5353, 17)})
                             .bytes()));
  EXPECT_EQ(ex.packet().version, GetParam());
  ASSERT_EQ(ex.packet().dataSets.size(), 1u);
  // The order of the text follows the template, addresses first, then ports, then protocol. These
  // lines would show swapped fields as well as wrong values.
  EXPECT_EQ(ex.values(), (Strings{"10.0.0.1 10.0.0.2 1234 80 6", "10.0.0.3 10.0.0.4 53 5353 17"}));
  auto recs = ex.records();
  EXPECT_EQ(recs[0][0].name, "sourceIPv4Address");
  EXPECT_EQ(recs[0][4].name, "protocolIdentifier");
}

TEST_P(BothFormats, DataBeforeItsTemplateYieldsNothingUntilTheTemplateArrives) {
  Exporter ex;
  const Bytes data = message().dataSet(300, {FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6)}).bytes();
  // Data without a template is no error: the datagram decodes and the packet just holds no data
  // set. An exporter may send its templates only now and then, so this is normal after a start.
  ASSERT_FALSE(ex.decode(data));
  EXPECT_TRUE(ex.packet().dataSets.empty());
  ASSERT_FALSE(ex.decode(message().templateSet(300, FiveTupleV4()).bytes()));
  // The same bytes are decoded a second time; only the template learned in between makes the
  // difference.
  ASSERT_FALSE(ex.decode(data));
  EXPECT_EQ(ex.values(), Strings{"10.0.0.1 10.0.0.2 1 2 6"});
}

// The first data set is read after its template has been replaced in the cache, so the set must
// still reach the old template. Read with portsOnly, its 13 bytes would instead give three 4-byte
// records, "2560 1", "2560 2" and "1 2", with one byte left over.
TEST_P(BothFormats, AReplacedTemplateGovernsLaterDataAndNeverDangles) {
  Exporter ex;
  const std::vector<FieldSpec> portsOnly = {{field::kSrcPort, 2}, {field::kDstPort, 2}};
  // Template, data, a new template under the same id, data: all in one datagram.
  ASSERT_FALSE(ex.decode(message()
                             .templateSet(256, FiveTupleV4())
                             .dataSet(256, {FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6)})
                             .templateSet(256, portsOnly)
                             .dataSet(256, {Writer{}.u16(7).u16(8).take()})
                             .bytes()));
  EXPECT_EQ(ex.values(), (Strings{"10.0.0.1 10.0.0.2 1 2 6", "7 8"}));
  // Replacing keeps one entry for the id; the old template no longer counts even though the packet
  // still reads with it.
  EXPECT_EQ(ex.cache().size(), 1u);
  ASSERT_FALSE(ex.decode(message().dataSet(256, {Writer{}.u16(9).u16(10).take()}).bytes()));
  EXPECT_EQ(ex.values(), Strings{"9 10"});
}

TEST_P(BothFormats, TemplatesAreScopedBySourceIdOrDomain) {
  Exporter ex;
  ASSERT_FALSE(ex.decode(message().domain(1).templateSet(256, FiveTupleV4()).bytes()));
  const auto rec = FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6);
  // The same id in another domain finds no template, so the record must not be read with the one
  // of domain 1.
  ASSERT_FALSE(ex.decode(message().domain(2).dataSet(256, {rec}).bytes()));
  EXPECT_TRUE(ex.records().empty());
  ASSERT_FALSE(ex.decode(message().domain(1).dataSet(256, {rec}).bytes()));
  EXPECT_EQ(ex.records().size(), 1u);
}

TEST_P(BothFormats, TemplatesWithFieldsOfNoBytesAreRefused) {
  // One 1-byte field and 511 of 0 bytes would make every byte of a data set
  // a record of 512 fields.
  std::vector<FieldSpec> mostlyEmpty(511, FieldSpec{field::kSrcPort, 0});
  // Makes 512 fields that add up to one byte. The set of 8,000 bytes below would otherwise turn
  // into 8,000 records, over four million fields from one datagram.
  mostlyEmpty.insert(mostlyEmpty.begin(), FieldSpec{field::kProtocol, 1});
  struct Case {
    const char* what;
    std::vector<FieldSpec> fields;
  };
  const Case cases[] = {
      {"one byte and 511 empty fields", mostlyEmpty},
      {"an empty field last", {{field::kSrcPort, 2}, {field::kDstPort, 0}}},
      {"only empty fields", {{field::kSrcPort, 0}, {field::kDstPort, 0}}},
      {"no fields", {}},
  };
  for (const Case& c : cases) {
    // A new exporter for each case, so that the count of one template at the end can only be id
    // 257 of this case.
    Exporter ex;
    // The refused template also removes an earlier one under its id.
    ASSERT_FALSE(ex.decode(message().templateSet(256, {{field::kSrcPort, 2}}).bytes())) << c.what;
    // Four sets in a row: the refused template, a good one, data for the refused id and data for
    // the good one. Only the last may yield a record, which shows that a refusal skips one
    // template and does not stop the decoding.
    ASSERT_FALSE(ex.decode(message()
                               .templateSet(256, c.fields)
                               .templateSet(257, FiveTupleV4())
                               .dataSet(256, {Bytes(8000, 1)})
                               .dataSet(257, {FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6)})
                               .bytes()))
        << c.what;
    EXPECT_EQ(ex.values(), Strings{"10.0.0.1 10.0.0.2 1 2 6"})
        << c.what << ": the rest of the datagram is read";
    EXPECT_EQ(ex.cache().size(), 1u) << c.what;
    EXPECT_EQ(ex.cache().find(GetParam(), 0, 256), nullptr) << c.what;
  }
}

TEST_P(BothFormats, AZeroFieldTemplateRemovesTheTemplate) {
  Exporter ex;
  ASSERT_FALSE(ex.decode(message().templateSet(256, FiveTupleV4()).templateSet(257, FiveTupleV4()).bytes()));
  ASSERT_EQ(ex.cache().size(), 2u);
  ASSERT_FALSE(ex.decode(message().templateSet(256, {}).bytes()));
  // Data for the removed id is treated like data whose template never came: no error and no
  // records. Id 257 stays, so the cache goes from two entries to one.
  ASSERT_FALSE(ex.decode(message().dataSet(256, {FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6)}).bytes()));
  EXPECT_TRUE(ex.records().empty());
  EXPECT_EQ(ex.cache().size(), 1u);
}

TEST_P(BothFormats, RecordsAreCutFromTheSetAndShortRestsArePadding) {
  Exporter ex;
  // Two 13-byte records, then 12 bytes that do not make a third one.
  Bytes body = FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6);
  Bytes second = FiveTupleRecord("10.0.0.3", 3, "10.0.0.4", 4, 17);
  body.insert(body.end(), second.begin(), second.end());
  // The body is now 13 + 13 + 12 = 38 bytes. Twelve is the longest rest that cannot hold a record,
  // so a reader that accepts short records would show a third one here.
  body.insert(body.end(), 12, 0);
  ASSERT_FALSE(ex.decode(message().templateSet(256, FiveTupleV4()).set(256, body).bytes()));
  EXPECT_EQ(ex.values(), (Strings{"10.0.0.1 10.0.0.2 1 2 6", "10.0.0.3 10.0.0.4 3 4 17"}));
}

// Options data (sampler and interface tables) holds no flows, but it must
// be known for what it is: its records are numbered with the flows'.
TEST_P(BothFormats, OptionsTemplatesAreLearnedAndTheirDataIsRecognised) {
  Exporter ex;
  // In an options record the scope fields come first and the option fields after them, so each
  // record below is an address followed by a number, 8 bytes in all.
  const std::vector<FieldSpec> scope = {{field::kSrcIPv4, 4}}, options = {{field::kPackets, 4}};
  ASSERT_FALSE(ex.decode(
      message()
          .optionsTemplateSet(260, scope, options)
          .dataSet(260, {Writer{}.addr("192.0.2.1").u32(5).take(), Writer{}.addr("192.0.2.2").u32(6).take()})
          .templateSet(256, FiveTupleV4())
          .dataSet(256, {FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6)})
          .bytes()));
  EXPECT_EQ(ex.values(), (Strings{"192.0.2.1 5", "192.0.2.2 6", "10.0.0.1 10.0.0.2 1 2 6"}));
  ASSERT_EQ(ex.packet().dataSets.size(), 2u);
  EXPECT_TRUE(ex.packet().dataSets[0].tmpl->options());
  EXPECT_FALSE(ex.packet().dataSets[1].tmpl->options());
  // Options templates and data templates are counted together: one of each makes 2.
  EXPECT_EQ(ex.packet().templateRecords, 2u);
  EXPECT_EQ(ex.packet().unreadDataSets, 0u);

  // Later options data alone is known too, and an id may change kind.
  ASSERT_FALSE(ex.decode(message().dataSet(260, {Writer{}.addr("192.0.2.3").u32(7).take()}).bytes()));
  EXPECT_EQ(ex.values(), Strings{"192.0.2.3 7"});
  EXPECT_EQ(ex.packet().unreadDataSets, 0u);
  // The two ids swap kinds. Both kinds share one id space within a domain, so each new template
  // replaces the other kind under its id and the cache still holds two.
  ASSERT_FALSE(
      ex.decode(message().templateSet(260, FiveTupleV4()).optionsTemplateSet(256, scope, options).bytes()));
  EXPECT_FALSE(ex.cache().find(GetParam(), 0, 260)->options());
  EXPECT_TRUE(ex.cache().find(GetParam(), 0, 256)->options());
  EXPECT_EQ(ex.cache().size(), 2u);
}

// An options template whose counts contradict each other cannot be read
// with; the records after it in its set still can. One that cannot be cut
// from its set rejects the datagram, as a template does.
TEST(OptionsTemplates, ContradictoryOnesAreRefusedAndCutOnesRejectTheDatagram) {
  // The four bytes of one field specifier, id and length, used as raw material for the hand-made
  // records below.
  const Bytes packets = Writer{}.u16(field::kPackets).u16(4).take();
  // A well-formed v9 options template for id 261: 4 bytes of scope fields, 4 bytes of option
  // fields, then one specifier of each. Placed right behind a bad record, it is learned only if
  // the decoder finds the bad record's exact end.
  const Bytes good = Writer{}.u16(261).u16(4).u16(4).u16(field::kSrcIPv4).u16(4).raw(packets).take();
  // One field over the limit even before the scope field is added.
  const std::vector<FieldSpec> tooWide(TemplateCache::kMaxFieldsPerTemplate + 1,
                                       FieldSpec{field::kPackets, 4});
  struct Case {
    const char* what;
    Bytes datagram;
    ErrorCode code;  // kNone: decoded, 260 refused and 261 learned
  };
  // IPFIX gives the number of all fields and then of scope fields; v9 gives both parts as byte
  // lengths. A refused record can still be stepped over: the v9 one with lengths 6 and 4 has
  // exactly 10 bytes behind its header. The truncated ones cannot: lengths 4 and 8 ask for 12
  // bytes where the set has 8, and an IPFIX count of 2 needs 8 bytes where 4 follow.
  const Case cases[] = {
      {"IPFIX: no scope field",
       IpfixMessage{}
           .set(3, Writer{}.u16(260).u16(1).u16(0).raw(packets).take())
           .optionsTemplateSet(261, {{field::kSrcIPv4, 4}}, {{field::kPackets, 4}})
           .bytes(),
       ErrorCode::kNone},
      {"IPFIX: more scope fields than fields",
       IpfixMessage{}
           .set(3, Writer{}.u16(260).u16(1).u16(2).raw(packets).take())
           .optionsTemplateSet(261, {{field::kSrcIPv4, 4}}, {{field::kPackets, 4}})
           .bytes(),
       ErrorCode::kNone},
      {"IPFIX: more fields than a template may have",
       IpfixMessage{}
           .optionsTemplateSet({{260, {{field::kSrcIPv4, 4}}, tooWide},
                                {261, {{field::kSrcIPv4, 4}}, {{field::kPackets, 4}}}})
           .bytes(),
       ErrorCode::kNone},
      {"v9: a scope length that is no whole number of fields",
       V9Datagram{}
           .set(1, Writer{}
                       .u16(260)
                       .u16(6)
                       .u16(4)
                       .u16(field::kSrcIPv4)
                       .u16(4)
                       .u16(0)
                       .raw(packets)
                       .raw(good)
                       .take())
           .bytes(),
       ErrorCode::kNone},
      {"v9: more fields than a template may have",
       V9Datagram{}
           .optionsTemplateSet({{260, {{field::kSrcIPv4, 4}}, tooWide},
                                {261, {{field::kSrcIPv4, 4}}, {{field::kPackets, 4}}}})
           .bytes(),
       ErrorCode::kNone},
      {"IPFIX: cut before its scope count", IpfixMessage{}.set(3, Writer{}.u16(260).u16(1).take()).bytes(),
       ErrorCode::kTemplateTruncated},
      {"IPFIX: fields past the set",
       IpfixMessage{}.set(3, Writer{}.u16(260).u16(2).u16(1).raw(packets).take()).bytes(),
       ErrorCode::kTemplateTruncated},
      {"v9: lengths past the set",
       V9Datagram{}.set(1, Writer{}.u16(260).u16(4).u16(8).raw(packets).raw(packets).take()).bytes(),
       ErrorCode::kTemplateTruncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exporter ex;
    // The version is a big-endian 16-bit number at the start of the datagram, so its low byte, 9
    // or 10, is at index 1.
    const std::uint16_t version = c.datagram[1];
    // What was taught under the id before is stale once it is refused.
    const Bytes before = version == 9
                             ? V9Datagram{}.optionsTemplateSet(260, {{field::kSrcIPv4, 4}}, {}).bytes()
                             : IpfixMessage{}.optionsTemplateSet(260, {{field::kSrcIPv4, 4}}, {}).bytes();
    ASSERT_FALSE(ex.decode(before));
    EXPECT_EQ(ex.decode(c.datagram).code, c.code);
    // A rejected datagram is checked for its code alone; what it leaves in the cache is not laid
    // down here.
    if (c.code != ErrorCode::kNone) continue;
    EXPECT_EQ(ex.cache().find(version, 0, 260), nullptr);
    ASSERT_NE(ex.cache().find(version, 0, 261), nullptr);
    EXPECT_TRUE(ex.cache().find(version, 0, 261)->options());
  }
}

TEST_P(BothFormats, MalformedSetsRejectTheDatagram) {
  Exporter ex;
  struct Case {
    const char* what;
    Bytes bytes;
    ErrorCode code;
  };
  Bytes cut = message().templateSet(256, FiveTupleV4()).bytes();
  // The cut falls inside the template set while the lengths written earlier stay as they were. The
  // v9 header has no message length, so there the set length is the first to disagree with the
  // bytes present.
  cut.resize(cut.size() - 2);
  Bytes shortHeader = message().bytes();
  shortHeader.pop_back();
  // The numbers behind the cases: a set length counts its own 4-byte header, so 3 is impossible;
  // 40 is claimed where 4 + 8 bytes exist; and 100 fields need 400 bytes where 4 follow the record
  // header.
  const Case cases[] = {
      {"set length below its header", message().set(256, Bytes(8, 0), 3).bytes(), ErrorCode::kSetTooShort},
      {"set longer than the datagram", message().set(256, Bytes(8, 0), 40).bytes(), ErrorCode::kSetTruncated},
      // IPFIX notices it by the message length already.
      {"datagram cut inside a set", cut,
       GetParam() == 9 ? ErrorCode::kSetTruncated : ErrorCode::kBadMessageLength},
      {"cut inside the header", shortHeader, ErrorCode::kHeaderTruncated},
      {"template count beyond its set",
       message().set(GetParam() == 9 ? 0 : 2, Writer{}.u16(256).u16(100).u32(0).take()).bytes(),
       ErrorCode::kTemplateTruncated},
  };
  for (const Case& c : cases) EXPECT_EQ(ex.decode(c.bytes).code, c.code) << c.what;
}

TEST_P(BothFormats, CapsOnTemplatesAndFields) {
  Exporter ex;
  // The cap on templates per exporter: the first kMaxTemplates are stored.
  for (std::size_t base = 0; base < TemplateCache::kMaxTemplates + 10; base += 100) {
    std::vector<packetbuild::TemplateSpec> batch;
    // Offers ten templates more than the cache takes, in batches of 100; the second bound ends the
    // last batch early. Templates over the cap are dropped without an error, so every datagram
    // decodes.
    for (std::size_t i = base; i < base + 100 && i < TemplateCache::kMaxTemplates + 10; i++) {
      batch.push_back({static_cast<std::uint16_t>(256 + i), {{field::kSrcPort, 2}}});
    }
    ASSERT_FALSE(ex.decode(message().templateSet(batch).bytes()));
  }
  EXPECT_EQ(ex.cache().size(), TemplateCache::kMaxTemplates);
  // Ids start at 256, so the stored ones end at 255 + kMaxTemplates and this is the first that
  // found no room.
  const std::uint16_t last = static_cast<std::uint16_t>(256 + TemplateCache::kMaxTemplates);
  ASSERT_FALSE(ex.decode(message().dataSet(last, {Writer{}.u16(1).take()}).bytes()));
  EXPECT_TRUE(ex.records().empty());
  // Replacing a stored template is still allowed at the cap.
  ASSERT_FALSE(ex.decode(message().templateSet(256, FiveTupleV4()).bytes()));
  ASSERT_FALSE(ex.decode(message().dataSet(256, {FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6)}).bytes()));
  EXPECT_EQ(ex.records().size(), 1u);
  // A template with too many fields is refused and the stale one under its id is gone.
  std::vector<FieldSpec> wide(TemplateCache::kMaxFieldsPerTemplate + 1, FieldSpec{field::kPackets, 4});
  ASSERT_FALSE(ex.decode(message().templateSet(256, wide).bytes()));
  ASSERT_FALSE(ex.decode(message().dataSet(256, {FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6)}).bytes()));
  EXPECT_TRUE(ex.records().empty());
}

// A firewall pads its v9 datagrams with zeros to a fixed size. Zeros to the
// end after a set are padding in v9; anything else in their place, and the
// same zeros inside an IPFIX message's length, still reject the datagram.
TEST_P(BothFormats, ZerosToTheEndAfterASet) {
  const bool v9 = GetParam() == 9;
  Bytes zerosThenOne(1200, 0);
  // One non-zero byte at the very end, so the decoder has to look at the whole rest before it may
  // call it padding.
  zerosThenOne.back() = 1;
  struct Case {
    const char* what;
    Bytes after;
    ErrorCode v9Code, ipfixCode;
  };
  // Read as a set header, zeros mean id 0 and length 0, below the 4-byte minimum, which explains
  // the code where they are no padding. Four zeros are just enough for a header and so are not
  // covered by the rule for shorter rests. In the last two cases a non-zero length or id ends the
  // zeros at once.
  const Case cases[] = {
      {"1,200 zeros", Bytes(1200, 0), ErrorCode::kNone, ErrorCode::kSetTooShort},
      {"4 zeros", Bytes(4, 0), ErrorCode::kNone, ErrorCode::kSetTooShort},
      {"zeros ending in a non-zero byte", zerosThenOne, ErrorCode::kSetTooShort, ErrorCode::kSetTooShort},
      {"a set of id 0 and length 3, then zeros", Writer{}.u16(0).u16(3).zeros(20).take(),
       ErrorCode::kSetTooShort, ErrorCode::kSetTooShort},
      {"a set of id 256 and length 0, then zeros", Writer{}.u16(256).u16(0).zeros(20).take(),
       ErrorCode::kSetTooShort, ErrorCode::kSetTooShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exporter ex;
    const flowdecode::Error err =
        ex.decode(message()
                      .templateSet(256, FiveTupleV4())
                      .dataSet(256, {FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6),
                                     FiveTupleRecord("10.0.0.3", 3, "10.0.0.4", 4, 17)})
                      .rawBytes(c.after)
                      .bytes());
    EXPECT_EQ(err.code, v9 ? c.v9Code : c.ipfixCode);
    // After an accepted datagram the padding must have added nothing: the two records before it
    // are all there is.
    if (!err) {
      EXPECT_EQ(ex.values(), (Strings{"10.0.0.1 10.0.0.2 1 2 6", "10.0.0.3 10.0.0.4 3 4 17"}));
    }
  }
}

TEST_P(BothFormats, ZerosWithoutASetBeforeThemRejectTheDatagram) {
  Exporter ex;
  // Padding needs a set in front of it. Here the zeros come straight after the header, and v9
  // refuses them too.
  EXPECT_EQ(ex.decode(message().rawBytes(Bytes(1200, 0)).bytes()).code, ErrorCode::kSetTooShort);
}

// A length of 65535 announces a variable-length field in v9 templates too:
// some switches and routers send them (seen for a VRF name) and encode the
// value as IPFIX does.
TEST_P(BothFormats, VariableLengthFieldsInBothLengthForms) {
  Exporter ex;
  // Too long for the one-byte length form, which ends below 255, so this value has to be written
  // as 255 and a 16-bit length.
  const Bytes longName(300, 'x');
  ASSERT_FALSE(ex.decode(
      message()
          .templateSet(256, {{field::kSrcPort, 2}, {field::kInterfaceName, 65535}, {field::kDstPort, 2}})
          .dataSet(256, {Writer{}.u16(1).varlen(Bytes{'e', 't', 'h', '0'}).u16(2).take(),
                         Writer{}.u16(3).varlen(longName).u16(4).take(),
                         Writer{}.u16(5).varlen(Bytes{'a'}, true).u16(6).take(),
                         Writer{}.u16(7).varlen({}).u16(8).take()})
          .bytes()));
  // The port after each name is the real check: it is right only if the reader has stepped over
  // both the length prefix and the value. The second record, for example, takes 2 + 3 + 300 + 2
  // bytes, and its last port still has to read 4.
  auto recs = ex.records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0][1].value, "\"eth0\"");
  EXPECT_EQ(recs[0][2].value, "2");
  EXPECT_EQ(recs[1][1].length, 300u);
  EXPECT_EQ(recs[1][2].value, "4");
  EXPECT_EQ(recs[2][1].value, "\"a\"");
  // An empty value is valid here, unlike a template field of fixed length 0: its length prefix
  // still uses up a byte of the set.
  EXPECT_EQ(recs[3][1].length, 0u);
  EXPECT_EQ(recs[3][2].value, "8");
}

TEST_P(BothFormats, AVariableLengthFieldRunningPastItsSetRejectsTheDatagram) {
  Exporter ex;
  const std::vector<FieldSpec> tmpl = {{field::kSrcPort, 2}, {field::kInterfaceName, 65535}};
  const Bytes cases[] = {
      Writer{}.u16(1).u8(40).raw(Bytes(10, 'x')).take(),             // 1-byte length beyond the set
      Writer{}.u16(1).u8(255).u16(2000).raw(Bytes(10, 'x')).take(),  // 3-byte form beyond the set
      Writer{}.u16(1).u8(255).u8(1).take(),  // 3-byte form cut inside its length (v9 takes less than 4 bytes
                                             // for padding)
  };
  // The first two records announce 40 and 2,000 bytes where 10 follow. Such a record rejects the
  // whole datagram and is not taken for padding, although the template before it was readable.
  for (const Bytes& rec : cases) {
    EXPECT_EQ(ex.decode(message().templateSet(256, tmpl).dataSet(256, {rec}, false).bytes()).code,
              ErrorCode::kDataTruncated);
  }
}

// The last argument gives the runs readable names, so that a failure shows V9 or Ipfix at the end
// of the test name in place of an index.
INSTANTIATE_TEST_SUITE_P(Netflow, BothFormats, ::testing::Values(9, 10),
                         [](const auto& info) { return info.param == 9 ? "V9" : "Ipfix"; });

TEST(Ipfix, EnterpriseFieldsHaveNoName) {
  Exporter ex;
  // Both fields have the same id and differ only in the enterprise number 9. The id must come back
  // without the enterprise bit that marks it on the wire, and the standard name must go to the
  // second field alone.
  ASSERT_FALSE(ex.decode(IpfixMessage{}
                             .templateSet(256, {{field::kSrcIPv4, 4, 9}, {field::kSrcIPv4, 4}})
                             .dataSet(256, {Writer{}.addr("10.9.9.9").addr("10.0.0.1").take()})
                             .bytes()));
  auto recs = ex.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0][0].id, field::kSrcIPv4);
  EXPECT_EQ(recs[0][0].enterprise, 9u);
  EXPECT_EQ(recs[0][0].name, "");
  EXPECT_EQ(recs[0][1].name, "sourceIPv4Address");
}

TEST(Ipfix, SetIdsAreChecked) {
  Exporter ex;
  // Ids 0 and 1 hold templates and options templates in v9; in IPFIX they reject the message,
  // where the reserved ids below are only skipped.
  EXPECT_EQ(ex.decode(IpfixMessage{}.set(0, Bytes(4, 0)).bytes()).code, ErrorCode::kBadSetId);
  EXPECT_EQ(ex.decode(IpfixMessage{}.set(1, Bytes(4, 0)).bytes()).code, ErrorCode::kBadSetId);
  // Ids 4-255 are reserved and skipped.
  ASSERT_FALSE(ex.decode(IpfixMessage{}
                             .set(4, Bytes(8, 0))
                             .set(255, Bytes(4, 0))
                             .templateSet(256, FiveTupleV4())
                             .dataSet(256, {FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6)})
                             .bytes()));
  EXPECT_EQ(ex.records().size(), 1u);
}

TEST(Ipfix, MessageLengthBoundsTheMessage) {
  Exporter ex;
  Bytes b = IpfixMessage{}
                .templateSet(256, FiveTupleV4())
                .dataSet(256, {FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6)})
                .bytes();
  Bytes extra = b;
  extra.insert(extra.end(), {0, 1, 0, 0, 9, 9});  // not a set: after the message's end
  ASSERT_FALSE(ex.decode(extra));
  EXPECT_EQ(ex.records().size(), 1u);
  Bytes longer = b;
  // The message is far shorter than 255 bytes, so raising the low byte of the length cannot carry
  // into the high one.
  longer[3] = static_cast<std::uint8_t>(longer[3] + 1);  // the length claims one more byte than sent
  EXPECT_EQ(ex.decode(longer).code, ErrorCode::kBadMessageLength);
  Bytes tiny = b;
  tiny[2] = 0;
  // A length of 15 is one less than the IPFIX header of 16 bytes, which the length includes.
  tiny[3] = 15;
  EXPECT_EQ(ex.decode(tiny).code, ErrorCode::kBadMessageLength);
}

TEST(Ipfix, WithdrawalOfAllTemplates) {
  Exporter ex;
  ASSERT_FALSE(
      ex.decode(IpfixMessage{}.templateSet(256, FiveTupleV4()).templateSet(300, FiveTupleV4()).bytes()));
  ASSERT_FALSE(ex.decode(IpfixMessage{}.domain(5).templateSet(256, FiveTupleV4()).bytes()));
  ASSERT_EQ(ex.cache().size(), 3u);
  // Template id 2 with no fields withdraws every template of the domain.
  ASSERT_FALSE(ex.decode(IpfixMessage{}.templateSet(2, {}).bytes()));
  // Of the three templates, the two in domain 0 are gone; the one left is id 256 in domain 5,
  // which the data below still reads with.
  EXPECT_EQ(ex.cache().size(), 1u);
  // Withdrawing again, or in a domain without templates, changes nothing.
  ASSERT_FALSE(ex.decode(IpfixMessage{}.templateSet(2, {}).domain(7).templateSet(2, {}).bytes()));
  ASSERT_FALSE(ex.decode(
      IpfixMessage{}.domain(5).dataSet(256, {FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6)}).bytes()));
  EXPECT_EQ(ex.records().size(), 1u);
  // The withdrawn domain learns anew.
  ASSERT_FALSE(ex.decode(IpfixMessage{}.templateSet(300, FiveTupleV4()).bytes()));
  // Withdraws from the other side this time: domain 5 is emptied and the newly learned id 300 of
  // domain 0 has to survive.
  ASSERT_FALSE(ex.decode(IpfixMessage{}.domain(5).templateSet(2, {}).bytes()));
  EXPECT_EQ(ex.cache().size(), 1u);
  ASSERT_FALSE(
      ex.decode(IpfixMessage{}.dataSet(300, {FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6)}).bytes()));
  EXPECT_EQ(ex.records().size(), 1u);
}

TEST(Ipfix, TypedValuesAndTheirText) {
  Exporter ex;
  ASSERT_FALSE(
      ex.decode(IpfixMessage{}
                    .templateSet(256, {{27, 16}, {1, 4}, {56, 6}, {150, 4}, {152, 8}, {2, 9}, {4, 2}})
                    .dataSet(256, {Writer{}
                                       .addr("2001:db8::1")
                                       .u32(1500)  // octetDeltaCount in 4 of its 8 bytes
                                       .raw(Bytes{0, 0x1b, 0x21, 0xaa, 0xbb, 0xcc})
                                       .u32(1700000000)
                                       .u64(1700000000123ULL)
                                       .raw(Bytes(9, 1))  // a 9-byte unsigned64 is no number
                                       .u16(0x0611)       // unsigned8 takes its first byte
                                       .take()})
                    .bytes()));
  // IPv6 groups are written out without "::". Both times are the same second, the millisecond one
  // with nine decimals, so 123 ms becomes .123000000. Bytes that do not fit the field's type
  // appear as "?" and their hex digits, here nine times 01.
  EXPECT_EQ(ex.values(), Strings{"2001:db8:0:0:0:0:0:1 1500 00:1b:21:aa:bb:cc 2023-11-14T22:13:20Z "
                                 "2023-11-14T22:13:20.123000000Z ?010101010101010101 6"});
}

TEST(NetflowV9, RawFieldListText) {
  Exporter ex;
  // In v9 all 16 bits belong to the field id. 40000 has its top bit set, which IPFIX would read as
  // the enterprise mark, yet here it must stay 40000 and simply have no name.
  ASSERT_FALSE(ex.decode(V9Datagram{}
                             .templateSet(256, {{field::kSrcIPv4, 4}, {field::kProtocol, 1}, {40000, 2}})
                             .dataSet(256, {Writer{}.addr("10.0.0.1").u8(6).u16(7).take()})
                             .bytes()));
  // Reads the record by hand because appendText() belongs to the record itself, which
  // Exporter::records() does not hand out.
  flowdecode::DataSet::RecordReader rr(ex.packet().dataSets[0]);
  flowdecode::DataRecord rec;
  ASSERT_TRUE(rr.next(rec));
  std::string text;
  rec.appendText(text);
  EXPECT_EQ(text,
            "[{Type:8 Length:4 Translated:sourceIPv4Address=10.0.0.1 Bytes:[10 0 0 1]} "
            "{Type:4 Length:1 Translated:protocolIdentifier=6 Bytes:[6]} "
            "{Type:40000 Length:2 Translated:<none> Bytes:[0 7]}]");
}

TEST(NetflowV9, TrailingBytesShorterThanASetHeaderArePadding) {
  Exporter ex;
  ASSERT_FALSE(ex.decode(V9Datagram{}
                             .templateSet(256, FiveTupleV4())
                             .dataSet(256, {FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6)})
                             .rawBytes({0, 0, 0})
                             .bytes()));
  EXPECT_EQ(ex.records().size(), 1u);
}

}  // namespace
