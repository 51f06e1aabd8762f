#pragma once

// The system and processor this program was built for, read once from the
// compiler's own definitions: every other part names or checks the build
// through these, so no part has to repeat the preprocessor tests.

namespace talvex {

enum class BuildArch { X64, X86, Arm64, Arm, Riscv64, Ppc64le, S390x, Unknown };

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr BuildArch kBuildArch = BuildArch::X64;
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr BuildArch kBuildArch = BuildArch::X86;
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr BuildArch kBuildArch = BuildArch::Arm64;
#elif defined(__arm__)
inline constexpr BuildArch kBuildArch = BuildArch::Arm;
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr BuildArch kBuildArch = BuildArch::Riscv64;
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
inline constexpr BuildArch kBuildArch = BuildArch::Ppc64le;
#elif defined(__s390x__)
inline constexpr BuildArch kBuildArch = BuildArch::S390x;
#else
inline constexpr BuildArch kBuildArch = BuildArch::Unknown;
#endif

#ifdef _WIN32
inline constexpr bool kBuildForWindows = true;
#else
inline constexpr bool kBuildForWindows = false;
#endif

// "linux" or "windows": the system word of the upload's source tag and of
// the self-update check.
constexpr const char* OsWord() {
  return kBuildForWindows ? "windows" : "linux";
}

// The processor word of the upload's source tag: "amd64", "386", "arm64",
// "arm", "riscv64", "ppc64le", "s390x" or "unknown".
constexpr const char* ArchWord() {
  switch (kBuildArch) {
    case BuildArch::X64:
      return "amd64";
    case BuildArch::X86:
      return "386";
    case BuildArch::Arm64:
      return "arm64";
    case BuildArch::Arm:
      return "arm";
    case BuildArch::Riscv64:
      return "riscv64";
    case BuildArch::Ppc64le:
      return "ppc64le";
    case BuildArch::S390x:
      return "s390x";
    case BuildArch::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace talvex
