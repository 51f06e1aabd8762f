#include <windows.h>
// dbghelp.h needs windows.h first.
#include <dbghelp.h>

#include <cstdio>
#include <mutex>

#include "platform/stacktrace.h"

namespace platform {

namespace {

// The symbol handler functions are not thread-safe.
std::mutex symMutex;

std::string moduleName(void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(address), &module)) {
    return "?";
  }
  char path[MAX_PATH];
  const DWORD len = GetModuleFileNameA(module, path, MAX_PATH);
  if (len == 0) return "?";
  std::string name(path, len);
  const auto slash = name.find_last_of("\\/");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

std::string StackTrace() {
  void* frames[62];
  // Frame 0 is this function.
  const USHORT n = CaptureStackBackTrace(1, 62, frames, nullptr);
  std::lock_guard<std::mutex> lock(symMutex);
  const HANDLE process = GetCurrentProcess();
  static const bool symbolsReady = SymInitialize(process, nullptr, TRUE) != FALSE;
  std::string out;
  for (USHORT i = 0; i < n; i++) {
    const auto address = reinterpret_cast<DWORD64>(frames[i]);
    char line[512];
    alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 256];
    auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 255;
    DWORD64 displacement = 0;
    if (symbolsReady && SymFromAddr(process, address, &displacement, symbol)) {
      std::snprintf(line, sizeof line, "%s!%s+0x%llx [0x%llx]\n", moduleName(frames[i]).c_str(), symbol->Name,
                    static_cast<unsigned long long>(displacement), static_cast<unsigned long long>(address));
    } else {
      std::snprintf(line, sizeof line, "%s [0x%llx]\n", moduleName(frames[i]).c_str(),
                    static_cast<unsigned long long>(address));
    }
    out += line;
  }
  return out;
}

}  // namespace platform
