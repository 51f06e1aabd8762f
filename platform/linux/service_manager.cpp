// The service wrapper on Linux: the service manager is systemd, reached
// through its unit files and the systemctl command.

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/service_base.h"

extern char** environ;

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultUnitDir = "/etc/systemd/system";

struct CommandResult {
  int status = -1;  // exit status, or -1 when the command did not run or ended by a signal
  std::string out;
  std::string err;
};

std::string trimmed(std::string s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!s.empty() && isSpace(s.back())) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && isSpace(s[start])) start++;
  return s.substr(start);
}

// Runs a program (looked up in the PATH) with its output captured. Standard
// input is /dev/null so that a command never waits for a terminal.
talvex::Error runCommand(const std::vector<std::string>& argv, CommandResult& result) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return talvex::Error(std::strerror(errno));
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    close(outPipe[0]);
    close(outPipe[1]);
    return talvex::Error(std::strerror(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return talvex::Error(fmt::format("{}: {}", argv[0], std::strerror(rc)));
  }

  // Both pipes are read together: a command that fills one while we wait on
  // the other would never end.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return talvex::Error(std::strerror(errno));
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return {};
}

std::string runningExecutable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// One word of ExecStart: systemd expands "%" specifiers and "$" variables and
// splits at blanks unless the word is quoted.
std::string execStartWord(const std::string& word) {
  std::string out;
  bool quote = word.empty();
  for (char c : word) {
    if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
      quote = true;
    } else {
      if (c == ' ' || c == '\t' || c == '\'' || c == ';') quote = true;
      out += c;
    }
  }
  return quote ? "\"" + out + "\"" : out;
}

// SIGINT and SIGTERM end a foreground run (systemd stops a service with
// SIGTERM), and so does SIGHUP, which a closing terminal or an ended ssh
// session sends: the run then stops cleanly instead of being killed. The
// unit file asks for no SIGHUP. The handler only writes a byte into a pipe
// that Run waits on.
std::atomic<int> gStopFd{-1};

// The pipe lives as long as the process. A handler running on another thread
// may have read the descriptor just before Run stops listening; were the pipe
// closed then, its byte could land in whatever file reused the number.
struct StopPipe {
  int readEnd = -1;
  int writeEnd = -1;
  int error = 0;  // errno of a failed creation
};

const StopPipe& stopPipe() {
  static const StopPipe pipe = [] {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return StopPipe{-1, -1, errno};
    return StopPipe{fds[0], fds[1], 0};
  }();
  return pipe;
}

