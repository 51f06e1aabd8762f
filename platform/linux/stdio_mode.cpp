#include "platform/stdio_mode.h"

namespace platform {

void SetBinaryStdio() {}

}  // namespace platform
