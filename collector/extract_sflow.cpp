// Observations from sFlow version 5 datagrams.

#include "collector/extract_internal.h"

namespace collector {

void extractSflow(std::span<const std::uint8_t>, const flowdecode::Error&, ExtractContext&) {}

}  // namespace collector
