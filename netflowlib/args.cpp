/*
 * Turns command-line words into option values, and those into settings. One table ties an option's
 * name to a member of AppArgs and a help text; the parser and the usage listing both read it, so a
 * new row reaches both. ParseAppArgs walks the words from left to right, looks up each option,
 * converts its value according to the member's type and stores it in the caller's AppArgs.
 * SettingsFromArgs runs after that and copies values on, so a settings record filled earlier does
 * not see later parsing. No state is kept here between calls.
 */
#include "netflowlib/args.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <variant>

namespace netflow {

namespace {

using TextSlot = std::string AppArgs::*;
using FlagSlot = bool AppArgs::*;
using IntSlot = MachineInt AppArgs::*;

// The alternative held in slot is also the option's kind: the parser and the usage listing branch
// on it, so there is no separate type field that could disagree with the member.
struct OptionDef {
  std::string_view name;
  std::variant<TextSlot, FlagSlot, IntSlot> slot;
  std::string_view help;
};

// In the order of definition; the defaults are those of AppArgs.
constexpr OptionDef kOptions[] = {
    {"service", &AppArgs::SvcFlag, "Control the system service."},
    {"version", &AppArgs::VersionFlag, "print version"},
    {"debug", &AppArgs::DebugFlag, "show netflow info"},
    {"logs-dir", &AppArgs::LogsDir, "Directory to hold log files."},
    {"h", &AppArgs::argHostname, "Talvex host name"},
    {"u", &AppArgs::argUsername, "Talvex username"},
    {"p", &AppArgs::argPassword, "Talvex password"},
    {"rawp", &AppArgs::argRawPassed, "show raw netflow that is not processed"},
    {"live-entries", &AppArgs::argEntries, "display live entries"},
    {"live-entries-ok", &AppArgs::argEntriesOk, "display NOK live entries"},
    {"live-entries-nok", &AppArgs::argEntriesNok, "display OK live entries"},
    {"print-data", &AppArgs::argPrintData, "prints data"},
    {"ignore-ip", &AppArgs::argIgnoreIP, "ignore IPs"},
    {"ignore-port", &AppArgs::argIgnorePort, "ignore ports"},
    {"i", &AppArgs::argInterval, "interval in seconds between sends data to Talvex"},
    {"addr", &AppArgs::argAddr, "netflow listen address"},
    {"pass-to", &AppArgs::argPassTo, "pass received packets to the next device"},
    {"default-protocol", &AppArgs::argDefaultProtocol, "protocol to use if protocol is empty: TCP or UDP"},
    {"only-stats", &AppArgs::argOnlyStats, ""},
    {"report-any-ip", &AppArgs::argReportAnyIP, ""},
    {"report-src-ip", &AppArgs::argReportSrcIP, ""},
    {"report-dst-ip", &AppArgs::argReportDstIP, ""},
};

// The match is exact and case-sensitive, on the name without its dashes. The result points into
// the static table and is null for an unknown name.
const OptionDef* findOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// A text in double quotes with the escapes of a Go-style %q: printable
// characters as they are, the usual backslash escapes, other bytes as \xNN.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); i++) {
    // Unsigned, so that bytes from 0x80 up compare correctly in the range tests below and print as
    // two hex digits.
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    // Keep a well-formed multi-byte UTF-8 character.
    std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // The length test comes first so that the loop cannot read past the end of s. The bytes C3 A9
    // are copied as one character, while C3 as the last byte becomes \xc3.
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; k++) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s.substr(i, n));
      // The loop's own i++ accounts for the remaining byte.
      i += n - 1;
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  out += '"';
  return out;
}

// Accepts just these spellings, so "yes" and "tRUE" fail. On failure out keeps its value.
bool parseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Underscores may stand only between digits, or between a base prefix and a
// digit.
bool underscoreOK(std::string_view s) {
  // saw holds the kind of the previous character: '^' at the start, '0' for a digit or base
  // prefix, '_' for an underscore, '!' for others. Thus "0x_1f" and "1_000" pass, while "_1",
  // "1__0" and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An integer option's value: an optional sign, then decimal digits, or
// 0x/0o/0b or a leading 0 (octal) for other bases, with "_" between
// digits; it must fit the machine word. The error is "parse error" or
// "value out of range".
bool parseInt(std::string_view s0, MachineInt& out, std::string& error) {
  // Set in advance for the plain failure returns; the range checks overwrite it. It is still set
  // on success, so callers must read it only after a false return.
  error = "parse error";
  std::string_view s = s0;
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      // The leading 0 is dropped, so "0" leaves no digits and yields 0, and "010" yields 8. "0x"
      // alone also lands here and fails, because x is not an octal digit.
      base = 8, s.remove_prefix(1);
    }
  }
  using U = std::make_unsigned_t<MachineInt>;
  const U umax = std::numeric_limits<U>::max();
  U v = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return false;
    }
    if (d >= base) return false;
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With a
    // maximum of 255 and base 10, v = 25 accepts the digit 5 (250 / 10 = 25) but rejects 6 (249 /
    // 10 = 24).
    if (v > (umax - d) / base) {
      error = "value out of range";
      return false;
    }
    v = v * base + d;
  }
  // Needs the whole text s0, because the rule depends on the base prefix that was cut from s.
  if (underscores && !underscoreOK(s0)) return false;
  // The magnitude of the lowest MachineInt, one more than that of the highest; only a negative
  // number may reach it.
  const U cutoff = static_cast<U>(std::numeric_limits<MachineInt>::max()) + 1;
  if ((!neg && v >= cutoff) || (neg && v > cutoff)) {
    error = "value out of range";
    return false;
  }
  // Negating in the unsigned type avoids signed overflow for the lowest value, whose magnitude
  // MachineInt cannot hold.
  out = neg ? static_cast<MachineInt>(U{0} - v) : static_cast<MachineInt>(v);
  return true;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

}  // namespace

