/*
 * Takes up to 64 return addresses and resolves them to text lines.
 */
#include "platform/stacktrace.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace platform {

std::string StackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  // All names share one malloc block, so one free suffices.
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; i++) {
    out += symbols ? symbols.get()[i] : "?";
    out += '\n';
  }
  return out;
}

}  // namespace platform
