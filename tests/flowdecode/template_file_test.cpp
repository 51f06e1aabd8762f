// The file of templates kept across a restart, and how the decoder treats
// the templates restored from it.

#include "flowdecode/template_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "flowdecode/netflow.h"
#include "tools/packetbuild/packetbuild.h"

namespace {

using flowdecode::SavedTemplates;
using flowdecode::TemplateCache;
using flowdecode::TemplateField;
using flowdecode::TemplateFileStatus;
using packetbuild::Bytes;
using packetbuild::FiveTupleRecord;
using packetbuild::FiveTupleV4;
using packetbuild::IpfixMessage;
using packetbuild::TemplatedMessage;
using packetbuild::V9Datagram;
using packetbuild::Writer;
namespace field = packetbuild::field;

std::vector<TemplateField> Fields(const std::vector<packetbuild::FieldSpec>& specs) {
  std::vector<TemplateField> out;
  for (const auto& s : specs) out.push_back({s.id, s.length, s.enterprise});
  return out;
}

const std::vector<TemplateField> kV4 = Fields(FiveTupleV4());
// One fixed, one variable-length and one enterprise field (id 100, 8 bytes, enterprise 9). It is
// used with version 10, since an enterprise field in version 9 is refused on reading.
const std::vector<TemplateField> kIpfixMixed = {
    {field::kSrcIPv4, 4, 0}, {field::kInterfaceName, flowdecode::kVariableLength, 0}, {100, 8, 9}};

Bytes TwoExporters() {
  // The order of calls matters: domain() and add() apply to the exporter() begun last, and
  // finish() returns the whole file.
  flowdecode::TemplateFileWriter w(1'700'000'000'123'456'789);
  const Bytes v4{192, 0, 2, 1};
  // Arguments are address, port, zone, time heard, whether the uptime is known, and the uptime in
  // milliseconds, as the checks in ReadsBackWhatWasWritten show.
  w.exporter(v4, 2055, 0, 1'700'000'000'000'000'000, true, 360000);
  w.domain({9, 7, 1001});
  w.add(flowdecode::Template(9, 7, 256, kV4));
  w.add(flowdecode::Template(9, 7, 300, kV4, /*options=*/true));
  Bytes v6(16, 0);
  v6[0] = 0xfe;
  v6[1] = 0x80;
  v6[15] = 1;
  // A link-local address needs its zone, here 3. The values sit at the edges: a negative time
  // heard, no uptime, and below that a domain and sequence with the top bit set and the highest
  // template id, so a signed or narrowed read would show.
  w.exporter(v6, 4739, 3, -1, false, 0);
  w.domain({10, 0xffffffff, 0x80000001});
  w.domain({10, 1, 0});
  w.add(flowdecode::Template(10, 1, 0xffff, kIpfixMixed));
  return w.finish();
}

TEST(TemplateFile, ReadsBackWhatWasWritten) {
  const Bytes file = TwoExporters();
  SavedTemplates saved;
  ASSERT_EQ(flowdecode::DecodeTemplateFile(file, saved), TemplateFileStatus::kOk);
  EXPECT_EQ(saved.writtenNs, 1'700'000'000'123'456'789);
  ASSERT_EQ(saved.exporters.size(), 2u);

  const auto& a = saved.exporters[0];
  EXPECT_EQ(a.addrLen, 4);
  EXPECT_EQ(Bytes(a.addr.begin(), a.addr.begin() + 4), (Bytes{192, 0, 2, 1}));
  EXPECT_EQ(a.port, 2055);
  EXPECT_EQ(a.heardNs, 1'700'000'000'000'000'000);
  EXPECT_TRUE(a.uptimeKnown);
  EXPECT_EQ(a.uptimeMs, 360000u);
  ASSERT_EQ(a.domains.size(), 1u);
  EXPECT_EQ(a.domains[0].nextSequence, 1001u);
  ASSERT_EQ(a.templates.size(), 2u);
  EXPECT_FALSE(a.templates[0].options);
  EXPECT_EQ(a.templates[1].id, 300);
  EXPECT_EQ(a.templates[1].domain, 7u);
  EXPECT_TRUE(a.templates[1].options);  // an options template comes back as one, never as flows
  EXPECT_EQ(a.templates[1].fields, kV4);

  const auto& b = saved.exporters[1];
  EXPECT_EQ(b.addrLen, 16);
  EXPECT_EQ(b.addr[0], 0xfe);
  EXPECT_EQ(b.zone, 3u);
  EXPECT_EQ(b.heardNs, -1);
  EXPECT_FALSE(b.uptimeKnown);
  ASSERT_EQ(b.domains.size(), 2u);
  EXPECT_EQ(b.domains[0].domain, 0xffffffffu);
  EXPECT_EQ(b.domains[0].nextSequence, 0x80000001u);
  ASSERT_EQ(b.templates.size(), 1u);
  EXPECT_EQ(b.templates[0].version, 10);
  EXPECT_EQ(b.templates[0].id, 0xffff);
  EXPECT_EQ(b.templates[0].fields, kIpfixMixed);
}

TEST(TemplateFile, EmptyFileReadsBack) {
  SavedTemplates saved;
  EXPECT_EQ(flowdecode::DecodeTemplateFile(flowdecode::TemplateFileWriter(5).finish(), saved),
            TemplateFileStatus::kOk);
  EXPECT_EQ(saved.writtenNs, 5);
  EXPECT_TRUE(saved.exporters.empty());
}

// A header for any body, its length and checksum right: what is refused
// then is refused for its content.
Bytes WithHeader(const Bytes& body) {
  Writer w;
  // The header is 24 bytes: magic 4, format 2, then 2, 4 and 4 more, body length 4 and checksum 4.
  // The big-endian format number sits at bytes 4 and 5, which is why the cases below patch b[5].
  w.raw(Bytes{'T', 'V', 'X', 'T'}).u16(2).u16(0).u32(0).u32(1);
  w.u32(static_cast<std::uint32_t>(body.size())).u32(flowdecode::Crc32(body)).raw(body);
  return w.take();
}

// One IPv4 exporter with no uptime, given domain and template counts.
Writer ExporterHead(std::uint16_t domains, std::uint16_t templates, std::uint8_t addrLen = 4) {
  Writer w;
  // The address field is 16 bytes wide whatever addrLen says, here 4 bytes and 12 zeros, so
  // passing 5 makes just the length wrong and moves nothing behind it. The whole head takes 40
  // bytes.
  w.u8(addrLen).raw(Bytes{10, 0, 0, 1}).zeros(12).u16(2055).u32(0).zeros(8).u8(0).u32(0);
  w.u16(domains).u16(templates);
  return w;
}

// Builds a body of one exporter with one template: 11 bytes of version, domain, id, kind and field
// count, then 8 bytes a field. Kind 0 is accepted; the cases below pass wrong values to break one
// rule at a time.
Bytes OneTemplate(std::uint16_t version, std::uint16_t id, const std::vector<TemplateField>& fields,
                  std::uint8_t kind = 0) {
  Writer w;
  w.u32(1);
  Writer e = ExporterHead(0, 1);
  w.raw(e.take()).u16(version).u32(0).u16(id).u8(kind).u16(static_cast<std::uint16_t>(fields.size()));
  for (const TemplateField& f : fields) w.u16(f.id).u16(f.length).u32(f.enterprise);
  return w.take();
}

struct Refused {
  const char* name;
  std::function<Bytes()> file;
  TemplateFileStatus status;
};

// Claimed counts have to match the bytes really present: two exporters with one 40-byte head are
// refused, as are two templates with 10 bytes, where one takes at least 11. Reserving memory by
// the claimed count before such a test could ask for four billion entries.
const Refused kRefused[] = {
    {"empty", [] { return Bytes{}; }, TemplateFileStatus::kTooShort},
    {"header cut short",
     [] {
       Bytes b = TwoExporters();
       b.resize(23);
       return b;
     },
     TemplateFileStatus::kTooShort},
    {"other magic",
     [] {
       Bytes b = TwoExporters();
       b[0] = 'X';
       return b;
     },
     TemplateFileStatus::kBadMagic},
    {"newer format",
     [] {
       Bytes b = TwoExporters();
       b[5] = 3;
       return b;
     },
     TemplateFileStatus::kUnknownFormat},
    {"a file of the format before options templates",
     [] {
       Bytes b = TwoExporters();
       b[5] = 1;
       return b;
     },
     TemplateFileStatus::kUnknownFormat},
    {"body cut short",
     [] {
       Bytes b = TwoExporters();
       // The checksum no longer fits either; kBadLength shows that the length is checked first.
       b.pop_back();
       return b;
     },
     TemplateFileStatus::kBadLength},
    {"a byte appended",
     [] {
       Bytes b = TwoExporters();
       b.push_back(0);
       return b;
     },
     TemplateFileStatus::kBadLength},
    {"a byte changed",
     [] {
       Bytes b = TwoExporters();
       // The middle lies in the body, well behind the 24-byte header, so the length still fits and
       // the checksum alone catches the flipped bit.
       b[b.size() / 2] ^= 0x10;
       return b;
     },
     TemplateFileStatus::kBadChecksum},
    // Content behind a right header and checksum.
    {"bytes after the last exporter",
     [] {
       Bytes body = OneTemplate(9, 256, kV4);
       // WithHeader counts and sums the extra byte too, so what refuses it is the reader's demand
       // that the body be used up.
       body.push_back(0);
       return WithHeader(body);
     },
     TemplateFileStatus::kBadContent},
    {"four billion exporters", [] { return WithHeader(Writer{}.u32(0xffffffff).take()); },
     TemplateFileStatus::kBadContent},
    {"more exporters than bytes",
     [] { return WithHeader(Writer{}.u32(2).raw(ExporterHead(0, 0).take()).take()); },
     TemplateFileStatus::kBadContent},
    {"65535 templates claimed",
     [] { return WithHeader(Writer{}.u32(1).raw(ExporterHead(0, 65535).take()).zeros(100).take()); },
     TemplateFileStatus::kBadContent},
    {"more templates than bytes",
     [] { return WithHeader(Writer{}.u32(1).raw(ExporterHead(0, 2).take()).zeros(10).take()); },
     TemplateFileStatus::kBadContent},
    {"65535 domains claimed",
     [] { return WithHeader(Writer{}.u32(1).raw(ExporterHead(65535, 0).take()).zeros(1000).take()); },
     TemplateFileStatus::kBadContent},
    {"65535 fields claimed",
     [] {
       Bytes body = OneTemplate(9, 256, kV4);
       // The field count sits just before the five fields.
       body[body.size() - 5 * 8 - 2] = 0xff;
       // 65535 fields of 8 bytes would take 524280 bytes, while 40 are there.
       body[body.size() - 5 * 8 - 1] = 0xff;
       return WithHeader(body);
     },
     TemplateFileStatus::kBadContent},
    {"address of 5 bytes",
     [] { return WithHeader(Writer{}.u32(1).raw(ExporterHead(0, 0, 5).take()).take()); },
     TemplateFileStatus::kBadContent},
    {"template without fields", [] { return WithHeader(OneTemplate(9, 256, {})); },
     TemplateFileStatus::kBadContent},
    {"template of no known kind", [] { return WithHeader(OneTemplate(9, 256, kV4, 2)); },
     TemplateFileStatus::kBadContent},
    {"template id of a set", [] { return WithHeader(OneTemplate(9, 255, kV4)); },
     TemplateFileStatus::kBadContent},
    {"NetFlow v5 template", [] { return WithHeader(OneTemplate(5, 256, kV4)); },
     TemplateFileStatus::kBadContent},
    {"field of no bytes",
     [] {
       // With its one field empty, a record would take no bytes, and reading a set by record
       // length could not advance.
       return WithHeader(OneTemplate(10, 256, {{8, 0, 0}}));
     },
     TemplateFileStatus::kBadContent},
    {"enterprise field in v9",
     [] {
       return WithHeader(OneTemplate(9, 256, {{8, 4, 9}}));
     },
     TemplateFileStatus::kBadContent},
};

TEST(TemplateFile, RefusesWhatDoesNotReadWhole) {
  for (const Refused& c : kRefused) {
    SavedTemplates saved;
    EXPECT_EQ(flowdecode::DecodeTemplateFile(c.file(), saved), c.status) << c.name;
  }
  // The hand-made header itself is sound.
  SavedTemplates saved;
  // Without this check a mistake in WithHeader or OneTemplate could make the kBadContent cases
  // pass for the wrong reason.
  EXPECT_EQ(flowdecode::DecodeTemplateFile(WithHeader(OneTemplate(9, 256, kV4)), saved),
            TemplateFileStatus::kOk);
}

// --- restored templates in the decoder ----------------------------------------

TemplatedMessage Message(std::uint16_t version) {
  if (version == 9) return V9Datagram{};
  return IpfixMessage{};
}

// Records of 17 bytes: the five-tuple and a packet count. Read with the
// 13-byte five-tuple template they would give wrong flows.
const std::vector<packetbuild::FieldSpec> kLonger = [] {
  auto f = FiveTupleV4();
  f.push_back({field::kPackets, 4});
  return f;
}();
Bytes LongerRecord(std::uint16_t port) {
  return Writer{}.raw(FiveTupleRecord("10.0.0.1", port, "10.0.0.2", 80, 6)).u32(7).take();
}

struct Decoded {
  flowdecode::Error err;
  std::uint32_t records = 0;
  std::uint32_t unread = 0;
};

// Sums the packet up before it goes out of scope: records over the data sets that were read, and
// unread for the sets that were dropped.
Decoded Decode(flowdecode::NetflowDecoder& d, const Bytes& datagram) {
  flowdecode::Packet p;
  Decoded out;
  out.err = d.decode(datagram, p);
  for (const auto& s : p.templated.dataSets) out.records += s.recordCount;
  out.unread = p.templated.unreadDataSets;
  return out;
}

TEST(RestoredTemplate, DecodesDataThatFitsAndDropsDataThatDoesNot) {
  for (std::uint16_t version : {9, 10}) {
    SCOPED_TRACE(version);
    TemplateCache cache;
    flowdecode::NetflowDecoder decoder(cache);
    ASSERT_EQ(cache.restore(version, 0, 256, kV4), TemplateCache::LearnResult::kStored);
    EXPECT_EQ(cache.restoredCount(), 1u);

    const Bytes v4 = FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 80, 6);
    Decoded fits = Decode(decoder, Message(version).dataSet(256, {v4, v4, v4}).bytes());
    EXPECT_FALSE(fits.err);
    EXPECT_EQ(fits.records, 3u);

    // Two 17-byte records hold two 13-byte ones and 8 bytes more: not padding.
    const Bytes longer = Message(version).dataSet(256, {LongerRecord(1), LongerRecord(2)}).bytes();
    // A restored template may no longer be what the exporter uses, so it has to fit the set. 2 *
    // 17 = 34 bytes less 2 * 13 = 26 leave 8, more than the 3 that padding to a 4-byte boundary
    // can need. The set is then dropped whole and counted as unread, without an error for the
    // datagram.
    Decoded unfit = Decode(decoder, longer);
    EXPECT_FALSE(unfit.err);
    EXPECT_EQ(unfit.records, 0u);
    EXPECT_EQ(unfit.unread, 1u);

    // Learned from the exporter, the same template reads the same set as
    // before (no stricter check than for any learned template).
    TemplateCache learnedCache;
    flowdecode::NetflowDecoder learned(learnedCache);
    learnedCache.learn(version, 0, 256, kV4);
    EXPECT_EQ(Decode(learned, longer).records, 2u);
  }
}