AppArgs InitAppArgs() {
  return AppArgs{};
}

std::string UsageText(std::string_view programName) {
  // Taken from a fresh AppArgs, so the listing shows the built-in defaults even after options were
  // parsed.
  const AppArgs defaults = InitAppArgs();
  std::vector<const OptionDef*> sorted;
  for (const auto& o : kOptions) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionDef* a, const OptionDef* b) { return a->name < b->name; });

  std::string out = fmt::format("Usage of {}:\n", programName);
  for (const OptionDef* o : sorted) {
    std::string line = "  -" + std::string(o->name);
    std::string def;  // shown only when not false, empty or zero
    if (auto* t = std::get_if<TextSlot>(&o->slot)) {
      line += " string";
      if (!(defaults.*(*t)).empty()) def = quote(defaults.*(*t));
    } else if (auto* i = std::get_if<IntSlot>(&o->slot)) {
      line += " int";
      if (defaults.*(*i) != 0) def = std::to_string(defaults.*(*i));
    } else if (defaults.*std::get<FlagSlot>(o->slot)) {
      def = "true";
    }
    // A one-letter flag keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += o->help;
    if (!def.empty()) line += " (default " + def + ")";
    out += line;
    out += '\n';
  }
  return out;
}

// k is the index of the next unread word. Values are stored as they are met, so the last of a
// repeated option wins, and after a failure aa still holds the options that preceded it.
ArgsParseResult ParseAppArgs(AppArgs& aa, std::string_view programName, std::span<const std::string> args) {
  ArgsParseResult result;
  auto fail = [&](const std::string& message) {
    result.exitStatus = 2;
    result.errorOutput = message + "\n" + UsageText(programName);
    return result;
  };

  std::size_t k = 0;
  while (k < args.size()) {
    const std::string& word = args[k];
    // An empty word or a lone "-" counts as a free argument and ends the options.
    if (word.size() < 2 || word[0] != '-') break;
    std::size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {  // "--" ends the options
        k++;
        break;
      }
    }
    std::string_view name = std::string_view(word).substr(dashes);
    // Rejects "---x" and "-=5". The name is therefore not empty below, and its first character is
    // not "=".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + word);
    k++;

    bool hasValue = false;
    std::string value;
    // Only the first "=" splits, so "-addr=a=b" has the value "a=b". "-addr=" has an empty value,
    // which hasValue keeps apart from no value at all.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      hasValue = true;
      name = name.substr(0, eq);
    }

    const OptionDef* o = findOption(name);
    if (!o) {
      // Reached only because the table has no "help" row. "-h" is the host name option and needs a
      // value.
      if (name == "help") {
        result.exitStatus = 2;
        result.errorOutput = UsageText(programName);
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    // A flag does not consume the next word: in "-debug false" the flag becomes true, and "false"
    // ends the options as the first free argument.
    if (auto* f = std::get_if<FlagSlot>(&o->slot)) {
      bool b = true;
      if (hasValue && !parseBool(value, b)) {
        return fail(fmt::format("invalid boolean value {} for -{}: parse error", quote(value), name));
      }
      aa.*(*f) = b;
      continue;
    }
    if (!hasValue) {
      if (k >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      // The next word is taken even if it starts with a dash, so "-i -5" reads -5 and "-u -debug"
      // sets the username to "-debug".
      value = args[k++];
    }
    if (auto* t = std::get_if<TextSlot>(&o->slot)) {
      aa.*(*t) = value;
    } else {
      // Parsed into a local first, so a bad number leaves the slot in aa as it was.
      MachineInt n = 0;
      std::string error;
      if (!parseInt(value, n, error)) {
        return fail(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, error));
      }
      aa.*std::get<IntSlot>(o->slot) = n;
    }
  }
  result.freeArgs.assign(args.begin() + static_cast<std::ptrdiff_t>(k), args.end());
  return result;
}

void AppArgs::SettingsFromArgs(Settings& s, bool standalone) const {
  s.IgnoreIPs = argIgnoreIP;
  s.IgnorePorts = argIgnorePort;
  // Zero and negative values pass through; ConnectionCache warns about them and runs on its
  // effective interval.
  s.Interval = argInterval;
  s.ListenOn = argAddr;
  s.ForwardTo = argPassTo;
  s.DefaultProtocol = std::string(TrimSpace(toLowerASCII(argDefaultProtocol)));
  s.ReportAnyIP = argReportAnyIP;
  s.ReportSrcIP = argReportSrcIP;
  s.ReportDstIP = argReportDstIP;
  s.Hostname = argHostname;
  s.Username = argUsername;
  s.Password = argPassword;
  s.Debug = DebugFlag;
  s.Rawp = argRawPassed;
  s.Entries = argEntries;
  s.EntriesOk = argEntriesOk;
  s.EntriesNok = argEntriesNok;
  s.PrintData = argPrintData;
  s.OnlyStats = argOnlyStats;
  s.IsStandalone = standalone;
}

}  // namespace netflow
