#include "platform/memory.h"

#include <malloc.h>

namespace platform {

void ReleaseFreeMemory() {
  malloc_trim(0);
}

std::size_t HeapBytesInUse() {
  // Summed over all arenas; blocks served by mmap are counted apart.
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace platform
