#pragma once

// A program started as a child process in a given working directory, its
// standard output and error captured in files there, waited for with a time
// limit. Linux only, like the tests that start programs.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  // Starts program with args in dir; output goes to dir/stdout.txt and
  // dir/stderr.txt, standard input is /dev/null. The environment is the
  // test process's own.
  ChildProcess(const std::string& program, const std::vector<std::string>& args, std::filesystem::path dir);
  // A child still running is killed.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  bool running() const { return pid_ > 0 && !done_; }

  // Waits up to limit; true when the process has ended.
  bool wait(std::chrono::milliseconds limit);
  void signal(int sig);

  // Exit status, or -1 when it ended by a signal (see killedBy).
  int exitStatus() const { return exitStatus_; }
  int killedBy() const { return signal_; }
  std::string out() const;
  std::string err() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool done_ = false;
  int exitStatus_ = -1;
  int signal_ = 0;
};

}  // namespace testsupport
