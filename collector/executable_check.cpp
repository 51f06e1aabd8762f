/*
 * Compares the header of an executable with the format, processor and word size this build was
 * compiled for. ThisBuild fills a BuildIdentity from compile-time constants, and
 * ExecutableMismatch picks the ELF or PE reader by its format. Each reader stops at the first
 * difference and returns it as text, so an empty string is the sign of a match.
 */
#include "collector/executable_check.h"

#include <fmt/format.h>

#include "base/build_identity.h"
#include "base/byte_order.h"

namespace collector {

namespace {

constexpr std::uint16_t kElfI386 = 3;
constexpr std::uint16_t kElfX86_64 = 62;
constexpr std::uint16_t kElfAarch64 = 183;
constexpr std::uint16_t kPeI386 = 0x14c;
constexpr std::uint16_t kPeAmd64 = 0x8664;

std::string elfMismatch(std::span<const std::uint8_t> b, const BuildIdentity& build) {
  // e_ident, e_type, e_machine: the first 20 bytes.
  if (b.size() < 20 || b[0] != 0x7f || b[1] != 'E' || b[2] != 'L' || b[3] != 'F') return "not an ELF file";
  const bool is64 = b[4] == 2;
  // Class 1 is 32-bit and 2 is 64-bit. Other values are refused on their own, because is64 is
  // false for them too and a 32-bit build would otherwise take class 0.
  if ((b[4] != 1 && b[4] != 2) || is64 != build.is64)
    return fmt::format("ELF class {} is not this build's", b[4]);
  // Must come before the LoadLE16 calls: a big-endian type 2, stored as 00 02, would read as 512.
  if (b[5] != 1) return "not a little-endian ELF file";
  const std::uint16_t type = talvex::LoadLE16(b.data() + 16);
  // ET_EXEC, or ET_DYN for a position-independent program.
  if (type != 2 && type != 3) return fmt::format("ELF file of type {} is not a program", type);
  const std::uint16_t machine = talvex::LoadLE16(b.data() + 18);
  if (machine != build.machine)
    return fmt::format("ELF machine {} is not this build's ({})", machine, build.machine);
  return {};
}

std::string peMismatch(std::span<const std::uint8_t> b, const BuildIdentity& build) {
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') return "not a PE file";
  // The offset comes from the file, so it is compared with the size before the subtraction, which
  // is unsigned and would wrap. With at = 128 the file needs at least 154 bytes, enough for the
  // magic at +24.
  const std::uint32_t at = talvex::LoadLE32(b.data() + 0x3c);
  // Signature, then the file header (machine at +4, characteristics at +22)
  // and the optional header's magic at +24.
  if (at > b.size() || b.size() - at < 26 || b[at] != 'P' || b[at + 1] != 'E' || b[at + 2] != 0 ||
      b[at + 3] != 0)
    return "not a PE file";
  const std::uint16_t machine = talvex::LoadLE16(b.data() + at + 4);
  if (machine != build.machine)
    return fmt::format("PE machine type 0x{:x} is not this build's (0x{:x})", machine, build.machine);
  const std::uint16_t characteristics = talvex::LoadLE16(b.data() + at + 22);
  // The executable-image bit must be set and the DLL bit clear; a DLL carries both.
  if ((characteristics & 0x0002) == 0 || (characteristics & 0x2000) != 0) return "PE file is not a program";
  const std::uint16_t magic = talvex::LoadLE16(b.data() + at + 24);
  if (magic != (build.is64 ? 0x20b : 0x10b))
    return fmt::format("PE optional header 0x{:x} is not this build's", magic);
  return {};
}

}  // namespace

BuildIdentity ThisBuild() {
  using talvex::BuildArch;
  BuildIdentity b;
  b.os = talvex::OsWord();
  b.format = talvex::kBuildForWindows ? ExecutableFormat::Pe : ExecutableFormat::Elf;
  // The update server's words for the processor, and the builds it offers
  // programs for; any other build accepts nothing.
  switch (talvex::kBuildArch) {
    case BuildArch::X64:
      b.arch = "x64";
      b.machine = talvex::kBuildForWindows ? kPeAmd64 : kElfX86_64;
      b.is64 = true;
      break;
    case BuildArch::X86:
      b.arch = "386";
      b.machine = talvex::kBuildForWindows ? kPeI386 : kElfI386;
      break;
    case BuildArch::Arm64:
      // An Arm64 build for Windows takes the default branch, so its machine stays 0 and is64
      // false.
      if (!talvex::kBuildForWindows) {
        b.arch = "arm64";
        b.machine = kElfAarch64;
        b.is64 = true;
        break;
      }
      [[fallthrough]];
    default:
      b.arch = "unknown";
      break;
  }
  return b;
}

std::string PlatformWord(const BuildIdentity& build) {
  return std::string(build.os) + "_" + std::string(build.arch);
}

std::string ExecutableMismatch(std::span<const std::uint8_t> bytes, const BuildIdentity& build) {
  return build.format == ExecutableFormat::Elf ? elfMismatch(bytes, build) : peMismatch(bytes, build);
}

}  // namespace collector
