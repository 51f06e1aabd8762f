/*
 * Appends to one file through a descriptor that stays open for the object's lifetime. Open creates
 * the file when it is missing and hands the descriptor to the object, whose destructor closes it.
 * Write holds the mutex for its whole loop, so two callers sharing an object cannot mix their
 * buffers. Orphaned compares the open file with what the path names now.
 */
#include "platform/append_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

namespace platform {

std::unique_ptr<AppendFile> AppendFile::Open(const std::string& path, std::string& error, int mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = "open " + path + ": " + std::generic_category().message(errno);
    return nullptr;
  }
  return std::unique_ptr<AppendFile>(new AppendFile(path, fd));
}

AppendFile::~AppendFile() {
  ::close(static_cast<int>(handle_));
}

std::string AppendFile::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  // A regular file takes the whole buffer in one call; the loop only covers
  // signals and the short writes of a full disk.
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return "write " + path_ + ": " + std::generic_category().message(errno);
    }
    if (n == 0) return "write " + path_ + ": short write";
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool AppendFile::Orphaned() const {
  struct stat open {};
  if (::fstat(static_cast<int>(handle_), &open) != 0) return false;
  if (open.st_nlink == 0) return true;
  struct stat named {};
  // A name that is gone means orphaned; another failure, such as a denied folder, proves nothing
  // and gives false.
  if (::stat(path_.c_str(), &named) != 0) return errno == ENOENT || errno == ENOTDIR;
  return open.st_dev != named.st_dev || open.st_ino != named.st_ino;
}

}  // namespace platform
