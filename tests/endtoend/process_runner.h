#pragma once

// Starts the collector program as a child process in a given working
// directory, with its standard output and error captured in files, and
// waits for it with a time limit. Linux only, like the tests that use it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace endtoend {

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class ChildProcess {
 public:
  // Starts program with args in dir; output goes to dir/stdout.txt and
  // dir/stderr.txt, standard input is /dev/null.
  ChildProcess(const std::string& program, const std::vector<std::string>& args, std::filesystem::path dir)
      : dir_(std::move(dir)) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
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
      _exit(127);
    }
  }

  ~ChildProcess() {
    if (running()) {
      kill(pid_, SIGKILL);
      wait(std::chrono::seconds(5));
    }
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  bool running() const { return pid_ > 0 && !done_; }

  // Waits up to limit; true when the process has ended.
  bool wait(std::chrono::milliseconds limit) {
    if (done_) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        done_ = true;
        exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        signal_ = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
        return true;
      }
      if (r < 0 || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void signal(int sig) {
    if (running()) kill(pid_, sig);
  }

  // Exit status, or -1 when it ended by a signal (see killedBy).
  int exitStatus() const { return exitStatus_; }
  int killedBy() const { return signal_; }
  std::string out() const { return readFile(dir_ / "stdout.txt"); }
  std::string err() const { return readFile(dir_ / "stderr.txt"); }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool done_ = false;
  int exitStatus_ = -1;
  int signal_ = 0;
};

}  // namespace endtoend
