#include "tests/support/temp_folder.h"

#include <random>
#include <system_error>
#include <utility>

namespace testsupport {

TempFolder::TempFolder(std::string_view stem) {
  // Random rather than the process id: Wine's and the host's processes share
  // the temporary folder, and runs of the same test may overlap.
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() /
          (std::string(stem) + "-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  remove();
}

TempFolder::TempFolder(TempFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), keep_(other.keep_) {}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    keep_ = other.keep_;
  }
  return *this;
}

void TempFolder::remove() {
  if (path_.empty() || keep_) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace testsupport
