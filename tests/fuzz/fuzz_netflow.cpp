// NetFlow v1/5/6/7/9 and IPFIX: one decoder and template cache for the whole
// run, as one exporter would have, so that templates learned from one input
// shape the decoding of the next. The caps keep that state bounded.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "flowdecode/netflow.h"

namespace {

flowdecode::TemplateCache cache;
flowdecode::NetflowDecoder decoder(cache);
flowdecode::Packet packet;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text;
  const flowdecode::Error err = decoder.decode(std::span(data, size), packet);
  if (err) {
    flowdecode::AppendErrorText(text, err);
    return 0;
  }
  if (packet.version <= 7) {
    for (std::size_t i = 0; i < packet.legacy.size(); i++) packet.legacy.record(i).appendText(text);
    return 0;
  }
  for (const flowdecode::DataSet& set : packet.templated.dataSets) {
    flowdecode::DataSet::RecordReader records(set);
    flowdecode::DataRecord rec;
    std::uint32_t n = 0;
    while (records.next(rec)) {
      n++;
      flowdecode::DataRecord::FieldReader fields(rec);
      flowdecode::Field f;
      std::size_t count = 0;
      while (fields.next(f)) {
        const flowdecode::Value v = f.value();
        if (v.bytes.size() != f.length()) __builtin_trap();
        count++;
      }
      // A checked record always holds every field of its template.
      if (count != rec.tmpl().fields().size()) __builtin_trap();
      text.clear();
      // The field-list text (every value's text form) is costly; the first
      // record of a set exercises it enough.
      if (n == 1) rec.appendText(text);
      text.clear();
    }
    if (n != set.recordCount) __builtin_trap();
  }
  if (cache.size() > flowdecode::TemplateCache::kMaxTemplates ||
      cache.totalFields() > flowdecode::TemplateCache::kMaxTotalFields) {
    __builtin_trap();
  }
  return 0;
}
