#pragma once

#include <cstddef>

namespace platform {

// Hands memory that the process has freed back to the operating system, so
// the peak of one upload does not stay resident until the next.
void ReleaseFreeMemory();

// Bytes in use in the heap that new and malloc draw from, headers included;
// 0 where the system does not tell. For checks of memory estimates.
std::size_t HeapBytesInUse();

}  // namespace platform
