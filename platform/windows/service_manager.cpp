// The service wrapper on Windows: the service control manager, and the event
// log source that installation registers.

#include <fmt/format.h>
#include <windows.h>
// needs windows.h first
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/service_base.h"

namespace platform {
namespace {

// Setup and removal both append a backslash and the source name to this path, so they must keep
// building it the same way.
constexpr const wchar_t* kEventLogKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// The system's text for an error code, without its line end.
std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text;
  if (n != 0 && buf != nullptr) text.assign(buf, n);
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  if (text.empty()) return fmt::format("Winapi error #{}", static_cast<unsigned long>(code));
  return narrow(text);
}

talvex::Error winError(DWORD code) {
  return talvex::Error(systemMessage(code));
}
talvex::Error lastError() {
  return winError(GetLastError());
}

// Owns one service manager or service handle and closes it on every return path. Copying is
// disabled because two owners would close the same handle twice.
struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ~ScHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  explicit operator bool() const { return h != nullptr; }
};

// Returns an empty string on failure, which installService turns into an error through lastError.
std::wstring runningExecutable() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A completely filled buffer means a truncated path, so the loop doubles it and asks again.
    if (n < buf.size()) return std::wstring(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

// Registers an event source that uses EventCreate.exe's message table, for
// error, warning and information events. An existing source is reported with
// a text containing "exists", which installation accepts.
talvex::Error setupEventLogSource(const std::wstring& source) {
  const std::wstring keyPath = std::wstring(kEventLogKey) + L"\\" + source;
  HKEY key = nullptr;
  DWORD disposition = 0;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                               &key, &disposition);
  if (rc != ERROR_SUCCESS) return winError(static_cast<DWORD>(rc));
  // An existing key is left as it was found, with none of the values below written. The word
  // "exists" in this text is what installService searches for, so the two must change together.
  if (disposition == REG_OPENED_EXISTING_KEY) {
    RegCloseKey(key);
    return talvex::Error(narrow(std::wstring(kEventLogKey) + L"\\" + source) +
                         " registry key already exists");
  }
  const std::wstring messageFile = L"%SystemRoot%\\System32\\EventCreate.exe";
  const DWORD customSource = 1;
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  rc = RegSetValueExW(key, L"CustomSource", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&customSource),
                      sizeof customSource);
  if (rc == ERROR_SUCCESS) {
    // The size is in bytes and includes the terminating null: 37 characters plus one, at two bytes
    // each, give 76. REG_EXPAND_SZ keeps %SystemRoot% unexpanded until the value is read.
    rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                        reinterpret_cast<const BYTE*>(messageFile.c_str()),
                        static_cast<DWORD>((messageFile.size() + 1) * sizeof(wchar_t)));
  }
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                        sizeof types);
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    // A half-written key must not stay behind, or the next installation would find it, take it for
    // an existing source and accept it.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, keyPath.c_str());
    return winError(static_cast<DWORD>(rc));
  }
  return {};
}

talvex::Error removeEventLogSource(const std::wstring& source) {
  const std::wstring keyPath = std::wstring(kEventLogKey) + L"\\" + source;
  LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, keyPath.c_str());
  if (rc != ERROR_SUCCESS) return winError(static_cast<DWORD>(rc));
  return {};
}

// Whether the control manager's process (services.exe, the parent of every
// service process) started this one. True when this process cannot be found,
// so the dispatcher decides. Trying the dispatcher from a console fails at once on
// Windows, but waits for seconds under Wine before it gives up.
bool startedByControlManager() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return true;
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  bool haveParent = false;
  std::wstring parentImage;
  // The snapshot may list the parent before or after this process, so one pass finds the parent's
  // id and a second finds the image name for that id.
  for (int pass = 0; pass < 2; pass++) {
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
      if (pass == 0 && entry.th32ProcessID == self) {
        parent = entry.th32ParentProcessID;
        haveParent = true;
        break;
      }
      if (pass == 1 && entry.th32ProcessID == parent) {
        parentImage = entry.szExeFile;
        break;
      }
    }
    if (!haveParent) break;
  }
  CloseHandle(snapshot);
  if (!haveParent) return true;
  // A parent that has ended is not the control manager, which outlives
  // every service it started.
  if (parentImage.empty()) return false;
  // Only the file name is compared, so a full path ending in \services.exe would match as well.
  // The comparison ignores case.
  const std::size_t slash = parentImage.find_last_of(L"\\/");
  if (slash != std::wstring::npos) parentImage.erase(0, slash + 1);
  return CompareStringOrdinal(parentImage.c_str(), -1, L"services.exe", -1, TRUE) == CSTR_EQUAL;
}

