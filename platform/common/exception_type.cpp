/*
 * Names the type of the exception being handled, demangled where the C++ ABI header exists and
 * "unknown" elsewhere.
 */
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/stacktrace.h"

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define TALVEX_HAVE_CXXABI 1
#endif

namespace platform {

std::string CurrentExceptionTypeName() {
#ifdef TALVEX_HAVE_CXXABI
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  // __cxa_demangle returns memory from malloc, so free has to release it.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                              std::free);
  if (status == 0 && name) return name.get();
  return type->name();
#else
  return "unknown";
#endif
}

}  // namespace platform
