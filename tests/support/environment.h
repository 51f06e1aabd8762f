#pragma once

// The test process's own environment, which the programs it starts inherit.

#include <string>

namespace testsupport {

// Sets the variable; an empty value removes it, as Windows does anyway.
void SetEnv(const char* name, const std::string& value);

// Sets TZ (empty: removes it) and has the C library read it again, for the
// local time that the code under test converts to.
void SetTimeZone(const std::string& zone);

}  // namespace testsupport
