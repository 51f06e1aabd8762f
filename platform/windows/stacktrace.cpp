#include "platform/stacktrace.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>

namespace platform {

namespace {

// Base name and load address of the module that holds address.
std::string moduleOf(void* address, std::uintptr_t& base) {
  HMODULE module = nullptr;
  base = 0;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(address), &module)) {
    return "?";
  }
  base = reinterpret_cast<std::uintptr_t>(module);
  char path[MAX_PATH];
  const DWORD len = GetModuleFileNameA(module, path, MAX_PATH);
  if (len == 0) return "?";
  std::string name(path, len);
  const auto slash = name.find_last_of("\\/");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

// Module and offset per frame rather than symbol names: the programs carry no
// PDB symbols, loading the symbol handler costs seconds, and "module+offset"
// resolves offline with addr2line against the shipped executable.
std::string StackTrace() {
  void* frames[62];
  // Frame 0 is this function.
  const USHORT n = CaptureStackBackTrace(1, 62, frames, nullptr);
  std::string out;
  // The walk may run past the thread's first frame into a null return address.
  for (USHORT i = 0; i < n && frames[i] != nullptr; i++) {
    std::uintptr_t base = 0;
    const std::string module = moduleOf(frames[i], base);
    const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
    char line[64];
    std::snprintf(line, sizeof line, "+0x%llx [0x%llx]\n", static_cast<unsigned long long>(address - base),
                  static_cast<unsigned long long>(address));
    out += module;
    out += base != 0 ? line : line + std::string_view(line).find(' ');
  }
  return out;
}

}  // namespace platform