TEST(RestoredTemplate, BrokenVariableLengthRecordDropsOnlyItsSet) {
  TemplateCache cache;
  flowdecode::NetflowDecoder decoder(cache);
  const std::vector<TemplateField> portAndName = {{field::kSrcPort, 2, 0},
                                                  {field::kInterfaceName, flowdecode::kVariableLength, 0}};
  cache.restore(10, 0, 256, portAndName);
  cache.restore(10, 0, 257, kV4);
  // A length byte of 200 with three bytes behind it.
  const Bytes datagram = IpfixMessage{}
                             .dataSet(256, {Writer{}.u16(1).u8(200).raw(Bytes{'e', 't', 'h'}).take()}, false)
                             .dataSet(257, {FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 80, 6)})
                             .bytes();
  // The name claims 200 bytes and 3 are present. The next set is found by the first one's set
  // length and not by its records, so id 257 still gives its record and the datagram no error.
  Decoded d = Decode(decoder, datagram);
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.unread, 1u);
  EXPECT_EQ(d.records, 1u);
}

TEST(RestoredTemplate, ExportersOwnTemplateReplacesItEvenWhenIdentical) {
  for (std::uint16_t version : {9, 10}) {
    SCOPED_TRACE(version);
    TemplateCache cache;
    flowdecode::NetflowDecoder decoder(cache);
    cache.restore(version, 0, 256, kV4);
    const Bytes longer = Message(version).dataSet(256, {LongerRecord(1), LongerRecord(2)}).bytes();
    // Although the fields are the same, hearing the template from the exporter confirms it: the
    // restored mark goes, and the 34-byte set below is read with the looser rule for learned
    // templates, giving 2 records instead of none.
    Decode(decoder, Message(version).templateSet(256, FiveTupleV4()).bytes());
    EXPECT_EQ(cache.restoredCount(), 0u);
    ASSERT_TRUE(cache.find(version, 0, 256));
    EXPECT_FALSE(cache.find(version, 0, 256)->restored());
    EXPECT_EQ(Decode(decoder, longer).records, 2u);
  }
}

TEST(RestoredTemplate, RestoreNeverReplacesAndDropKeepsLearned) {
  TemplateCache cache;
  cache.learn(9, 0, 256, kV4);
  const std::size_t learnedBytes = cache.bytes();
  // The learned template wins over one from the file: kUnchanged is returned and the 5 fields
  // stay, not the 6 of kLonger.
  EXPECT_EQ(cache.restore(9, 0, 256, Fields(kLonger)), TemplateCache::LearnResult::kUnchanged);
  EXPECT_EQ(cache.find(9, 0, 256)->fields().size(), kV4.size());
  cache.restore(9, 0, 257, kV4);
  // Same id 256, but version and domain are part of the key, so this is a separate template and is
  // stored.
  cache.restore(10, 5, 256, kV4);
  EXPECT_EQ(cache.restoredCount(), 2u);
  cache.dropRestored();
  EXPECT_EQ(cache.restoredCount(), 0u);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.find(9, 0, 256));
  // The byte count is back to what it was with the learned template alone, so dropping the
  // restored ones also gives back what they were charged.
  EXPECT_EQ(cache.bytes(), learnedBytes);
}

}  // namespace
