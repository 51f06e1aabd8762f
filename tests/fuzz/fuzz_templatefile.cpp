// The file of templates kept across a restart. Its checksum would stop
// nearly every mutation at the header, so each input is read twice: as a
// whole file, and as the body of a file whose header is made right for it.
// Whatever reads whole must write back to a file that reads the same.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "flowdecode/template_file.h"

namespace {

std::vector<std::uint8_t> WithHeader(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> file{'T', 'V', 'X', 'T', 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto u32 = [&file](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) file.push_back(static_cast<std::uint8_t>(v >> s));
  };
  u32(static_cast<std::uint32_t>(body.size()));
  u32(flowdecode::Crc32(body));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

void RoundTrip(const flowdecode::SavedTemplates& saved) {
  flowdecode::TemplateFileWriter w(saved.writtenNs);
  for (const flowdecode::SavedExporter& e : saved.exporters) {
    w.exporter(std::span(e.addr).first(e.addrLen), e.port, e.zone, e.heardNs, e.uptimeKnown, e.uptimeMs);
    for (const flowdecode::SavedDomain& d : e.domains) w.domain(d);
    for (const flowdecode::SavedTemplate& t : e.templates)
      w.add(flowdecode::Template(t.version, t.domain, t.id, t.fields));
  }
  flowdecode::SavedTemplates again;
  if (flowdecode::DecodeTemplateFile(w.finish(), again) != flowdecode::TemplateFileStatus::kOk)
    __builtin_trap();
  if (again.writtenNs != saved.writtenNs || again.exporters.size() != saved.exporters.size())
    __builtin_trap();
  for (std::size_t i = 0; i < saved.exporters.size(); i++) {
    const flowdecode::SavedExporter& a = saved.exporters[i];
    const flowdecode::SavedExporter& b = again.exporters[i];
    if (a.addr != b.addr || a.port != b.port || a.zone != b.zone || a.heardNs != b.heardNs ||
        a.domains.size() != b.domains.size() || a.templates.size() != b.templates.size()) {
      __builtin_trap();
    }
    for (std::size_t j = 0; j < a.templates.size(); j++) {
      if (a.templates[j].id != b.templates[j].id || a.templates[j].fields != b.templates[j].fields)
        __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  flowdecode::SavedTemplates saved;
  if (flowdecode::DecodeTemplateFile(input, saved) == flowdecode::TemplateFileStatus::kOk) RoundTrip(saved);
  if (flowdecode::DecodeTemplateFile(WithHeader(input), saved) == flowdecode::TemplateFileStatus::kOk)
    RoundTrip(saved);
  return 0;
}