class ScmService;

// The control manager's callbacks carry no pointer of ours into ServiceMain,
// and a process runs one service: this is the one being run.
ScmService* gRunning = nullptr;
HANDLE gConsoleStop = nullptr;

// Windows calls this on a thread of its own, so it only sets the event and leaves the stopping to
// runForeground. Returning TRUE keeps the default handler from ending the process before the
// program's Stop has run.
BOOL WINAPI consoleHandler(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    if (gConsoleStop != nullptr) SetEvent(gConsoleStop);
    return TRUE;
  }
  // Closing the console, logoff and shutdown end the process the usual way.
  return FALSE;
}

// Runs the program either under the control manager or in the foreground, and also installs,
// removes, starts and stops the service. Under the control manager three threads can report
// status: the one in runUnderScm, its progress helper and the one running controlHandler. They
// share status_ under statusMu_, while stopEvent_ carries the stop request from the handler to
// runUnderScm.
class ScmService final : public ServiceBase {
 public:
  using ServiceBase::ServiceBase;

  talvex::Error Run() override {
    if (!startedByControlManager()) return runForeground();
    // Must be set before the dispatcher starts, since serviceMain finds the object only through
    // this pointer.
    gRunning = this;
    std::wstring name = widen(config_.Name);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), &ScmService::serviceMain}, {nullptr, nullptr}};
    // The call blocks until the service has stopped, so name and table stay alive for as long as
    // they are needed. runUnderScm stores its outcome in runErr_ before it reports
    // SERVICE_STOPPED, which makes the value final here.
    if (StartServiceCtrlDispatcherW(table)) return runErr_;
    DWORD code = GetLastError();
    // Not started by the control manager: a user runs the program.
    if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return runForeground();
    return winError(code);
  }

  void ReportEnd(int status) override {
    // The status handle exists only after registration with the control manager, so in a
    // foreground run this does nothing.
    if (statusHandle_ != nullptr) report(SERVICE_STOPPED, 0, static_cast<DWORD>(status));
  }

 protected:
  talvex::Error installService() override {
    std::wstring exe = setup_.executable.empty() ? runningExecutable() : widen(setup_.executable);
    if (exe.empty()) return lastError();
    ScHandle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!m) return lastError();
    const std::wstring name = widen(config_.Name);
    {
      // The inner scope closes this handle before the service is created. If the open fails for a
      // reason other than a missing service, the code goes on and CreateServiceW reports the
      // problem.
      ScHandle existing(OpenServiceW(m.h, name.c_str(), SERVICE_QUERY_STATUS));
      if (existing) return talvex::Error(fmt::format("service {} already exists", config_.Name));
    }
    const std::wstring display = widen(config_.DisplayName);
    // A Windows path holds no quote: the program's path needs no escapes.
    std::wstring command = L"\"" + exe + L"\"";
    for (const auto& arg : config_.Arguments) command += L" " + widen(QuoteWindowsArgument(arg));
    // The service starts automatically at boot in a process of its own. With no account name
    // given, it runs as LocalSystem.
    ScHandle s(CreateServiceW(m.h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!s) return lastError();
    if (!config_.Description.empty()) {
      std::wstring description = widen(config_.Description);
      SERVICE_DESCRIPTIONW d{description.data()};
      if (!ChangeServiceConfig2W(s.h, SERVICE_CONFIG_DESCRIPTION, &d)) {
        // The error is captured before the rollback, because DeleteService can replace the last
        // error code.
        talvex::Error err = lastError();
        DeleteService(s.h);
        return err;
      }
    }
    if (auto err = setupEventLogSource(name)) {
      // A source left from an earlier installation is no obstacle. With other errors the new
      // service is deleted again, so a failed installation leaves no service behind.
      if (err.message().find("exists") == std::string::npos) {
        DeleteService(s.h);
        return talvex::Error(fmt::format("SetupEventLogSource() failed: {}", err.message()));
      }
    }
    return {};
  }

  talvex::Error uninstallService() override {
    ScHandle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!m) return lastError();
    const std::wstring name = widen(config_.Name);
    ScHandle s(OpenServiceW(m.h, name.c_str(), DELETE));
    if (!s) return talvex::Error(fmt::format("service {} is not installed", config_.Name));
    // This marks the service for deletion; the entry goes away once the service has stopped and
    // open handles to it are closed. An error from the event log step below therefore comes after
    // the service itself was already given up.
    if (!DeleteService(s.h)) return lastError();
    if (auto err = removeEventLogSource(name)) {
      return talvex::Error(fmt::format("RemoveEventLogSource() failed: {}", err.message()));
    }
    return {};
  }

  talvex::Error startService() override {
    ScHandle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!m) return lastError();
    ScHandle s(OpenServiceW(m.h, widen(config_.Name).c_str(), SERVICE_START));
    if (!s) return lastError();
    // Success means that the control manager accepted the start, not that the service has reached
    // SERVICE_RUNNING.
    if (!StartServiceW(s.h, 0, nullptr)) return lastError();
    return {};
  }

  talvex::Error stopService() override {
    ScHandle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!m) return lastError();
    // The query right is needed by the polling loop below, the stop right by ControlService.
    ScHandle s(OpenServiceW(m.h, widen(config_.Name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!s) return lastError();
    SERVICE_STATUS status{};
    // Fills status with the state right after the request, so a service that stops at once skips
    // the loop. A service that is not running makes this call fail, and that error is returned.
    if (!ControlService(s.h, SERVICE_CONTROL_STOP, &status)) return lastError();
    const auto deadline = std::chrono::steady_clock::now() + setup_.stopTimeout;
    while (status.dwCurrentState != SERVICE_STOPPED) {
      // The deadline is checked before each sleep, so the wait can run over it by about one poll
      // interval.
      if (std::chrono::steady_clock::now() >= deadline) {
        return talvex::Error("timeout waiting for service to go to state=Stopped");
      }
      std::this_thread::sleep_for(setup_.pollInterval);
      if (!QueryServiceStatus(s.h, &status)) return lastError();
    }
    return {};
  }

 private:
  static void WINAPI serviceMain(DWORD, LPWSTR*) {
    if (gRunning != nullptr) gRunning->runUnderScm();
  }

  // The context is the object that runUnderScm passed at registration. The handler has to return
  // quickly, so it reports the pending stop and sets the event, while the lengthy Stop runs on the
  // service thread. A shutdown first tells the program about it and then follows the same path as
  // a stop.
  static DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
    auto* self = static_cast<ScmService*>(context);
    switch (control) {
      case SERVICE_CONTROL_SHUTDOWN:
        self->program_.SystemShutdown();
        [[fallthrough]];
      case SERVICE_CONTROL_STOP:
        self->report(SERVICE_STOP_PENDING, 0);
        SetEvent(self->stopEvent_);
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        self->reportCurrent();
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  void runUnderScm() {
    // Created before the control handler is registered, because the handler sets it. Manual reset
    // keeps the event signalled, so a request that arrives before the wait begins is not lost.
    stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::wstring name = widen(config_.Name);
    statusHandle_ = RegisterServiceCtrlHandlerExW(name.c_str(), &ScmService::controlHandler, this);
    if (statusHandle_ == nullptr || stopEvent_ == nullptr) {
      runErr_ = lastError();
      return;
    }
    report(SERVICE_START_PENDING, 0);
    runErr_ = program_.Start();
    if (!runErr_) {
      // Stop and shutdown are accepted only from here on, after Start has succeeded. The pending
      // states pass 0 and accept neither.
      report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
      WaitForSingleObject(stopEvent_, INFINITE);
      // The stop delivers what it has, which takes a few seconds: the
      // control manager sees it progress and waits instead of giving up.
      std::atomic<bool> stopped{false};
      std::thread progress([&] {
        // The checkpoint rises 1, 2, 3 about once a second, ten sleeps of 100 ms, well inside the
        // 10000 ms wait hint. Testing the flag between sleeps lets join return within roughly 100
        // ms of the end of Stop.
        for (DWORD checkpoint = 1; !stopped.load(); ++checkpoint) {
          report(SERVICE_STOP_PENDING, 0, 0, checkpoint);
          for (int i = 0; i < 10 && !stopped.load(); ++i) Sleep(100);
        }
      });
      runErr_ = program_.Stop();
      stopped = true;
      // The helper must be finished before the final report, or a late SERVICE_STOP_PENDING could
      // follow SERVICE_STOPPED.
      progress.join();
    }
    // Also reached when Start failed, so the control manager sees exit code 1 for an error in
    // either call.
    report(SERVICE_STOPPED, 0, runErr_ ? 1 : 0);
  }

  talvex::Error runForeground() {
    gConsoleStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (gConsoleStop == nullptr) return lastError();
    // The event exists before the handler can fire, and below the handler is removed before the
    // event is closed.
    SetConsoleCtrlHandler(consoleHandler, TRUE);
    talvex::Error err = program_.Start();
    // A failed Start skips both the wait and Stop, and its error is returned after the cleanup.
    if (!err) {
      WaitForSingleObject(gConsoleStop, INFINITE);
      err = program_.Stop();
    }
    SetConsoleCtrlHandler(consoleHandler, FALSE);
    CloseHandle(gConsoleStop);
    gConsoleStop = nullptr;
    return err;
  }

  // Keeps the whole status in status_ so that reportCurrent can repeat it. The lock makes the
  // update and its delivery one step, so reports from different threads do not mix their fields.
  void report(DWORD state, DWORD accepted, DWORD exitCode = 0, DWORD checkpoint = 0) {
    std::lock_guard<std::mutex> lock(statusMu_);
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = state;
    status_.dwControlsAccepted = accepted;
    // A non-zero code travels as a service-specific one: an exitCode of 3 gives
    // ERROR_SERVICE_SPECIFIC_ERROR here and 3 in the next field, while 0 gives NO_ERROR and 0.
    status_.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status_.dwServiceSpecificExitCode = exitCode;
    status_.dwCheckPoint = checkpoint;
    // The hint is in milliseconds and tells the control manager how long to wait for the next
    // report; settled states need none.
    status_.dwWaitHint = (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ? 10000 : 0;
    SetServiceStatus(statusHandle_, &status_);
  }

  // Answers an interrogation by sending the last status again, with its checkpoint unchanged.
  void reportCurrent() {
    std::lock_guard<std::mutex> lock(statusMu_);
    SetServiceStatus(statusHandle_, &status_);
  }

  SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
  HANDLE stopEvent_ = nullptr;
  std::mutex statusMu_;
  SERVICE_STATUS status_{};
  // Written on the service thread and read by Run after the dispatcher has returned.
  talvex::Error runErr_;
};

}  // namespace

NewServiceResult NewService(ServiceInterface& program, ServiceConfig config, ServiceManagerSetup setup) {
  // An empty name is refused here, with a null manager beside the error, so the methods above can
  // rely on having a name.
  if (config.Name.empty()) return {nullptr, talvex::Error("no service name given")};
  return {std::make_unique<ScmService>(program, std::move(config), std::move(setup)), {}};
}

}  // namespace platform
