#pragma once

// The self-update check of standalone mode: at startup the collector asks
// the management server for a newer build for its platform and, when one is
// offered, installs it over its own file and starts it with the same
// arguments. Only a build that came over HTTPS with a verified certificate,
// is a program for this system, and differs from the running one is
// installed.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "collector/executable_check.h"
#include "netflowlib/settings.h"
#include "platform/http_client.h"
#include "platform/self_update.h"
#include "talvexlogger/TalvexLogger.h"

namespace collector {

// How the check reaches the server and the system. The program uses the
// defaults and its own arguments; tests point it elsewhere.
struct UpdateOptions {
  // Appended to the Hostname setting as it is.
  std::string path = "/api/1.0/remote_agent_update/";
  // 60 s for everything from connecting to the last byte; an offered build
  // beyond 256 MiB is refused as it arrives.
  platform::HttpLimits limits{std::chrono::seconds(60), std::chrono::seconds(60), std::uint64_t{256} << 20};
  // The file to replace; empty: the one the system reports for the running
  // program.
  std::string exePath;
  // This process's arguments, its name first: the new build gets them all.
  std::vector<std::string> args;
  BuildIdentity build = ThisBuild();
  platform::ReplaceFileOps fileOps = platform::SystemFileOps();
  std::function<talvex::Error(const std::string&, const std::vector<std::string>&)> start =
      platform::StartProcess;
  // Where the line about a failed rollback goes (standard output).
  std::function<void(const std::string&)> printLine;
};

// The request body: the form field "payload" holding the JSON that names
// the agent, its version and platformWord.
std::string UpdateRequestBody(const std::string& platformWord);

// True when a new build has replaced the executable and has been started;
// the caller then ends the program. False in every other case, after the
// outcome has been logged; startup goes on.
bool checkForUpdate(talvex::TalvexLogger& logger, const netflow::Settings& settings,
                    const UpdateOptions& options = {});

}  // namespace collector
