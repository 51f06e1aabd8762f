/*
 * Quotes arguments for a Windows command line, and turns an action word into one of the service
 * steps a derived class supplies, wording their failures alike.
 */
#include "platform/common/service_base.h"

#include <fmt/format.h>

namespace platform {

std::string QuoteWindowsArgument(std::string_view arg) {
  // An empty argument still needs its quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    // Backslashes count as escapes only in front of a quote.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

talvex::Error ServiceBase::Control(std::string_view action) {
  talvex::Error err;
  if (action == ControlAction[0]) {
    err = startService();
  } else if (action == ControlAction[1]) {
    err = stopService();
  } else if (action == ControlAction[2]) {
    err = restartService();
  } else if (action == ControlAction[3]) {
    err = installService();
  } else if (action == ControlAction[4]) {
    err = uninstallService();
  } else {
    err = talvex::Error(fmt::format("Unknown action {}", action));
  }
  if (err) return talvex::Error(fmt::format("Failed to {} {}: {}", action, String(), err.message()));
  return {};
}

}  // namespace platform
