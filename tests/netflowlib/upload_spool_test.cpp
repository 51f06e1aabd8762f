/*
 * Tests the storage that keeps unsent uploads on disk. The file format is checked first, by
 * encoding uploads and decoding them intact or damaged, and then the spool folder, by adding files
 * through one UploadSpool and loading them through another, as after a restart. Loading returns
 * the good files in the order of their names, reports the damaged ones through a callback and sets
 * them aside. A returned error tests true, so EXPECT_FALSE around a call means that it succeeded.
 */
#include "netflowlib/upload_spool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "statsrecord/record.h"
#include "tests/support/files.h"
#include "tests/support/gzip.h"
#include "tests/support/temp_folder.h"

namespace netflow {
namespace {

namespace fs = std::filesystem;

// The body is a real gzip stream of whole records, as decoding demands. The counts are arbitrary
// and need not agree with the number of records; `ips` can be varied to tell uploads apart.
SpooledUpload uploadOfRecords(std::size_t records, std::int64_t ips = 5) {
  SpooledUpload u;
  u.body = testsupport::GzipInOneCall(std::vector<std::uint8_t>(records * kRecordSize, 7));
  u.ips = ips;
  u.packets = 40;
  u.discarded = 1;
  return u;
}

std::vector<std::uint8_t> bytesOf(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(UploadSpoolFile, RoundTripsTheStreamAndItsCounts) {
  const SpooledUpload u = uploadOfRecords(3);
  SpooledUpload back;
  ASSERT_FALSE(DecodeSpoolFile(EncodeSpoolFile(u), back));
  EXPECT_EQ(back.body, u.body);
  EXPECT_EQ(back.ips, 5);
  EXPECT_EQ(back.packets, 40);
  EXPECT_EQ(back.discarded, 1);
}

// Whatever does not read whole is refused with its reason; nothing is
// decoded by guess.
TEST(UploadSpoolFile, RefusesWhatDoesNotReadWhole) {
  const std::vector<std::uint8_t> good = EncodeSpoolFile(uploadOfRecords(2));
  // Damages a copy, so each case differs from the good file in one way only.
  auto with = [&](auto change) {
    std::vector<std::uint8_t> f = good;
    change(f);
    return f;
  };
  // Encodes any body with a matching header and checksum, so that a refusal can come only from the
  // checks on the gzip stream and its records.
  auto headed = [](std::vector<std::uint8_t> body) {
    SpooledUpload u;
    u.body = std::move(body);
    return EncodeSpoolFile(u);
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    const char* reason;
  };
  // The flipped bit leaves the length right, so only the checksum can catch it. Dropping 4 bytes
  // from the gzip stream removes half of its 8-byte trailer. 84 bytes are one short of a record,
  // and an empty stream is refused although 0 is a multiple of 85.
  const Case cases[] = {
      {"empty", {}, "shorter than its header"},
      {"header cut", std::vector<std::uint8_t>(good.begin(), good.begin() + 20), "shorter than its header"},
      {"not a kept upload", bytesOf(std::string(100, 'x')), "not a kept upload"},
      {"another format version", with([](auto& f) { f[8] = 2; }), "format version 2 is not known"},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 5), "holds"},
      {"bytes added", with([](auto& f) { f.push_back(0); }), "holds"},
      {"a flipped bit", with([](auto& f) { f.back() ^= 1; }), "its data does not match its checksum"},
      {"not gzip", headed(bytesOf("plain text, not compressed")), "not a valid gzip stream"},
      {"gzip cut short", headed([] {
         auto gz = testsupport::GzipInOneCall(std::vector<std::uint8_t>(kRecordSize, 1));
         gz.resize(gz.size() - 4);
         return gz;
       }()),
       "the gzip stream is cut short"},
      {"84 bytes of records", headed(testsupport::GzipInOneCall(std::vector<std::uint8_t>(84, 1))),
       "holds 84 bytes of records, not a whole number of 85-byte records"},
      {"no records", headed(testsupport::GzipInOneCall(std::vector<std::uint8_t>{})), "holds 0 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpooledUpload out;
    const talvex::Error err = DecodeSpoolFile(c.file, out);
    ASSERT_TRUE(err);
    // The reason is compared by its start, since some messages go on with details.
    EXPECT_EQ(err.message().rfind(c.reason, 0), 0u) << err.message();
    // A refused file must leave nothing behind in the output.
    EXPECT_TRUE(out.body.empty());
  }
}

TEST(UploadSpool, KeepsUploadsInFilesAndLoadsThemOldestFirst) {
  testsupport::TempFolder dir("spool");
  // The clock steps back after the second: names still sort in the order
  // the uploads were kept.
  const std::int64_t times[] = {5'000, 9'000, 2'000};
  // There is one time for each Add; a further call to the clock would read past the array.
  int next = 0;
  UploadSpool spool((dir.path() / "unsent").string(), [&] { return times[next++]; });
  ASSERT_FALSE(spool.Open());
  std::vector<std::string> names(3);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(spool.Add(uploadOfRecords(1, 100 + i), names[i]));
  // The time is padded to 20 digits, so sorting the names as text equals sorting them by number.
  EXPECT_EQ(names[0], "00000000000000005000.upload");
  // The third upload was kept at 2000, before the second's 9000, yet its name must sort after it.
  EXPECT_LT(names[1], names[2]);

  UploadSpool later((dir.path() / "unsent").string());
  std::vector<std::string> bad;
  const auto kept = later.Load([&](const std::string& path, const std::string&) { bad.push_back(path); });
  EXPECT_TRUE(bad.empty());
  ASSERT_EQ(kept.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(kept[i].name, names[i]);
    // The counts 100, 101 and 102 show that each name still leads to its own upload.
    EXPECT_EQ(kept[i].upload.ips, 100 + i);
  }
  ASSERT_FALSE(later.Remove(names[1]));
  ASSERT_FALSE(later.Remove(names[1]));  // already gone: no error
  EXPECT_EQ(later.Load([](const std::string&, const std::string&) {}).size(), 2u);
}

TEST(UploadSpool, SetsAsideWhatDoesNotReadWholeAndKeepsTheRest) {
  testsupport::TempFolder dir("spool");
  UploadSpool spool(dir.str());
  std::string good1, good2;
  ASSERT_FALSE(spool.Add(uploadOfRecords(1), good1));
  const std::vector<std::uint8_t> whole = EncodeSpoolFile(uploadOfRecords(2));
  // Low numbers sort before the names that Add takes from the clock, so the damaged files come up
  // first and must not stop the good ones behind them.
  testsupport::WriteFile(dir.file("00000000000000000001.upload"),
                         std::string(whole.begin(), whole.begin() + whole.size() / 2));
  testsupport::WriteFile(dir.file("00000000000000000002.upload"), "no upload at all");
  // A well-formed file with a valid checksum, whose content is one byte short of a record.
  SpooledUpload odd;
  odd.body = testsupport::GzipInOneCall(std::vector<std::uint8_t>(84, 3));
  const std::vector<std::uint8_t> oddFile = EncodeSpoolFile(odd);
  testsupport::WriteFile(dir.file("00000000000000000003.upload"), std::string(oddFile.begin(), oddFile.end()));
  // What a crash left of a write, and a file of someone else's.
  testsupport::WriteFile(dir.file("00000000000000000004.upload.tmp"), "partial");
  testsupport::WriteFile(dir.file("notes.txt"), "left alone");
  ASSERT_FALSE(spool.Add(uploadOfRecords(3), good2));

  std::vector<std::pair<std::string, std::string>> bad;
  UploadSpool later(dir.str());
  const auto kept = later.Load([&](const std::string& path, const std::string& why) { bad.emplace_back(path, why); });
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name, good1);
  EXPECT_EQ(kept[1].name, good2);
  // The leftover .tmp file is not among them: it is deleted without a report.
  ASSERT_EQ(bad.size(), 3u);
  // Setting aside means renaming with ".bad" appended, so the bytes remain available for
  // inspection.
  for (const auto& [path, why] : bad) {
    EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(path + ".bad")) << path;
  }
  EXPECT_EQ(fs::path(bad[0].first).filename(), "00000000000000000001.upload");
  EXPECT_FALSE(fs::exists(dir.file("00000000000000000004.upload.tmp")));
  EXPECT_TRUE(fs::exists(dir.file("notes.txt")));
  // Set aside once: the next start does not report them again.
  bad.clear();
  EXPECT_EQ(UploadSpool(dir.str()).Load([&](const std::string& p, const std::string& w) { bad.emplace_back(p, w); }).size(),
            2u);
  EXPECT_TRUE(bad.empty());
}

}  // namespace
}  // namespace netflow
