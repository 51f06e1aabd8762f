#include "platform/durable_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace {

std::vector<std::uint8_t> Bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(DurableFileTest, WritesWholeFileAndReplacesTheOldOne) {
  testsupport::TempFolder dir("durable");
  const std::string path = dir.file("state.bin").string();
  ASSERT_FALSE(platform::WriteFileDurably(path, Bytes("first content")));
  EXPECT_EQ(testsupport::ReadFile(path), "first content");
  ASSERT_FALSE(platform::WriteFileDurably(path, Bytes("second")));
  EXPECT_EQ(testsupport::ReadFile(path), "second");
  // Nothing but the file itself is left in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) entries++;
  EXPECT_EQ(entries, 1u);
}

TEST(DurableFileTest, EmptyContentIsAFile) {
  testsupport::TempFolder dir("durable");
  const std::string path = dir.file("empty").string();
  ASSERT_FALSE(platform::WriteFileDurably(path, {}));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(DurableFileTest, MissingFolderFailsAndLeavesNothing) {
  testsupport::TempFolder dir("durable");
  const std::string path = (dir.path() / "absent" / "state.bin").string();
  const talvex::Error err = platform::WriteFileDurably(path, Bytes("x"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("state.bin.tmp"), std::string::npos) << err.message();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(DurableFileTest, FailedRenameKeepsTheOldContentAndNoTemporary) {
  testsupport::TempFolder dir("durable");
  // A folder in the way: the rename over it fails after the data was written.
  const std::filesystem::path target = dir.file("busy");
  std::filesystem::create_directory(target);
  std::filesystem::create_directory(target / "inside");
  EXPECT_TRUE(platform::WriteFileDurably(target.string(), Bytes("data")));
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_FALSE(std::filesystem::exists(dir.file("busy.tmp")));
}

TEST(DurableFileTest, ReadsAWholeFileUpToItsBound) {
  testsupport::TempFolder dir("durable");
  ASSERT_FALSE(platform::WriteFileDurably(dir.file("eight").string(), Bytes("12345678")));
  ASSERT_FALSE(platform::WriteFileDurably(dir.file("empty").string(), {}));
  std::filesystem::create_directory(dir.file("folder"));
  struct Case {
    const char* name;
    std::uintmax_t maxBytes;
    platform::FileReadStatus status;
    std::string content;
    bool reason;  // the system's reason is given
  };
  const Case cases[] = {
      {"eight", 8, platform::FileReadStatus::kRead, "12345678", false},
      {"eight", 7, platform::FileReadStatus::kTooLarge, "", false},
      {"empty", 0, platform::FileReadStatus::kRead, "", false},
      {"absent", 8, platform::FileReadStatus::kMissing, "", true},
      {"folder", 8, platform::FileReadStatus::kUnreadable, "", true},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out = Bytes("left over");
    std::uintmax_t size = 99;
    std::error_code err;
    EXPECT_EQ(platform::ReadWholeFile(dir.file(c.name).string(), c.maxBytes, out, size, err), c.status)
        << c.name << " " << c.maxBytes;
    EXPECT_EQ(std::string(out.begin(), out.end()), c.content) << c.name;
    EXPECT_EQ(static_cast<bool>(err), c.reason) << c.name;
    if (c.status == platform::FileReadStatus::kTooLarge) {
      EXPECT_EQ(size, 8u);
    }
  }
}

}  // namespace
