/*
 * Trims the C runtime heap, then compacts the default process heap.
 */
#include "platform/memory.h"

#include <malloc.h>
#include <windows.h>

namespace platform {

void ReleaseFreeMemory() {
  _heapmin();
  HeapCompact(GetProcessHeap(), 0);
}

std::size_t HeapBytesInUse() {
  return 0;
}

}  // namespace platform
