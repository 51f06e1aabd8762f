#pragma once

// Diagnostics for fault reports.

#include <string>

namespace platform {

// A textual stack trace of the calling thread, one frame per line, innermost
// first (this function's own frame left out). Symbol names where the system
// can resolve them, addresses otherwise.
std::string StackTrace();

// Inside a catch handler: the (demangled) type name of the exception being
// handled, or "unknown" when the compiler cannot tell.
std::string CurrentExceptionTypeName();

}  // namespace platform
