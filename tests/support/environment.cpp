/*
 * Changes variables of the running process; SetTimeZone must store TZ through SetEnv before the C
 * library is told to read it.
 */
#include "tests/support/environment.h"

#include <cstdlib>
#include <ctime>

namespace testsupport {

void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  if (value.empty()) {
    unsetenv(name);
  } else {
    setenv(name, value.c_str(), 1);
  }
#endif
}

void SetTimeZone(const std::string& zone) {
  SetEnv("TZ", zone);
#ifdef _WIN32
  _tzset();
#else
  tzset();
#endif
}

}  // namespace testsupport
