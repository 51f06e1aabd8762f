#pragma once

#include <cstdint>

namespace netflow {

// A signed integer as wide as the machine word: 64 bits in the 64-bit
// builds, 32 bits in the 32-bit Windows build. Interval and Version use it.
using MachineInt = std::intptr_t;

}  // namespace netflow
