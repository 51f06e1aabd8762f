// The plan a template is given when it is learned must read every record
// exactly as the walk over its fields does: the later-field and zero-address
// rules, fields of the wrong length or of an enterprise, and the templates
// that get no plan at all.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/extract_internal.h"
#include "flowdecode/netflow.h"
#include "netflowlib/entry.h"
#include "tools/packetbuild/packetbuild.h"

namespace collector {
namespace {

namespace pb = packetbuild;
namespace field = packetbuild::field;

// Record bytes that make the rules matter: each address field all zeros
// about every third record, every other field random (a variable-length
// one empty, short, or long enough for the three-byte length).
pb::Bytes RecordFor(const std::vector<pb::FieldSpec>& fields, std::uint32_t& x) {
  // 254 is the longest value whose length still fits the one-byte form, and 300 needs the marker
  // byte 255 followed by a two-byte length.
  static const std::size_t kVariableSizes[] = {0, 3, 254, 300};
  pb::Writer w;
  for (const pb::FieldSpec& f : fields) {
    // The arithmetic is unsigned, so it wraps at 2^32 by definition and gives the same sequence on
    // every run. The state belongs to the caller, so the next record goes on where this one
    // stopped. Choices are taken from the high bits because the low bits of such a generator
    // repeat after a few steps.
    x = x * 1103515245u + 12345u;
    if (f.length == 65535) {
      w.varlen(pb::Bytes(kVariableSizes[(x >> 16) % 4], 'e'));
      continue;
    }
    // Only the id is looked at. An address id with an odd length or an enterprise number is
    // therefore zeroed at times too.
    const bool address = f.id == field::kSrcIPv4 || f.id == field::kDstIPv4 || f.id == field::kSrcIPv6 ||
                         f.id == field::kDstIPv6;
    // The choice is made once per field, so an address is either all zeros or random throughout,
    // which is what the zero-address rule depends on.
    const bool zero = address && (x >> 16) % 3 == 0;
    for (std::uint16_t b = 0; b < f.length; ++b) {
      // The generator steps for zeroed bytes as well, so the choice made here does not shift the
      // values of the fields that follow.
      x = x * 1103515245u + 12345u;
      w.u8(zero ? 0 : static_cast<std::uint8_t>(x >> 24));
    }
  }
  return w.take();
}

// compiled says whether the template must get a plan. It also decides how many records have to be
// compared in the end: all of them or none.
struct Case {
  const char* name;
  std::vector<pb::FieldSpec> fields;
  bool compiled;
};

TEST(KeyPlan, ReadsEveryRecordAsTheWalkDoes) {
  // A field behind a variable-length one starts at a different offset in each record. A key field
  // there, or one that is itself of variable length, rules out a plan, while variable-length
  // fields after the last key field do no harm. The other row without a plan has ten key fields.
  const std::vector<Case> cases = {
      {"router v9 template", pb::RouterV9Template(), true},
      {"router IPFIX template", pb::RouterIpfixTemplate(), true},
      {"both families of each endpoint, IPv4 first",
       {{field::kSrcIPv4, 4},
        {field::kDstIPv4, 4},
        {field::kSrcIPv6, 16},
        {field::kDstIPv6, 16},
        {field::kProtocol, 1}},
       true},
      {"both families of each endpoint, IPv6 first",
       {{field::kDstIPv6, 16},
        {field::kSrcIPv6, 16},
        {field::kSrcPort, 2},
        {field::kDstIPv4, 4},
        {field::kSrcIPv4, 4}},
       true},
      {"an endpoint given three times",
       {{field::kSrcIPv4, 4}, {field::kSrcIPv6, 16}, {field::kSrcIPv4, 4}},
       true},
      {"ports and protocol twice: the later wins",
       {{field::kSrcPort, 2},
        {field::kProtocol, 1},
        {field::kDstPort, 2},
        {field::kSrcPort, 2},
        {field::kProtocol, 1},
        {field::kDstPort, 1}},
       true},
      {"lengths the key cannot take",
       {{field::kSrcIPv4, 16},
        {field::kDstIPv6, 4},
        {field::kSrcPort, 4},
        {field::kDstPort, 3},
        {field::kProtocol, 2},
        {field::kSrcIPv4, 4}},
       true},
      {"enterprise fields with key numbers",
       {{field::kSrcIPv4, 4, 9}, {field::kSrcIPv4, 4}, {field::kSrcPort, 2, 9}, {field::kProtocol, 1, 32473}},
       true},
      {"more key fields than a plan holds",
       {{field::kSrcPort, 2},
        {field::kSrcIPv4, 4},
        {field::kSrcIPv4, 4},
        {field::kSrcIPv4, 4},
        {field::kSrcIPv4, 4},
        {field::kDstIPv4, 4},
        {field::kDstIPv4, 4},
        {field::kDstIPv4, 4},
        {field::kDstIPv4, 4},
        {field::kSrcPort, 2}},
       false},
      {"variable-length fields after every key field",
       {{field::kSrcIPv4, 4},
        {field::kDstIPv4, 4},
        {field::kSrcPort, 2},
        {field::kInterfaceName, 65535},
        {field::kPackets, 8},
        {field::kInterfaceName, 65535},
        {field::kPackets, 4}},
       true},
      {"only variable-length fields", {{field::kInterfaceName, 65535}}, true},
      {"a key field after a variable-length field",
       {{field::kSrcIPv4, 4}, {field::kInterfaceName, 65535}, {field::kDstIPv4, 4}},
       false},
      {"a key field of variable length", {{field::kSrcIPv4, 4}, {field::kDstIPv4, 65535}}, false},
  };
  for (const std::uint16_t version : {flowdecode::kNetflowV9, flowdecode::kIpfix}) {
    for (const Case& c : cases) {
      const bool ipfix = version == flowdecode::kIpfix;
      // Restarting from the same seed gives a case the same records under both versions, whatever
      // cases ran before it.
      std::uint32_t x = 17;
      std::vector<pb::Bytes> records;
      for (int i = 0; i < 40; ++i) records.push_back(RecordFor(c.fields, x));
      // The two builders are different types, so one arm is turned into a TemplatedMessage to give
      // the conditional a common type.
      pb::TemplatedMessage m = ipfix ? pb::TemplatedMessage(pb::IpfixMessage{}) : pb::V9Datagram{};
      const pb::Bytes datagram = m.templateSet(256, c.fields).dataSet(256, records).bytes();
      // A new cache for each run lets all cases use template id 256 without seeing an earlier
      // case's template. The template set stands before the data set in the datagram, so the
      // records can be decoded at once.
      flowdecode::TemplateCache cache;
      flowdecode::NetflowDecoder decoder(cache);
      flowdecode::Packet packet;
      ASSERT_FALSE(decoder.decode(datagram, packet)) << c.name;
      ASSERT_EQ(packet.templated.dataSets.size(), 1u) << c.name;
      const flowdecode::DataSet& set = packet.templated.dataSets[0];
      EXPECT_EQ(set.tmpl->keyPlan().compiled(), c.compiled) << version << " " << c.name;
      flowdecode::DataSet::RecordReader rr(set);
      flowdecode::DataRecord rec;
      std::size_t n = 0;
      while (rr.next(rec)) {
        // Both entries start empty for each record, so a field that one reader fails to set cannot
        // be hidden by a value left from the record before.
        netflow::Entry walked, planned;
        ReadKeyByWalk(rec, !ipfix, walked);
        // False means the template has no plan. That is right only for cases marked so, and the
        // record is then left out of n.
        if (!ReadKeyByPlan(rec, planned)) {
          EXPECT_FALSE(c.compiled) << version << " " << c.name;
          continue;
        }
        // Comparing the texts makes a failure print both entries in readable form.
        EXPECT_EQ(netflow::EntryText(planned), netflow::EntryText(walked))
            << version << " " << c.name << " #" << n;
        n++;
      }
      // Guards against passing without a comparison: a compiled case must have compared all 40
      // records, the others none.
      EXPECT_EQ(n, c.compiled ? records.size() : 0u) << version << " " << c.name;
    }
  }
}

}  // namespace
}  // namespace collector
