#pragma once

// The command-line options: their slots, their definitions (name, kind,
// default, help text), the parser and its usage listing, and the copy of
// the values into the settings record.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "netflowlib/settings.h"
#include "netflowlib/types.h"

namespace netflow {

// One slot per option, in the order of definition.
struct AppArgs {
  std::string SvcFlag;
  bool VersionFlag = false;
  bool DebugFlag = false;
  std::string LogsDir;
  std::string argHostname;
  std::string argUsername;
  std::string argPassword;
  bool argRawPassed = false;
  bool argEntries = false;
  bool argEntriesOk = false;
  bool argEntriesNok = false;
  bool argPrintData = false;
  std::string argIgnoreIP;
  std::string argIgnorePort;
  MachineInt argInterval = 300;
  std::string argAddr = "0.0.0.0:2055";
  std::string argPassTo;
  std::string argDefaultProtocol;
  bool argOnlyStats = true;
  std::string argReportAnyIP;
  std::string argReportSrcIP;
  std::string argReportDstIP;

  // Copies the option values into s (default-protocol lower-cased, then
  // trimmed) and sets IsStandalone; Enabled, IgnoreTCP, IgnoreUDP and the
  // sets are left alone. Validates nothing.
  void SettingsFromArgs(Settings& s, bool standalone) const;

  friend bool operator==(const AppArgs&, const AppArgs&) = default;
};

// A new AppArgs holding every option's default.
AppArgs InitAppArgs();

// What parsing the process arguments came to.
struct ArgsParseResult {
  // 0: go on; 2: the command line was rejected or help was asked for, and
  // the program ends with this status after writing errorOutput.
  int exitStatus = 0;
  // Text for standard error: an error line and/or the usage listing.
  std::string errorOutput;
  // The words from the first one that is not an option (after a lone "--"
  // if that stopped the options).
  std::vector<std::string> freeArgs;
};

// Parses args (the process arguments without the program name) into aa.
// Options take one or two dashes; a text or integer option takes its value
// after "=" or as the next word; a flag takes a value only after "=".
// Parsing stops at the first word that is not an option and after "--".
// Writes nothing and never ends the process: the caller does both.
ArgsParseResult ParseAppArgs(AppArgs& aa, std::string_view programName, std::span<const std::string> args);

// The usage listing: "Usage of <program>:" and every option sorted by name,
// with its value kind, help text and default (when not false, empty or 0).
std::string UsageText(std::string_view programName);

}  // namespace netflow
