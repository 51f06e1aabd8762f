/*
 * Supplies the system side of replacing a program's file and starting a process from it.
 * SystemFileOps hands out the file steps as callbacks and leaves their order to its caller.
 * ExecutablePath finds the running program's file, and StartProcess launches a program without
 * waiting for it to end. Errors come back as values that carry the system's message.
 */
#include "platform/self_update.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

extern char** environ;

namespace platform {

namespace {

talvex::Error failure(const std::string& what, int code) {
  return talvex::Error(what + ": " + std::generic_category().message(code));
}

talvex::Error writeFile(const std::string& path, std::span<const std::uint8_t> bytes, const std::string& modelPath) {
  struct stat model {};
  // The new file takes over the model's permission bits, set-user-ID and the like included; 0755
  // applies when the model cannot be examined.
  const mode_t mode = ::stat(modelPath.c_str(), &model) == 0 ? (model.st_mode & 07777) : 0755;
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failure("open " + path, errno);
  auto fail = [&](const std::string& what) {
    // Saved first, since close may overwrite errno.
    const int code = errno;
    ::close(fd);
    return failure(what + " " + path, code);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  // Explicitly, since the umask may have taken bits away at creation.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  // On disk before the renames make it the program.
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) return failure("close " + path, errno);
  return {};
}

}  // namespace

std::string ExecutablePath(talvex::Error& err) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long path short without an error, so a result that fills all 4096 bytes is
  // refused as possibly incomplete; 4095 is the longest accepted.
  if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) {
    err = failure("readlink /proc/self/exe", n < 0 ? errno : ENAMETOOLONG);
    return {};
  }
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::vector<std::string> ProcessArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

ReplaceFileOps SystemFileOps() {
  ReplaceFileOps ops;
  ops.write = writeFile;
  ops.remove = [](const std::string& path) {
    return ::unlink(path.c_str()) == 0 ? talvex::Error() : failure("remove " + path, errno);
  };
  ops.rename = [](const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? talvex::Error() : failure("rename " + from + " " + to, errno);
  };
  // A name that starts with a dot is hidden already.
  ops.hide = [](const std::string&) {};
  return ops;
}

talvex::Error StartProcess(const std::string& program, const std::vector<std::string>& args) {
  // argv needs writable strings, and its pointers lead into these copies, which must stay
  // unchanged until the spawn. An empty list becomes the program's own path, so argv[0] is
  // present.
  std::vector<std::string> copies = args.empty() ? std::vector<std::string>{program} : args;
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new build starts with no signal blocked, whatever this thread had
  // blocked for its own handling.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return failure("start " + program, rc);
  return {};
}

}  // namespace platform
