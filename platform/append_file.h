#pragma once

// A file opened for appending, for logs and reports: created when missing
// (permission bits 0666 before the umask unless the caller asks for others),
// existing content kept, every Write goes to the end of the file with one
// system call and no buffering in between, and the handle is not inherited
// by child processes. Writes from several threads are serialised: Wine,
// unlike Linux's O_APPEND, loses appends that race.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class AppendFile {
 public:
  // On failure returns null and sets error to a text such as
  // "open /x/app.log: No such file or directory". mode gives the permission
  // bits of a file that is created, where the system has them.
  static std::unique_ptr<AppendFile> Open(const std::string& path, std::string& error, int mode = 0666);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Returns an empty text on success, else the reason ("write PATH: ...").
  std::string Write(std::string_view data);

  // True when path() no longer names the open file: the file or its folder
  // was removed, moved or replaced while it stayed open, so that what is
  // written lands where nobody reads it. A path that cannot be examined for
  // another reason (no permission) counts as still naming the file.
  bool Orphaned() const;

  const std::string& path() const { return path_; }

 private:
  AppendFile(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  std::intptr_t handle_;
  std::mutex mu_;
};

}  // namespace platform
