#include "collector/extract.h"

#include <chrono>

namespace collector {

std::int64_t WallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Placeholder until the decoders land: decodes nothing.
class ExporterState {};

void ExporterStateDeleter::operator()(ExporterState* p) const { delete p; }

ExporterStatePtr NewExporterState() { return ExporterStatePtr(new ExporterState()); }

void decodeAndExtract(ExporterState&, std::span<const std::uint8_t>, ExtractContext&) {}

}  // namespace collector
