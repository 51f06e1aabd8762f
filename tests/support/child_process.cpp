/*
 * Runs a program through fork and execv and follows it with waitpid. The constructor prepares
 * paths and arguments, then forks; the child redirects its standard streams and becomes the
 * program. wait() is the one place that learns of the end and sets done_, on which running(),
 * signal() and the destructor depend.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/support/files.h"

namespace testsupport {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           std::filesystem::path dir)
    : dir_(std::move(dir)) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  // The pointers refer to the strings in argv, which must not change from here on; execv also
  // needs the closing null.
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  // Everything the child needs is made before fork: after it, only calls
  // that are safe in a child of a threaded process.
  const std::string out = (dir_ / "stdout.txt").string();
  const std::string err = (dir_ / "stderr.txt").string();
  const std::string workDir = dir_.string();
  pid_ = fork();
  if (pid_ == 0) {
    if (chdir(workDir.c_str()) != 0) _exit(126);
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0) _exit(126);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    execv(cargs[0], cargs.data());
    // Reached only when execv fails. The parent sees this as exit status 127, while 126 means that
    // the setup before it failed.
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (running()) {
    // The wait after the kill reaps the child, so that no zombie is left.
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
}

bool ChildProcess::wait(std::chrono::milliseconds limit) {
  if (done_) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    // Polls before looking at the deadline, so a limit of zero still checks once.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Once reaped, the process number may be reused, so done_ stops later waits and signals from
      // touching it.
      done_ = true;
      exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      signal_ = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
      return true;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::signal(int sig) {
  if (running()) kill(pid_, sig);
}

std::string ChildProcess::out() const {
  return ReadFile(dir_ / "stdout.txt");
}
std::string ChildProcess::err() const {
  return ReadFile(dir_ / "stderr.txt");
}

}  // namespace testsupport
