#include "platform/self_update.h"

namespace platform {

namespace {

std::string siblingPath(const std::string& exePath, const char* suffix) {
#ifdef _WIN32
  const auto slash = exePath.find_last_of("/\\");
#else
  const auto slash = exePath.rfind('/');
#endif
  const std::size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
  return exePath.substr(0, nameAt) + "." + exePath.substr(nameAt) + suffix;
}

}  // namespace

std::string NewFilePath(const std::string& exePath) {
  return siblingPath(exePath, ".new");
}

std::string OldFilePath(const std::string& exePath) {
  return siblingPath(exePath, ".old");
}

ReplaceResult ReplaceExecutable(const std::string& exePath, std::span<const std::uint8_t> bytes,
                                const ReplaceFileOps& ops) {
  const std::string newPath = NewFilePath(exePath);
  const std::string oldPath = OldFilePath(exePath);
  ReplaceResult result;
  if ((result.err = ops.write(newPath, bytes, exePath))) return result;
  // Left over from an earlier update whose old file could not be removed.
  (void)ops.remove(oldPath);
  if ((result.err = ops.rename(exePath, oldPath))) return result;
  if ((result.err = ops.rename(newPath, exePath))) {
    result.rollbackErr = ops.rename(oldPath, exePath);
    return result;
  }
  // Windows keeps the file of a running program: it can be renamed but not
  // removed until the process has ended.
  if (ops.remove(oldPath)) ops.hide(oldPath);
  return result;
}

std::string QuoteWindowsArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only in front of a quote.
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // The closing quote must not be escaped by trailing backslashes.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace platform
