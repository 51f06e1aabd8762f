#pragma once

// A fresh folder under the system's temporary folder for one test, removed
// with everything in it when the test is done with it.

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

class TempFolder {
 public:
  // The stem names the folder ("<stem>-<random>-<random>") so that one left
  // behind shows which test made it.
  explicit TempFolder(std::string_view stem = "talvex-test");
  ~TempFolder();
  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder in the form the programs under test take it.
  std::string str() const { return path_.generic_string(); }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

  // Leaves the folder in place, so that a failed run's files can be read.
  void keep() { keep_ = true; }

 private:
  void remove();

  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace testsupport
