#pragma once

// What a self-update needs of the system: the path of the running program,
// the replacement of that file with rollback, and the start of the new
// build as a process of its own.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// The path of the running program's file as the system reports it
// (/proc/self/exe, GetModuleFileNameW), not as it was invoked.
std::string ExecutablePath(talvex::Error& err);

// The process's arguments, the program's name first, as the system holds
// them, in UTF-8.
std::vector<std::string> ProcessArguments(int argc, char** argv);

// The file operations of a replacement. Tests wrap them to make one fail.
struct ReplaceFileOps {
  // Creates or empties path and writes bytes into it; on Linux the file
  // gets the permission bits of modelPath.
  std::function<talvex::Error(const std::string& path, std::span<const std::uint8_t> bytes,
                              const std::string& modelPath)>
      write;
  std::function<talvex::Error(const std::string& path)> remove;
  std::function<talvex::Error(const std::string& from, const std::string& to)> rename;
  // Sets the hidden attribute where the system has one; failures are ignored.
  std::function<void(const std::string& path)> hide;
};
ReplaceFileOps SystemFileOps();

struct ReplaceResult {
  talvex::Error err;          // none when the new file is in place
  talvex::Error rollbackErr;  // set when putting the old file back failed as well
};

// The names beside the executable that a replacement uses: ".<name>.new"
// and ".<name>.old" in the executable's folder.
std::string NewFilePath(const std::string& exePath);
std::string OldFilePath(const std::string& exePath);

// Installs bytes over exePath: writes the ".new" file, removes an earlier
// ".old" file, renames the executable to ".old" and the ".new" file to the
// executable's name (renaming ".old" back when that fails), then removes
// ".old" or, where the system keeps a running program's file, hides it.
ReplaceResult ReplaceExecutable(const std::string& exePath, std::span<const std::uint8_t> bytes,
                                const ReplaceFileOps& ops = SystemFileOps());

// Starts program as a new process that sees args (its name first) and
// shares this process's standard streams, environment and working folder.
// The process is not waited for.
talvex::Error StartProcess(const std::string& program, const std::vector<std::string>& args);

// One argument as a Windows command line carries it, quoted so that the C
// runtime's parser gives it back unchanged.
std::string QuoteWindowsArgument(const std::string& arg);

}  // namespace platform
