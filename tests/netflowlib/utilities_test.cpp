#include "netflowlib/utilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "tests/support/gzip.h"

namespace netflow {
namespace {

TEST(GzipWrite, RoundTripsPayloadsOfEverySize) {
  for (std::size_t size : {std::size_t{0}, std::size_t{85}, std::size_t{255}, std::size_t{3'000'000}}) {
    std::vector<std::uint8_t> data(size);
    // Records repeat a lot: mostly zero bytes with a few varying ones.
    for (std::size_t i = 0; i < size; i += 7) data[i] = static_cast<std::uint8_t>(i * 31 + i / 85);
    std::vector<std::uint8_t> gz;
    ASSERT_FALSE(gzipWrite(gz, data)) << size;
    EXPECT_EQ(testsupport::Gunzip(gz), data) << size;
  }
}

TEST(GzipWrite, WritesAPlainGzipHeaderAtLevelOne) {
  std::vector<std::uint8_t> gz;
  ASSERT_FALSE(gzipWrite(gz, std::vector<std::uint8_t>(85, 0x41)));
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(gz[0], 0x1f);
  EXPECT_EQ(gz[1], 0x8b);
  EXPECT_EQ(gz[2], 8) << "deflate";
  EXPECT_EQ(gz[3], 0) << "no name, comment or extra field";
  EXPECT_EQ(gz[4] | gz[5] | gz[6] | gz[7], 0) << "no modification time";
  EXPECT_EQ(gz[8], 4) << "extra flags of the fastest level";
  EXPECT_EQ(gz[9], 255) << "system byte: unknown";
}

TEST(GzipWrite, EmptyPayloadGivesAShortCompleteStream) {
  std::vector<std::uint8_t> gz;
  ASSERT_FALSE(gzipWrite(gz, {}));
  EXPECT_EQ(gz.size(), 20u);
  EXPECT_EQ(testsupport::Gunzip(gz), std::vector<std::uint8_t>{});
}

TEST(GzipWrite, AppendsToWhatTheWriterHolds) {
  std::vector<std::uint8_t> gz{1, 2, 3};
  ASSERT_FALSE(gzipWrite(gz, std::vector<std::uint8_t>{9, 9}));
  EXPECT_EQ(gz[0], 1);
  EXPECT_EQ(gz[3], 0x1f);
  EXPECT_EQ(testsupport::Gunzip(std::span(gz).subspan(3)), (std::vector<std::uint8_t>{9, 9}));
}

// However the data is cut into pieces, the stream is byte for byte the one
// of a single call: the server must get the same body as before.
TEST(GzipWriter, PiecesGiveTheBytesOfOneCall) {
  std::vector<std::uint8_t> data(3'000'000);
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < data.size(); ++i) {
    x = x * 1103515245u + 12345u;
    // Record-like: long runs of equal bytes between a few varying ones.
    data[i] = (i % 85) < 12   ? 0
              : (i % 85) < 40 ? static_cast<std::uint8_t>(x >> 24)
                              : static_cast<std::uint8_t>(i / 85);
  }
  const std::vector<std::uint8_t> want = testsupport::GzipInOneCall(data);
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{85}, std::size_t{771 * 85}, std::size_t{(1 << 20) + 3}}) {
    std::vector<std::uint8_t> got{7};
    GzipWriter gz(got);
    // Tiny pieces only over the first part: the rest in one go.
    const std::size_t tinyEnd = piece == 1 ? 20000 : data.size();
    std::size_t at = 0;
    for (; at < tinyEnd; at += piece)
      gz.Write(std::span(data).subspan(at, std::min(piece, data.size() - at)));
    if (at < data.size()) gz.Write(std::span(data).subspan(at));
    ASSERT_FALSE(gz.Finish()) << piece;
    ASSERT_EQ(got[0], 7) << piece;
    EXPECT_TRUE(std::equal(got.begin() + 1, got.end(), want.begin(), want.end())) << "pieces of " << piece;
  }
  std::vector<std::uint8_t> whole;
  ASSERT_FALSE(gzipWrite(whole, data));
  EXPECT_EQ(whole, want);
}

TEST(IPToBytes, CopiesTheBytes) {
  const std::uint8_t v4[] = {10, 0, 0, 1};
  EXPECT_EQ(IPToBytes(v4), (std::vector<std::uint8_t>{10, 0, 0, 1}));
  EXPECT_TRUE(IPToBytes({}).empty());
}

TEST(EffectiveInterval, NonPositiveMeansFiveMinutes) {
  Settings s;
  for (MachineInt v : {MachineInt{0}, MachineInt{-5}}) {
    s.Interval = v;
    EXPECT_EQ(EffectiveInterval(s), 300);
  }
  s.Interval = 10;
  EXPECT_EQ(EffectiveInterval(s), 10);
}

}  // namespace
}  // namespace netflow
