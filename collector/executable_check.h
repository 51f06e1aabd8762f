#pragma once

// What this build is, as the self-update check names it to the server and
// as it checks an offered executable against it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace collector {

enum class ExecutableFormat { Elf, Pe };

struct BuildIdentity {
  std::string_view os;    // "linux", "windows"
  std::string_view arch;  // "x64", "386", "arm64"
  ExecutableFormat format = ExecutableFormat::Elf;
  std::uint16_t machine = 0;  // ELF e_machine or PE machine type; 0 accepts nothing
  bool is64 = false;
};

BuildIdentity ThisBuild();

// "linux_x64", "windows_386", ...
std::string PlatformWord(const BuildIdentity& build);

// Empty when bytes are a program that build can run (an ELF executable of
// its class and machine, or a PE image of its machine type); otherwise why
// they are not.
std::string ExecutableMismatch(std::span<const std::uint8_t> bytes, const BuildIdentity& build);

}  // namespace collector
