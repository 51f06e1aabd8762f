#include "flowdecode/netflow.h"

#include <algorithm>

#include "flowdecode/text.h"

namespace flowdecode {

namespace {

constexpr std::size_t kV9HeaderBytes = 20;
constexpr std::size_t kIpfixHeaderBytes = 16;
constexpr std::size_t kSetHeaderBytes = 4;
constexpr std::uint16_t kV9TemplateSet = 0;
constexpr std::uint16_t kV9OptionsTemplateSet = 1;
constexpr std::uint16_t kIpfixTemplateSet = 2;
constexpr std::uint16_t kIpfixOptionsTemplateSet = 3;

bool ReadFieldLength(const TemplateField& f, ByteReader& r, std::size_t& len) {
  len = f.length;
  if (f.length != kVariableLength) return true;
  // RFC 7011 7: one length byte, or 255 followed by a two-byte length. v9
  // exporters that send 65535 (switches with a VRF-name field) encode it so.
  std::uint8_t short_len = 0;
  if (!r.u8(short_len)) return false;
  len = short_len;
  if (short_len == 255) {
    std::uint16_t long_len = 0;
    if (!r.u16(long_len)) return false;
    len = long_len;
  }
  return true;
}

bool AllZero(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// What may follow the last record of a set: zeros up to the next 4-byte
// boundary. A template kept from an earlier run may no longer be the
// exporter's; a set that leaves more than that is not its records.
bool Padding(std::span<const std::uint8_t> rest) {
  return rest.size() < 4 && AllZero(rest);
}

enum class Split { kRecord, kEnd, kMalformed };

// Cuts the next record off a data set's body. Both the decoder (to check and
// count) and the record reader (to deliver) go through here, so they agree.
Split NextRecord(const Template& t, ByteReader& r, std::span<const std::uint8_t>& rec) {
  const std::size_t min = t.minRecordLength();
  // A template that describes no bytes would never advance.
  if (min == 0) return Split::kEnd;
  // What is left and cannot hold a record is padding; v9 pads to 4 bytes.
  if (r.remaining() < min || (t.version() == kNetflowV9 && r.remaining() < 4)) return Split::kEnd;
  if (t.variableFields() == 0) {
    r.bytes(min, rec);
    return Split::kRecord;
  }
  ByteReader probe = r;
  for (const TemplateField& f : t.fields()) {
    std::size_t len = 0;
    if (!ReadFieldLength(f, probe, len) || !probe.skip(len)) return Split::kMalformed;
  }
  r.bytes(probe.offset() - r.offset(), rec);
  return Split::kRecord;
}

}  // namespace

Value Field::value() const {
  if (element) return TypedValue(element->type, bytes);
  Value v;
  v.kind = Value::Kind::kOctets;
  v.bytes = bytes;
  return v;
}

bool DataRecord::FieldReader::next(Field& out) {
  if (index_ >= tmpl_->fields().size()) return false;
  const TemplateField& f = tmpl_->fields()[index_];
  std::size_t len = 0;
  if (!ReadFieldLength(f, reader_, len) || !reader_.bytes(len, out.bytes)) return false;
  out.id = f.id;
  out.enterprise = f.enterprise;
  out.element = f.enterprise == 0 ? FindElement(f.id) : nullptr;
  index_++;
  return true;
}

void DataRecord::appendText(std::string& out) const {
  out += '[';
  FieldReader r(*this);
  Field f;
  bool first = true;
  while (r.next(f)) {
    if (!first) out += ' ';
    first = false;
    out += "{Type:";
    AppendUint(out, f.id);
    if (f.enterprise != 0) {
      out += " Enterprise:";
      AppendUint(out, f.enterprise);
    }
    out += " Length:";
    AppendUint(out, f.length());
    out += " Translated:";
    if (f.element) {
      out += f.element->name;
      out += '=';
      AppendValueText(out, f.value());
    } else {
      out += "<none>";
    }
    out += " Bytes:";
    AppendByteList(out, f.bytes);
    out += '}';
  }
  out += ']';
}

bool DataSet::RecordReader::next(DataRecord& out) {
  if (done_ >= set_->recordCount) return false;
  std::span<const std::uint8_t> rec;
  if (NextRecord(*set_->tmpl, reader_, rec) != Split::kRecord) return false;
  out = DataRecord(set_->tmpl.get(), rec);
  done_++;
  return true;
}

DecodeScratch::DecodeScratch(std::size_t datagramBytes) {
  // A data set that yields a record takes its 4-byte header and at least a
  // byte (no field is empty); a template field takes at least 4 bytes.
  sets.reserve(datagramBytes / (kSetHeaderBytes + 1));
  fields.reserve(datagramBytes / 4);
}

std::size_t DecodeScratch::bytes() const {
  std::size_t total = 0;
  if (sets.capacity() > 0) total += HeapBlockBytes(sets.capacity() * sizeof(DataSet));
  if (fields.capacity() > 0) total += HeapBlockBytes(fields.capacity() * sizeof(TemplateField));
  return total;
}

NetflowDecoder::NetflowDecoder(TemplateCache& cache, DecodeScratch* shared)
    : cache_(cache),
      own_(shared ? nullptr : std::make_unique<DecodeScratch>()),
      scratch_(shared ? *shared : *own_) {}

Error NetflowDecoder::decode(std::span<const std::uint8_t> datagram, Packet& out) {
  out = Packet{};
  scratch_.sets.clear();
  unread_ = 0;
  ByteReader r(datagram);
  std::uint16_t version = 0;
  if (!r.u16(version)) return {ErrorCode::kTooShort, 0, static_cast<std::uint32_t>(datagram.size())};
  out.version = version;
  switch (version) {
    case 1:
    case 5:
    case 6:
    case 7:
      return decodeLegacy(version, r, out.legacy);
    case kNetflowV9:
    case kIpfix:
      return decodeTemplated(version, datagram, out.templated);
    default:
      return {ErrorCode::kUnsupportedVersion, version, version};
  }
}

Error NetflowDecoder::decodeLegacy(std::uint16_t version, ByteReader r, LegacyPacket& out) {
  const LegacyLayout layout = LegacyLayoutOf(version);
  const auto size = static_cast<std::uint32_t>(r.remaining() + 2);
  if (size < layout.headerBytes) return {ErrorCode::kHeaderTruncated, version, size};
  out.version = version;
  r.u16(out.count);
  r.u32(out.sysUptime);
  r.u32(out.unixSecs);
  r.u32(out.unixNsecs);
  if (version != 1) {
    r.u32(out.flowSequence);
    r.u8(out.engineType);
    r.u8(out.engineId);
    r.u16(out.samplingInterval);
    if (version == 7) {  // those four bytes are reserved in version 7
      out.engineType = 0;
      out.engineId = 0;
      out.samplingInterval = 0;
    }
  }
  if (out.count == 0 || out.count > kLegacyMaxCount) return {ErrorCode::kBadCount, version, out.count};
  const std::size_t need = std::size_t{out.count} * layout.recordBytes;
  if (!r.bytes(need, out.records)) {
    const auto complete = static_cast<std::uint32_t>(r.remaining() / layout.recordBytes);
    return {ErrorCode::kRecordTruncated, version, complete + 1, out.count};
  }
  // Bytes after the counted records are ignored.
  return {};
}

Error NetflowDecoder::decodeTemplated(std::uint16_t version, std::span<const std::uint8_t> datagram,
                                      TemplatePacket& out) {
  ByteReader r(datagram);
  out.version = version;
  r.skip(2);
  const auto size = static_cast<std::uint32_t>(datagram.size());
  if (version == kNetflowV9) {
    if (size < kV9HeaderBytes) return {ErrorCode::kHeaderTruncated, version, size};
    r.u16(out.countOrLength);  // the count is unreliable in practice; the sets are read to the end
    r.u32(out.sysUptime);
    r.u32(out.exportTime);
    r.u32(out.sequence);
    r.u32(out.domain);
  } else {
    if (size < kIpfixHeaderBytes) return {ErrorCode::kHeaderTruncated, version, size};
    r.u16(out.countOrLength);
    r.u32(out.exportTime);
    r.u32(out.sequence);
    r.u32(out.domain);
    if (out.countOrLength < kIpfixHeaderBytes || out.countOrLength > size) {
      return {ErrorCode::kBadMessageLength, version, out.countOrLength, size};
    }
    // The message ends where its length says; anything after it is ignored.
    r = ByteReader(datagram.first(out.countOrLength));
    r.skip(kIpfixHeaderBytes);
  }
  bool afterSet = false;
  // Fewer than 4 bytes after the last set cannot be a set: padding.
  while (r.remaining() >= kSetHeaderBytes) {
    const std::span<const std::uint8_t> rest = r.rest();
    std::uint16_t setId = 0, length = 0;
    r.u16(setId);
    r.u16(length);
    if (length < kSetHeaderBytes) {
      // Some firewalls pad every v9 datagram with zeros to a fixed size;
      // zeros to the end after a set are that padding, not a set of id 0.
      if (version == kNetflowV9 && afterSet && setId == 0 && length == 0 && AllZero(rest)) break;
      return {ErrorCode::kSetTooShort, version, setId, length};
    }
    afterSet = true;
    ByteReader body;
    if (!r.sub(length - kSetHeaderBytes, body)) return {ErrorCode::kSetTruncated, version, setId, length};
    Error err;
    if (version == kNetflowV9) {
      if (setId == kV9TemplateSet || setId == kV9OptionsTemplateSet) {
        err = readTemplates(version, out.domain, setId == kV9OptionsTemplateSet, body, out.templateRecords);
      } else if (setId >= kFirstDataSet) {
        err = readData(version, out.domain, setId, body);
      }
      // Ids 2-255 are reserved.
    } else {
      if (setId == kV9TemplateSet || setId == kV9OptionsTemplateSet)
        return {ErrorCode::kBadSetId, version, setId};
      if (setId == kIpfixTemplateSet || setId == kIpfixOptionsTemplateSet) {
        err =
            readTemplates(version, out.domain, setId == kIpfixOptionsTemplateSet, body, out.templateRecords);
      } else if (setId >= kFirstDataSet) {
        err = readData(version, out.domain, setId, body);
      }
      // Ids 4-255 are reserved.
    }
    if (err) return err;
  }
  out.dataSets = scratch_.sets;
  out.unreadDataSets = unread_;
  return {};
}

Error NetflowDecoder::readTemplates(std::uint16_t version, std::uint32_t domain, bool options, ByteReader set,
                                    std::uint32_t& records) {
  const bool v9Options = options && version == kNetflowV9;
  // A template record is at least 4 bytes (a v9 options template 6); less is padding.
  for (; set.remaining() >= (v9Options ? 6u : 4u); records++) {
    std::uint16_t id = 0, count = 0;
    set.u16(id);
    set.u16(count);
    // Counts that contradict each other leave the record's extent known but
    // its meaning not: it is read past and its id is no longer usable.
    bool consistent = true;
    ByteReader v9OptionFields;
    if (v9Options) {
      // Two lengths in bytes, the scope's (in place of a count) and the
      // options', 4 bytes a field.
      std::uint16_t optionBytes = 0;
      set.u16(optionBytes);
      const std::size_t bytes = std::size_t{count} + optionBytes;
      if (!set.sub(bytes, v9OptionFields)) return {ErrorCode::kTemplateTruncated, version, id};
      consistent = count % 4 == 0 && optionBytes % 4 == 0;
      count = static_cast<std::uint16_t>(bytes / 4);
    } else if (options && count > 0) {
      // The scope fields come first and there is at least one.
      std::uint16_t scope = 0;
      if (!set.u16(scope)) return {ErrorCode::kTemplateTruncated, version, id};
      consistent = scope > 0 && scope <= count;
    }
    ByteReader& from = v9Options ? v9OptionFields : set;
    // Every field takes at least 4 bytes: a count that cannot fit is refused before any loop.
    if (!from.has(std::size_t{count} * 4)) return {ErrorCode::kTemplateTruncated, version, id};
    std::vector<TemplateField>& fields = scratch_.fields;
    fields.clear();
    for (std::uint16_t i = 0; i < count; i++) {
      TemplateField f;
      if (!from.u16(f.id) || !from.u16(f.length)) return {ErrorCode::kTemplateTruncated, version, id};
      if (version == kIpfix && (f.id & 0x8000)) {
        f.id &= 0x7fff;
        if (!from.u32(f.enterprise)) return {ErrorCode::kTemplateTruncated, version, id};
      }
      fields.push_back(f);
    }
    if (count == 0) {
      // IPFIX withdrawal (RFC 7011 8.1), of the set's kind only: id 2 in a
      // template set withdraws every template of the domain, id 3 in an
      // options template set every options template. A v9 template without
      // fields describes nothing either.
      if (version == kIpfix) {
        if (id == (options ? kIpfixOptionsTemplateSet : kIpfixTemplateSet)) {
          cache_.withdrawAll(version, domain, options);
        } else {
          cache_.withdraw(version, domain, id, options);
        }
      } else {
        cache_.withdraw(version, domain, id);
      }
      continue;
    }
    if (id < kFirstDataSet) continue;  // no data set can refer to it
    // A field of no bytes is malformed. Refusing it keeps every field, and
    // so every record, at least one byte long: a datagram never yields more
    // records or fields than it has bytes. The id is no longer usable.
    const bool empty =
        std::any_of(fields.begin(), fields.end(), [](const TemplateField& f) { return f.length == 0; });
    if (empty || !consistent) {
      cache_.withdraw(version, domain, id);
      continue;
    }
    cache_.learn(version, domain, id, fields, options);
  }
  return {};
}

Error NetflowDecoder::dropUnfit() {
  unread_++;
  return {};
}

Error NetflowDecoder::readData(std::uint16_t version, std::uint32_t domain, std::uint16_t setId,
                               ByteReader set) {
  std::shared_ptr<const Template> tmpl = cache_.find(version, domain, setId);
  // Data whose template has not arrived yet is dropped without complaint.
  if (!tmpl) {
    unread_++;
    return {};
  }
  DataSet ds;
  ds.setId = setId;
  ds.body = set.rest();
  std::span<const std::uint8_t> rec;
  for (;;) {
    const Split s = NextRecord(*tmpl, set, rec);
    if (s == Split::kEnd) break;
    if (s == Split::kMalformed) {
      if (tmpl->restored()) return dropUnfit();
      return {ErrorCode::kDataTruncated, version, setId};
    }
    ds.recordCount++;
  }
  if (tmpl->restored() && !Padding(set.rest())) return dropUnfit();
  if (ds.recordCount == 0) return {};
  ds.tmpl = std::move(tmpl);
  scratch_.sets.push_back(std::move(ds));
  return {};
}

}  // namespace flowdecode