void drain(int fd) {
  char buf[64];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

extern "C" void onStopSignal(int) {
  int saved = errno;
  int fd = gStopFd.load();
  if (fd >= 0) {
    char c = 1;
    [[maybe_unused]] ssize_t n = write(fd, &c, 1);
  }
  errno = saved;
}

class SystemdService final : public ServiceBase {
 public:
  using ServiceBase::ServiceBase;

  talvex::Error Run() override {
    const StopPipe& stop = stopPipe();
    if (stop.readEnd < 0) return talvex::Error(std::strerror(stop.error));
    // A signal that reached an earlier run after it had stopped is no stop
    // request for this one.
    drain(stop.readEnd);
    gStopFd.store(stop.writeEnd);
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction oldInt {
    }, oldTerm{}, oldHup{};
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);
    sigaction(SIGHUP, &sa, &oldHup);

    talvex::Error err = program_.Start();
    if (!err) {
      pollfd p{stop.readEnd, POLLIN, 0};
      while (poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      // Reading the byte orders the handler's write before everything that
      // follows, as thread checkers see it too.
      drain(stop.readEnd);
      err = program_.Stop();
    }

    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGHUP, &oldHup, nullptr);
    gStopFd.store(-1);
    return err;
  }

  void ReportEnd(int) override {}

 protected:
  talvex::Error installService() override {
    const fs::path unit = unitPath();
    std::error_code ec;
    if (fs::exists(unit, ec)) return talvex::Error(fmt::format("service {} already exists", config_.Name));
    std::string exe = setup_.executable.empty() ? runningExecutable() : setup_.executable;
    if (exe.empty()) return talvex::Error("cannot find the running executable");

    if (auto err = writeUnit(unit, exe)) return err;
    if (auto err = systemctl({"daemon-reload"})) {
      fs::remove(unit, ec);
      return err;
    }
    if (auto err = systemctl({"enable", unitName()})) {
      fs::remove(unit, ec);
      systemctl({"daemon-reload"});
      return err;
    }
    return {};
  }

  talvex::Error uninstallService() override {
    const fs::path unit = unitPath();
    std::error_code ec;
    if (!fs::exists(unit, ec)) return talvex::Error(fmt::format("service {} is not installed", config_.Name));
    if (auto err = systemctl({"disable", unitName()})) return err;
    if (!fs::remove(unit, ec) && ec)
      return talvex::Error(fmt::format("remove {}: {}", unit.string(), ec.message()));
    return systemctl({"daemon-reload"});
  }

  talvex::Error startService() override { return systemctl({"start", unitName()}); }

  talvex::Error stopService() override {
    if (auto err = systemctl({"stop", unitName()})) return err;
    // systemctl stop normally returns once the unit is down; the poll covers
    // a unit that is still deactivating when it returns.
    const auto deadline = std::chrono::steady_clock::now() + setup_.stopTimeout;
    for (;;) {
      CommandResult r;
      if (auto err = runCommand(systemctlArgs({"is-active", unitName()}), r)) return err;
      const std::string state = trimmed(r.out);
      if (state != "active" && state != "activating" && state != "deactivating" && state != "reloading") {
        return {};
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return talvex::Error(
            fmt::format("timeout waiting for service {} to stop (state {})", config_.Name, state));
      }
      std::this_thread::sleep_for(setup_.pollInterval);
    }
  }

 private:
  std::string unitName() const { return config_.Name + ".service"; }

  fs::path unitPath() const {
    return fs::path(setup_.unitDir.empty() ? kDefaultUnitDir : setup_.unitDir) / unitName();
  }

  std::vector<std::string> systemctlArgs(std::initializer_list<std::string> args) const {
    std::vector<std::string> argv{setup_.systemctl.empty() ? "systemctl" : setup_.systemctl};
    argv.insert(argv.end(), args);
    return argv;
  }

  talvex::Error systemctl(std::initializer_list<std::string> args) const {
    auto argv = systemctlArgs(args);
    CommandResult r;
    if (auto err = runCommand(argv, r)) return err;
    if (r.status == 0) return {};
    std::string cmd = "systemctl";
    for (auto it = argv.begin() + 1; it != argv.end(); ++it) cmd += " " + *it;
    std::string detail = trimmed(r.err.empty() ? r.out : r.err);
    std::string status = r.status < 0 ? "ended abnormally" : fmt::format("exit status {}", r.status);
    return talvex::Error(detail.empty() ? fmt::format("{}: {}", cmd, status)
                                        : fmt::format("{}: {}: {}", cmd, status, detail));
  }

  talvex::Error writeUnit(const fs::path& unit, const std::string& exe) const {
    // The service runs in its program's folder, where it keeps its log and
    // looks for settings.json (the systemd default would be "/").
    const std::string workDir = fs::path(exe).parent_path().string();
    std::string text = "[Unit]\n";
    text += "Description=" + config_.Description + "\n";
    text += "After=network-online.target\n";
    text += "Wants=network-online.target\n\n";
    text += "[Service]\n";
    text += "Type=simple\n";
    std::string command = execStartWord(exe);
    for (const auto& arg : config_.Arguments) command += " " + execStartWord(arg);
    text += "ExecStart=" + command + "\n";
    if (!workDir.empty()) text += "WorkingDirectory=" + execStartWord(workDir) + "\n";
    text += "\n[Install]\n";
    text += "WantedBy=multi-user.target\n";

    std::error_code ec;
    fs::create_directories(unit.parent_path(), ec);
    const fs::path tmp = unit.string() + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return talvex::Error(fmt::format("create {}: {}", tmp.string(), std::strerror(errno)));
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = (std::fclose(f) == 0) && ok;
    if (ok) ok = ::chmod(tmp.c_str(), 0644) == 0;
    if (!ok) {
      int e = errno;
      fs::remove(tmp, ec);
      return talvex::Error(fmt::format("write {}: {}", tmp.string(), std::strerror(e)));
    }
    fs::rename(tmp, unit, ec);
    if (ec) {
      std::string reason = ec.message();
      fs::remove(tmp, ec);
      return talvex::Error(fmt::format("write {}: {}", unit.string(), reason));
    }
    return {};
  }
};

}  // namespace

NewServiceResult NewService(ServiceInterface& program, ServiceConfig config, ServiceManagerSetup setup) {
  if (config.Name.empty()) return {nullptr, talvex::Error("no service name given")};
  return {std::make_unique<SystemdService>(program, std::move(config), std::move(setup)), {}};
}

}  // namespace platform
