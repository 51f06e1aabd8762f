#include "talvexlogger/TalvexLogger.h"

namespace talvex {

// The location is captured where the logging call is written (a defaulted
// std::source_location argument), so no stack walk is needed. The file name
// is the path the compiler was given; only its last element is shown.
std::pair<std::string_view, int> getCallerFileLine(const char* fileName, std::uint_least32_t line) {
  if (fileName == nullptr || *fileName == '\0' || line == 0) return {"???", 0};
  std::string_view file(fileName);
  const auto slash = file.find_last_of("/\\");
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  if (file.empty()) return {"???", 0};
  return {file, static_cast<int>(line)};
}

}  // namespace talvex
