// The settings readers: both settings files' JSON, the address and port
// lists, and the command line (one word per line). Every input goes through
// all of them; a text that one reader refuses is still a fine list for another.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "netflowlib/address_set.h"
#include "netflowlib/args.h"
#include "netflowlib/settings.h"

namespace {

// Every printed entry of the set is in the set: a single address, both ends
// of a range "first-last", and the first address of a block "address/length".
void CheckEntries(const netflow::AddressSet& set) {
  for (const std::string& entry : set.Entries()) {
    std::string_view e = entry;
    const auto slash = e.find('/');
    if (slash != std::string_view::npos) e = e.substr(0, slash);
    const auto dash = e.find('-');
    std::vector<std::string_view> ends;
    if (dash == std::string_view::npos) {
      ends.push_back(e);
    } else {
      ends.push_back(e.substr(0, dash));
      ends.push_back(e.substr(dash + 1));
    }
    for (std::string_view end : ends) {
      const auto ip = netflow::ParseIP(end);
      if (!ip || !set.Contains(*ip)) __builtin_trap();
    }
  }
}

// The printed port set, read back as a port list, is the same set. Printing
// walks every port, so it is done once and the sets are compared instead.
void CheckPorts(const netflow::PortSet& ports) {
  const std::string text = ports.Text();
  std::string list = text.substr(1, text.size() - 2);
  for (char& c : list) {
    if (c == ' ') c = ',';
  }
  netflow::PortSet again;
  if (!list.empty()) netflow::ParsePortList(list, again);
  if (!(again == ports)) __builtin_trap();
}

void Lists(const netflow::Settings& s) {
  for (const std::string* list : {&s.IgnoreIPs, &s.ReportAnyIP, &s.ReportSrcIP, &s.ReportDstIP}) {
    netflow::AddressSet set;
    (void)netflow::ParseAddressList(*list, set);
    CheckEntries(set);
    (void)set.Text();
  }
  netflow::PortSet ports;
  netflow::ParsePortList(s.IgnorePorts, ports);
  CheckPorts(ports);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  netflow::Settings settings;
  if (!netflow::DecodeSettings(text, settings)) {
    Lists(settings);
    (void)netflow::SettingsText(settings);
  }
  netflow::ConfigVQTools config;
  (void)netflow::DecodeConfigVQTools(text, config);

  // The whole input as each list.
  netflow::Settings lists;
  lists.IgnoreIPs = std::string(text);
  lists.IgnorePorts = std::string(text);
  Lists(lists);

  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= text.size() && words.size() < 64) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  netflow::AppArgs args = netflow::InitAppArgs();
  const netflow::ArgsParseResult parsed = netflow::ParseAppArgs(args, "collector", words);
  if (parsed.exitStatus != 0 && parsed.exitStatus != 2) __builtin_trap();
  if (parsed.exitStatus == 0) {
    netflow::Settings fromArgs;
    args.SettingsFromArgs(fromArgs, true);
    Lists(fromArgs);
  }
  return 0;
}
