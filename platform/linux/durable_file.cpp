/*
 * Replaces a file as a whole, so that its name leads to either the old content or the new. The
 * bytes go to a sibling with ".tmp" added, are flushed and closed, and take the target's place by
 * rename; the folder is flushed last. An error up to the rename removes the sibling and leaves the
 * target as it was. An error after it is reported although the new content is already in place.
 */
#include "platform/durable_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

namespace platform {

namespace {

std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::generic_category().message(errno);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership: the destructor then sees -1 and does not close the number a second time.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

talvex::Error writeAll(int fd, std::span<const std::uint8_t> data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return talvex::Error(errnoText("write", path));
    }
    if (n == 0) return talvex::Error("write " + path + ": short write");
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

talvex::Error WriteFileDurably(const std::string& path, std::span<const std::uint8_t> data) {
  const std::string tmp = path + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return talvex::Error(errnoText("open", tmp));
  talvex::Error err = writeAll(fd.get(), data, tmp);
  if (!err && ::fsync(fd.get()) != 0) err = talvex::Error(errnoText("fsync", tmp));
  if (!err && ::close(fd.release()) != 0) err = talvex::Error(errnoText("close", tmp));
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = talvex::Error(errnoText("rename", tmp));
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename lives in the folder's own data until that is flushed too.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return talvex::Error(errnoText("open", dir));
  // EINVAL is how a file system says it cannot sync a folder, so it does not count as a failure.
  if (::fsync(d.get()) != 0 && errno != EINVAL) return talvex::Error(errnoText("fsync", dir));
  return {};
}

}  // namespace platform
