#pragma once

// The one run-time settings record, how it is loaded, and the lookup sets
// built from its list texts.

#include <fmt/format.h>

#include <bitset>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "netflowlib/address_set.h"
#include "netflowlib/types.h"
#include "talvexlogger/Error.h"
#include "talvexlogger/TalvexLogger.h"

namespace netflow {

struct Settings {
  bool Enabled = false;
  std::string IgnoreIPs;
  std::string IgnorePorts;
  MachineInt Interval = 0;
  std::string ListenOn;
  std::string ForwardTo;
  std::string DefaultProtocol;
  std::string ReportAnyIP;
  std::string ReportSrcIP;
  std::string ReportDstIP;
  std::string Hostname;
  std::string Username;
  std::string Password;
  bool Debug = false;
  bool Rawp = false;
  bool Entries = false;
  bool EntriesOk = false;
  bool EntriesNok = false;
  bool PrintData = false;
  bool IsStandalone = false;
  bool OnlyStats = false;
  AddressSet IgnoredIps;
  PortSet IgnoredPorts;
  bool IgnoreTCP = false;
  bool IgnoreUDP = false;
  AddressSet ReportAnyIPMap;
  AddressSet ReportSrcIPMap;
  AddressSet ReportDstIPMap;
};

class AppArgs;

// Where the loader looks; the program passes the real places, tests their own.
struct SettingsPaths {
  std::string companionFile = "/opt/vq/configs/client-tools.json";
  std::string localFile = "settings.json";  // relative to the working directory
};

class SettingsContext {
 public:
  SettingsContext(talvex::TalvexLogger& logger, bool standalone, SettingsPaths paths = {});

  talvex::Error LoadNetflowSettings(const AppArgs& appArgs);
  talvex::Error ParseIgnored();

  Settings& settings() { return settings_; }
  const Settings& settings() const { return settings_; }

 private:
  talvex::TalvexLogger& logger_;
  Settings settings_;
  SettingsPaths paths_;
};

std::unique_ptr<SettingsContext> InitSettings(talvex::TalvexLogger& logger, bool standalone,
                                              SettingsPaths paths = {});

// The "%+v" form of the record, password masked.
std::string SettingsText(const Settings& s);

}  // namespace netflow

template <>
struct fmt::formatter<netflow::Settings> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const netflow::Settings& s, Ctx& ctx) const {
    std::string text = netflow::SettingsText(s);
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
