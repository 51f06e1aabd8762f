#pragma once

namespace platform {

// Hands memory that the process has freed back to the operating system, so
// the peak of one upload does not stay resident until the next.
void ReleaseFreeMemory();

}  // namespace platform
