#pragma once

// Where the test programs that build it (see tests/CMakeLists.txt) find the
// update helper program.

#include <string>

#ifndef TALVEX_UPDATE_HELPER_EXE
#error "TALVEX_UPDATE_HELPER_EXE names the update helper program"
#endif

namespace testsupport {

// The helper program as this system can open it (Wine reaches the Unix file
// system through drive Z:).
inline std::string UpdateHelperPath() {
  std::string p = TALVEX_UPDATE_HELPER_EXE;
#ifdef _WIN32
  if (!p.empty() && p.front() == '/') p = "Z:" + p;
#endif
  return p;
}

}  // namespace testsupport
