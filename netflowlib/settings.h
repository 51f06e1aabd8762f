#pragma once

// The one run-time settings record, how it is loaded, and the lookup sets
// built from its list texts.

#include <fmt/format.h>

#include <bitset>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "netflowlib/address_set.h"
#include "netflowlib/types.h"
#include "base/error.h"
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

struct AppArgs;

// Where the loader looks; the program passes the real places, tests their own.
struct SettingsPaths {
  std::string companionFile = "/opt/vq/configs/client-tools.json";
  std::string localFile = "settings.json";  // relative to the working directory
  std::string workingDir;                   // empty: the process's working directory
};

// The "netflow" section of the companion configuration file.
struct NetflowSettings {
  bool Enabled = false;
  std::string IgnoreIPs;
  std::string IgnorePorts;
  MachineInt Interval = 0;
  std::string ListenOn;
  std::string ForwardTo;
  std::string DefaultProtocol;
};

// Its "influx" section: read and checked, not used.
struct InfluxSettings {
  std::string Mode;
  std::string Host;
  std::string Username;
  std::string Password;
};

// The root of the companion configuration file.
struct ConfigVQTools {
  NetflowSettings Netflow;
  InfluxSettings Influx;
};

// JSON decoding as the settings files need it: keys matched without regard
// to letter case, unknown keys ignored, null leaves a field as it is, a value
// of another JSON type or an integer that does not fit is an error (the
// error's message is returned; the target may then be partly written).
talvex::Error DecodeConfigVQTools(std::string_view json, ConfigVQTools& out);
talvex::Error DecodeSettings(std::string_view json, Settings& out);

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

// The password's stand-in in the printed record, whatever the password is.
inline constexpr std::string_view kPasswordMask = "********";

// The "%+v" form of the record: "&{Field:value ...}" in field order, the
// password masked, the sets as lists of their entries.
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
