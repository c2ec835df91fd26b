/*
 * Tests the upload progress display: formatByteCount, renderProgressLine, and ProgressBar, which
 * draws through a Writer callback at moments it judges from a Clock. ManualClock pins every
 * wall-clock reading at zero and lets tests move only the steady clock by hand, so the bar's rules
 * on delay and redraw rate are checked without real waiting. ProgressBarTest records each write as
 * a separate string, so tests can check the count of writes, the leading carriage returns, line
 * widths and erasing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "jobs/clock.hpp"
#include "jobs/progress.hpp"

namespace {

// Sleeps return at once and both wall-clock readings are always zero; only steady moves, and only
// when a test adds to it.
class ManualClock final : public jobs::Clock {
 public:
  std::int64_t nowSeconds() override { return 0; }
  std::int64_t nowNanoseconds() override { return 0; }
  std::int64_t steadyNanoseconds() override { return steady; }
  void sleepFor(std::chrono::milliseconds) override {}
  std::int64_t steady = 1'000'000'000;
};

// Nanoseconds in a millisecond, the unit of steadyNanoseconds.
constexpr std::int64_t kMillisecond = 1'000'000;
// 1,048,576 bytes as an unsigned 64-bit value, so products such as 512 * kMiB are computed without
// int overflow.
constexpr std::uint64_t kMiB = 1024 * 1024;

struct ByteCountCase {
  std::uint64_t bytes;
  std::string text;
};

class FormatByteCountTest : public ::testing::TestWithParam<ByteCountCase> {};

// Below 1024 bytes the count is whole bytes with "B"; above it, the count is divided by 1024 until
// it is under 1024 and one decimal is kept, rounded down. For example kMiB - 1 = 1,048,575 bytes
// is 1023.999 KiB, shown as "1023.9 KiB" and not "1024.0 KiB"; the largest 64-bit value sits just
// under 16 EiB and shows as "15.9 EiB".
TEST_P(FormatByteCountTest, OneDecimalRoundedDown) {
  EXPECT_EQ(jobs::formatByteCount(GetParam().bytes), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FormatByteCountTest,
    ::testing::Values(ByteCountCase{0, "0 B"}, ByteCountCase{1023, "1023 B"},
                      ByteCountCase{1024, "1.0 KiB"}, ByteCountCase{1536, "1.5 KiB"},
                      ByteCountCase{kMiB - 1, "1023.9 KiB"}, ByteCountCase{kMiB, "1.0 MiB"},
                      ByteCountCase{512 * kMiB, "512.0 MiB"},
                      ByteCountCase{3 * kMiB / 2 * 1024, "1.5 GiB"},
                      ByteCountCase{std::numeric_limits<std::uint64_t>::max(), "15.9 EiB"}));

// At 80 columns the bar has 30 cells, so 512 MiB of 1 GiB fills 15. The percent is right-aligned
// in five characters after "]", then come two spaces and the figures. A done count above the total
// is clamped to the total in the bar, the percent and the figures alike.
TEST(RenderProgressLineTest, BarPercentAndFigures) {
  EXPECT_EQ(jobs::renderProgressLine(512 * kMiB, 1024 * kMiB, 80),
            "[###############---------------]   50%  512.0 MiB / 1.0 GiB");
  EXPECT_EQ(jobs::renderProgressLine(0, 10, 80),
            "[------------------------------]    0%  0 B / 10 B");
  // More than the total (never expected) shows as complete, not beyond.
  EXPECT_EQ(jobs::renderProgressLine(20, 10, 80),
            "[##############################]  100%  10 B / 10 B");
}

// For every width from 0 to 99 the line stays strictly shorter than the column count, so it never
// reaches the last column; max with 1 means 0 columns must give an empty line. From 60 columns up
// a line is always produced, while at 20 the result is empty rather than a cut-down bar.
TEST(RenderProgressLineTest, NeverAsWideAsTheTerminal) {
  for (size_t columns = 0; columns < 100; ++columns) {
    const std::string line = jobs::renderProgressLine(3 * kMiB, 7 * kMiB, columns);
    EXPECT_LT(line.size(), std::max<size_t>(columns, 1)) << columns;
    if (columns >= 60) {
      EXPECT_FALSE(line.empty()) << columns;
    }
  }
  EXPECT_EQ(jobs::renderProgressLine(1, 2, 20), "");  // too narrow for a useful bar
}

// Records what the bar writes.
class ProgressBarTest : public ::testing::Test {
 protected:
  // The lambda captures this, so any bar using the writer must not outlive the fixture.
  jobs::ProgressBar::Writer writer() {
    return [this](std::string_view text) { writes_.emplace_back(text); };
  }
  ManualClock clock_;
  std::vector<std::string> writes_;
};

// A 1 MiB upload that ends within 400 ms is never drawn, and the destructor at the block's end
// then has nothing to erase.
TEST_F(ProgressBarTest, ShortSmallUploadWritesNothing) {
  {
    jobs::ProgressBar bar(kMiB, clock_, writer(), 80);
    bar.update(1000);
    clock_.steady += 400 * kMillisecond;
    bar.update(kMiB);
  }
  EXPECT_TRUE(writes_.empty());
}

// With a 1000-byte total the first update draws nothing; once 500 ms have passed, the next update
// draws, prefixed by "\r" to return to the start of the line.
TEST_F(ProgressBarTest, SmallUploadAppearsAfterHalfASecond) {
  jobs::ProgressBar bar(1000, clock_, writer(), 80);
  bar.update(10);
  EXPECT_TRUE(writes_.empty());
  clock_.steady += 500 * kMillisecond;
  bar.update(20);
  ASSERT_EQ(writes_.size(), 1u);
  EXPECT_EQ(writes_[0], "\r" + jobs::renderProgressLine(20, 1000, 80));
}

// A 100 MiB total draws on the first update. Ten updates 10 ms apart, 100 ms in all, write
// nothing; the next one, 200 ms after the first draw, writes again. No write holds a newline, so
// the bar stays on one line.
TEST_F(ProgressBarTest, LargeUploadDrawsAtOnceThenAtMostFiveTimesASecond) {
  jobs::ProgressBar bar(100 * kMiB, clock_, writer(), 80);
  bar.update(kMiB);
  EXPECT_EQ(writes_.size(), 1u);
  for (int i = 0; i < 10; ++i) {
    clock_.steady += 10 * kMillisecond;
    bar.update(kMiB + static_cast<std::uint64_t>(i));
  }
  EXPECT_EQ(writes_.size(), 1u);
  clock_.steady += 100 * kMillisecond;
  bar.update(2 * kMiB);
  EXPECT_EQ(writes_.size(), 2u);
  for (const std::string& text : writes_) {
    EXPECT_EQ(text.front(), '\r');
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

// finish blanks out as many characters as the widest line drawn and returns the cursor; after it,
// further updates and a second finish write nothing.
TEST_F(ProgressBarTest, FinishErasesTheWholeLineOnce) {
  jobs::ProgressBar bar(100 * kMiB, clock_, writer(), 80);
  bar.update(99 * kMiB);  // the widest figures shown
  clock_.steady += 300 * kMillisecond;
  bar.update(100 * kMiB);
  // The subtracted 1 is the leading "\r" of each write.
  const size_t widest = std::max(writes_[0].size(), writes_[1].size()) - 1;
  bar.finish();
  ASSERT_EQ(writes_.size(), 3u);
  EXPECT_EQ(writes_[2], "\r" + std::string(widest, ' ') + "\r");
  clock_.steady += 300 * kMillisecond;
  bar.update(100 * kMiB);
  bar.finish();
  EXPECT_EQ(writes_.size(), 3u);
}

// When the figures shrink from "1023.0 KiB" to "1.0 MiB", the new write is padded with trailing
// spaces to the earlier width, so nothing of the longer line is left showing.
TEST_F(ProgressBarTest, ShorterLineCoversTheLongerOne) {
  jobs::ProgressBar bar(100 * kMiB, clock_, writer(), 80);
  bar.update(1023 * 1024);  // "1023.0 KiB"
  clock_.steady += 300 * kMillisecond;
  bar.update(kMiB);  // "1.0 MiB": three characters shorter
  ASSERT_EQ(writes_.size(), 2u);
  EXPECT_EQ(writes_[1].size(), writes_[0].size());
  EXPECT_EQ(writes_[1].substr(writes_[1].size() - 3), "   ");
}

// Destroying a bar that has drawn gives the same blank-and-return write as finish.
TEST_F(ProgressBarTest, DestructorErases) {
  {
    jobs::ProgressBar bar(100 * kMiB, clock_, writer(), 80);
    bar.update(kMiB);
  }
  ASSERT_EQ(writes_.size(), 2u);
  EXPECT_EQ(writes_[1], "\r" + std::string(writes_[0].size() - 1, ' ') + "\r");
}

}  // namespace
