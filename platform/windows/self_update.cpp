/*
 * Gives an updater its Windows primitives: the running program's path, its full argument list,
 * file operations and the launch of a successor process. Callers pass and receive UTF-8, which is
 * converted to or from UTF-16 around the wide system calls. SystemFileOps only bundles the
 * operations and leaves their order to its caller. Failures carry the step's name and the system's
 * text for the error code.
 */
#include "platform/self_update.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <memory>

#include "platform/windows/system_message.h"

namespace platform {

namespace {

// The first call measures, the second fills. The conversion rejects a zero length, so an empty
// string returns early.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w, std::size_t len) {
  if (len == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), s.data(), n, nullptr, nullptr);
  return s;
}

talvex::Error failure(const std::string& what, DWORD code) {
  return talvex::Error(what + ": " + SystemMessageText(code));
}

talvex::Error writeFile(const std::string& path, std::span<const std::uint8_t> bytes, const std::string&) {
  HANDLE f = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (f == INVALID_HANDLE_VALUE) return failure("open " + path, GetLastError());
  std::size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile counts in a DWORD, so large input goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes writes of 1, 1 and 0.5 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    // A write that succeeds with zero bytes also counts as failure, since the loop would otherwise
    // never advance.
    if (!WriteFile(f, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      const DWORD code = GetLastError();
      CloseHandle(f);
      return failure("write " + path, code);
    }
    done += written;
  }
  // On disk before the renames make it the program.
  if (!FlushFileBuffers(f)) {
    // The code is read first because CloseHandle may overwrite it.
    const DWORD code = GetLastError();
    CloseHandle(f);
    return failure("sync " + path, code);
  }
  CloseHandle(f);
  return {};
}

// Makes a standard handle inheritable so that the child writes where this
// process writes; a console handle that refuses is shared anyway.
HANDLE inheritable(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return h;
}

}  // namespace

std::string ExecutablePath(talvex::Error& err) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      err = failure("GetModuleFileNameW", GetLastError());
      return {};
    }
    // A result equal to the buffer size means the path was cut off, so only a smaller one is
    // accepted. The buffer doubles from 260 through 520 and 1040 up to 33280, where the check
    // below gives up.
    if (n < buf.size()) return narrow(buf.data(), n);
    if (buf.size() >= 32768) {
      err = talvex::Error("GetModuleFileNameW: path too long");
      return {};
    }
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> ProcessArguments(int argc, char** argv) {
  // The C runtime's argv is in the ANSI code page; the wide command line
  // keeps every character.
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(narrow(wide[i], wcslen(wide[i])));
  LocalFree(wide);
  return args;
}

ReplaceFileOps SystemFileOps() {
  ReplaceFileOps ops;
  ops.write = writeFile;
  ops.remove = [](const std::string& path) {
    return DeleteFileW(widen(path).c_str()) ? talvex::Error() : failure("remove " + path, GetLastError());
  };
  ops.rename = [](const std::string& from, const std::string& to) {
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy.
    return MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)
               ? talvex::Error()
               : failure("rename " + from + " " + to, GetLastError());
  };
  ops.hide = [](const std::string& path) { SetFileAttributesW(widen(path).c_str(), FILE_ATTRIBUTE_HIDDEN); };
  return ops;
}

// A non-empty args must include the program's own name as its first element, because it becomes
// the whole command line. The call returns once the child exists and does not wait for it.
talvex::Error StartProcess(const std::string& program, const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args.empty() ? std::vector<std::string>{program} : args) {
    if (!line.empty()) line += ' ';
    line += QuoteWindowsArgument(a);
  }
  std::wstring cmd = widen(line);
  STARTUPINFOW si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inheritable(STD_INPUT_HANDLE);
  si.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
  si.hStdError = inheritable(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi;
  ZeroMemory(&pi, sizeof pi);
  // No environment block and no folder given: the child gets this process's.
  if (!CreateProcessW(widen(program).c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    return failure("start " + program, GetLastError());
  }
  // Closing these handles does not end the child.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace platform
