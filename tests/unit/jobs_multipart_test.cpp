/*
 * Tests the multipart upload body and its helpers. The helpers build the boundary from a
 * nanosecond time, the file's base name, its header-safe encoding, and the head and tail bytes.
 * MultipartFileBody declares its full size up front, then yields the head, the file content and
 * the tail through successive read calls. The fixture writes files into a temporary folder and
 * drains bodies in pieces of chosen sizes, so the seams between parts are crossed at many offsets.
 * FixedClock pins the time so every body gets a predictable boundary. Later tests cover rewinding,
 * progress reports, open and read error text, and failure when a file changes size between opening
 * and sending.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/memory_file.hpp"
#include "jobs/clock.hpp"
#include "jobs/upload.hpp"

namespace {

namespace fs = std::filesystem;

// A clock whose wall time is fixed. Bodies opened with it carry the same boundary as
// multipartBoundary applied to the same nanoseconds.
class FixedClock final : public jobs::Clock {
 public:
  explicit FixedClock(std::int64_t nanoseconds) : nanoseconds_(nanoseconds) {}
  // Integer division truncates, so 1734000000123456789 ns reads as 1734000000 s.
  std::int64_t nowSeconds() override { return nanoseconds_ / 1'000'000'000; }
  std::int64_t nowNanoseconds() override { return nanoseconds_; }
  // Steady time never advances and sleeping returns at once, so nothing in these tests waits.
  std::int64_t steadyNanoseconds() override { return 0; }
  void sleepFor(std::chrono::milliseconds) override {}

 private:
  std::int64_t nanoseconds_;
};

// The boundary is a fixed prefix plus the nanoseconds in lower-case hex without leading zeros, so
// 255 gives ff and 0 gives a single 0.
TEST(MultipartBoundaryTest, LowerCaseHexOfTheNanoseconds) {
  EXPECT_EQ(jobs::multipartBoundary(0x17f3a9b2c4d5e6f7), "----VornBoundary17f3a9b2c4d5e6f7");
  EXPECT_EQ(jobs::multipartBoundary(255), "----VornBoundaryff");
  EXPECT_EQ(jobs::multipartBoundary(0), "----VornBoundary0");
  // A present-day clock gives 16 digits, so a 32-character boundary.
  EXPECT_EQ(jobs::multipartBoundary(1'734'000'000'123'456'789).size(), 32u);
}

struct BaseNameCase {
  std::string path;
  std::string name;
};

class FileBaseNameTest : public ::testing::TestWithParam<BaseNameCase> {};

// Trailing slashes are dropped before the last element is taken. A path made only of slashes gives
// /, the empty path gives a dot, and a backslash is an ordinary character.
TEST_P(FileBaseNameTest, LastElementOfThePath) {
  EXPECT_EQ(jobs::fileBaseName(GetParam().path), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Paths, FileBaseNameTest,
                         ::testing::Values(BaseNameCase{"dir/data.csv", "data.csv"},
                                           BaseNameCase{"./notes.txt", "notes.txt"},
                                           BaseNameCase{"a.txt", "a.txt"},
                                           BaseNameCase{"/abs/path/x.bin", "x.bin"},
                                           BaseNameCase{"dir/sub/", "sub"},
                                           BaseNameCase{"dir//", "dir"}, BaseNameCase{"/", "/"},
                                           BaseNameCase{"///", "/"}, BaseNameCase{"", "."},
                                           BaseNameCase{"back\\slash", "back\\slash"}));

struct NameCase {
  const char* label;
  std::string name;
  std::string encoded;
};

class EncodeFormFileNameTest : public ::testing::TestWithParam<NameCase> {};

// Only a double quote, CR and LF become %22, %0D and %0A. That is enough to keep the name from
// ending its quoted header parameter or starting a new header line. Percent signs, tabs and
// non-ASCII bytes pass through.
TEST_P(EncodeFormFileNameTest, OnlyQuoteCarriageReturnAndLineFeedChange) {
  EXPECT_EQ(jobs::encodeFormFileName(GetParam().name), GetParam().encoded);
}

INSTANTIATE_TEST_SUITE_P(
    Names, EncodeFormFileNameTest,
    ::testing::Values(NameCase{"Plain", "data.csv", "data.csv"},
                      NameCase{"Quote", "say \"hi\".txt", "say %22hi%22.txt"},
                      NameCase{"CarriageReturnLineFeed", "a\r\nX-Evil: 1", "a%0D%0AX-Evil: 1"},
                      NameCase{"PercentKept", "100%.txt", "100%.txt"},
                      NameCase{"BackslashKept", "a\\b", "a\\b"},
                      NameCase{"SemicolonAndSpaceKept", "a; b=c", "a; b=c"},
                      NameCase{"Utf8Kept", "d\xC3\xA9j\xC3\xA0.txt", "d\xC3\xA9j\xC3\xA0.txt"},
                      NameCase{"TabKept", "a\tb", "a\tb"}),
    [](const auto& row) { return std::string(row.param.label); });

// The head's first line is two dashes plus the boundary, and the form field name is fixed as file.
// The tail begins with CRLF to end the content and closes with the boundary followed by two
// dashes. The file name is encoded before it is quoted.
TEST(MultipartHeadTest, HeadAndTailBytes) {
  const std::string boundary = "----VornBoundary17f3a9b2c4d5e6f7";
  EXPECT_EQ(jobs::multipartHead(boundary, "a.txt"),
            "------VornBoundary17f3a9b2c4d5e6f7\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
            "Content-Type: application/octet-stream\r\n"
            "\r\n");
  EXPECT_EQ(jobs::multipartTail(boundary), "\r\n------VornBoundary17f3a9b2c4d5e6f7--\r\n");
  EXPECT_EQ(jobs::multipartHead(boundary, "x\"\r\n.txt"),
            "------VornBoundary17f3a9b2c4d5e6f7\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"x%22%0D%0A.txt\"\r\n"
            "Content-Type: application/octet-stream\r\n"
            "\r\n");
}

// Files in a fresh temporary folder, removed afterwards.
class MultipartFileBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorn-multipart-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, which is why a mutable string's data() is
    // passed. If it fails, ASSERT_NE ends the setup.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // Reads the whole body in pieces of `piece` bytes.
  static base::Result<std::string> drain(jobs::MultipartFileBody& body, size_t piece) {
    std::string all;
    std::string buffer(piece, '\0');
    while (all.size() < body.size()) {
      auto n = body.read(buffer.data(), buffer.size());
      if (!n) return base::fail(n.error());
      if (*n == 0) return base::fail("body ended after " + std::to_string(all.size()) + " bytes");
      all.append(buffer.data(), *n);
    }
    return all;
  }

  fs::path dir_;
  // The clock and the expected boundary share one nanosecond value, so every body opened here
  // carries boundary_.
  FixedClock clock_{1'734'000'000'123'456'789};
  const std::string boundary_ = jobs::multipartBoundary(1'734'000'000'123'456'789);
};

// The head for a.txt is 141 bytes: a 36-byte boundary line, a 63-byte disposition line, a 40-byte
// type line and a 2-byte blank line. The tail is 40 bytes, so with the 6 content bytes the body is
// 141 + 6 + 40 = 187.
TEST_F(MultipartFileBodyTest, SixByteFileGivesA187ByteBody) {
  const std::string path = write("a.txt", "hello\n");
  auto body = jobs::MultipartFileBody::open(path, clock_);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ((*body)->boundary(), boundary_);
  EXPECT_EQ((*body)->size(), 187u);
  auto bytes = drain(**body, 1 << 16);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes,
            jobs::multipartHead(boundary_, "a.txt") + "hello\n" + jobs::multipartTail(boundary_));
  EXPECT_EQ(bytes->size(), 187u);
}

// Content that is not on disk: the name comes from the path given, the
// bytes from the descriptor, read from wherever its offset stands.
TEST_F(MultipartFileBodyTest, ContentFromADescriptorNamedByItsPath) {
  auto memory = base::sealedMemoryFile("content", "in memory\n");
  ASSERT_TRUE(memory) << memory.error().message();
  // A duplicate is handed to the body while memory keeps its own descriptor.
  const int fd = ::dup(memory->get());
  ASSERT_GE(fd, 0);
  // The name is the last element of the given path, encoded in the head, so b"c.txt appears as
  // b%22c.txt.
  auto body = jobs::MultipartFileBody::fromDescriptor(fd, "some/dir/b\"c.txt", clock_);
  ASSERT_TRUE(body) << body.error().message();
  // Pieces of 7 bytes make reads straddle the seams between head, content and tail.
  const auto all = drain(**body, 7);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, jobs::multipartHead(boundary_, "b\"c.txt") + "in memory\n" +
                      jobs::multipartTail(boundary_));
  EXPECT_NE(all->find("filename=\"b%22c.txt\""), std::string::npos);
}

TEST_F(MultipartFileBodyTest, EmptyFileIsHeadThenTail) {
  const std::string path = write("empty.bin", "");
  auto body = jobs::MultipartFileBody::open(path, clock_);
  ASSERT_TRUE(body) << body.error().message();
  auto bytes = drain(**body, 100);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, jobs::multipartHead(boundary_, "empty.bin") + jobs::multipartTail(boundary_));
}

TEST_F(MultipartFileBodyTest, SameBytesWhateverThePieceSize) {
  // Larger than the part read before sending, so most is read while sending.
  std::string content;
  // Numbers are joined by commas until at least 300000 bytes. The piece sizes range from 7 bytes
  // up to 1 MiB, which exceeds the whole body.
  for (int i = 0; content.size() < 300'000; ++i) content += std::to_string(i) + ",";
  const std::string path = write("data.csv", content);
  const std::string expected =
      jobs::multipartHead(boundary_, "data.csv") + content + jobs::multipartTail(boundary_);
  for (const size_t piece : {size_t{7}, size_t{4096}, size_t{65536}, size_t{1} << 20}) {
    auto body = jobs::MultipartFileBody::open(path, clock_);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ((*body)->size(), expected.size());
    auto bytes = drain(**body, piece);
    ASSERT_TRUE(bytes) << "piece " << piece << ": " << bytes.error().message();
    // EXPECT_TRUE on == keeps a failure from printing both large strings.
    EXPECT_TRUE(*bytes == expected) << "piece " << piece;
  }
}

TEST_F(MultipartFileBodyTest, OneByteReadsAcrossEverySeam) {
  const std::string path = write("s.txt", "abc");
  auto body = jobs::MultipartFileBody::open(path, clock_);
  ASSERT_TRUE(body);
  auto bytes = drain(**body, 1);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes,
            jobs::multipartHead(boundary_, "s.txt") + "abc" + jobs::multipartTail(boundary_));
}

TEST_F(MultipartFileBodyTest, RewindGivesTheSameBytesAgain) {
  // A request sent again on a new connection starts the body over: after a
  // partial read (inside the read-ahead part and beyond it) or a whole one,
  // the body is produced again byte for byte. A body read whole up front
  // (a pipe) can start over too.
  std::string content;
  for (int i = 0; content.size() < 200'000; ++i) content += std::to_string(i) + ";";
  const std::string path = write("big.txt", content);
  const std::string expected =
      jobs::multipartHead(boundary_, "big.txt") + content + jobs::multipartTail(boundary_);
  // Each count uses a fresh body. Ten bytes stop inside the head, 100000 bytes stop far into the
  // content, and the last count is the whole body.
  for (const size_t consumed : {size_t{10}, size_t{100'000}, expected.size()}) {
    auto body = jobs::MultipartFileBody::open(path, clock_);
    ASSERT_TRUE(body) << body.error().message();
    std::string buffer(consumed, '\0');
    size_t read = 0;
    // read may return fewer bytes than asked, so this loops. A zero or failed read fails the
    // assertion.
    while (read < consumed) {
      auto n = (*body)->read(buffer.data() + read, consumed - read);
      ASSERT_TRUE(n && *n > 0);
      read += *n;
    }
    ASSERT_TRUE((*body)->rewind()) << consumed;
    auto again = drain(**body, 4096);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(*again == expected) << "after " << consumed << " bytes";
  }

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "piped", 5), 5);
  ::close(fds[1]);
  // The path opens the pipe's read end by number. The original descriptor is closed right after
  // open, yet both drains and the rewind succeed.
  auto piped = jobs::MultipartFileBody::open("/dev/fd/" + std::to_string(fds[0]), clock_);
  ::close(fds[0]);
  ASSERT_TRUE(piped) << piped.error().message();
  const auto first = drain(**piped, 3);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*piped)->rewind());
  const auto second = drain(**piped, 3);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, *first);
}

// 1000 content bytes plus a 141-byte head and a 40-byte tail make 1181 bytes. In 300-byte pieces
// that takes four reads, hence at least four calls. The reported count never decreases and ends at
// the body size, so head and tail bytes are counted too.
TEST_F(MultipartFileBodyTest, ReportsProgressInBodyBytes) {
  const std::string path = write("p.txt", std::string(1000, 'p'));
  auto body = jobs::MultipartFileBody::open(path, clock_);
  ASSERT_TRUE(body);
  std::uint64_t last = 0;
  int calls = 0;
  (*body)->onProgress([&](std::uint64_t done) {
    EXPECT_GE(done, last);
    last = done;
    ++calls;
  });
  ASSERT_TRUE(drain(**body, 300));
  EXPECT_EQ(last, (*body)->size());
  EXPECT_GE(calls, 4);
}

// The message is the step, then the operation word and path, then the system error text in lower
// case, in the manner of Go's path errors.
TEST_F(MultipartFileBodyTest, OpenErrorsReadAsGoPathErrors) {
  const std::string missing = (dir_ / "missing.txt").string();
  auto body = jobs::MultipartFileBody::open(missing, clock_);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(),
            "failed to open file: open " + missing + ": no such file or directory");
}

// Opening a directory succeeds, and the failure shows only when it is read, so the message says
// failed to read.
TEST_F(MultipartFileBodyTest, DirectoryFailsAtTheReadStep) {
  const std::string sub = (dir_ / "sub").string();
  fs::create_directory(sub);
  auto body = jobs::MultipartFileBody::open(sub, clock_);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "failed to read file: read " + sub + ": is a directory");
}

// A path that continues through a regular file fails while opening, with not a directory.
TEST_F(MultipartFileBodyTest, PathThroughAFileFailsAtTheOpenStep) {
  const std::string path = write("plain.txt", "x") + "/inner.txt";
  auto body = jobs::MultipartFileBody::open(path, clock_);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "failed to open file: open " + path + ": not a directory");
}

// The size is declared from the file at open. Cutting the file to 100000 bytes ends the content
// early, yet size() still reports the declared value. failure() then holds the error, and any
// later read fails too.
TEST_F(MultipartFileBodyTest, FileThatShrinksWhileSentFails) {
  const std::string content(200'000, 'a');
  const std::string path = write("shrink.bin", content);
  auto body = jobs::MultipartFileBody::open(path, clock_);
  ASSERT_TRUE(body);
  const std::uint64_t declared = (*body)->size();
  fs::resize_file(path, 100'000);
  auto bytes = drain(**body, 65536);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), path + ": file changed size while being sent");
  EXPECT_EQ((*body)->size(), declared);
  ASSERT_NE((*body)->failure(), nullptr);
  // Once failed, the body stays failed.
  char c = 0;
  EXPECT_FALSE((*body)->read(&c, 1));
}

// 200000 bytes go beyond what is read before sending, so the extra four bytes are found while
// streaming.
TEST_F(MultipartFileBodyTest, FileThatGrowsWhileSentFails) {
  const std::string path = write("grow.bin", std::string(200'000, 'a'));
  auto body = jobs::MultipartFileBody::open(path, clock_);
  ASSERT_TRUE(body);
  std::ofstream(path, std::ios::binary | std::ios::app) << "more";
  auto bytes = drain(**body, 65536);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), path + ": file changed size while being sent");
}

TEST_F(MultipartFileBodyTest, SmallFileThatGrowsAfterOpeningFails) {
  // The whole file was read before sending; the growth shows at its end.
  const std::string path = write("small.txt", "abc");
  auto body = jobs::MultipartFileBody::open(path, clock_);
  ASSERT_TRUE(body);
  // The file is now 6 bytes against 3 declared.
  std::ofstream(path, std::ios::binary | std::ios::app) << "def";
  auto bytes = drain(**body, 65536);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), path + ": file changed size while being sent");
}

TEST_F(MultipartFileBodyTest, PipeIsReadWholeBeforeSending) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "piped", 5), 5);
  ::close(fds[1]);
  const std::string path = "/dev/fd/" + std::to_string(fds[0]);
  auto body = jobs::MultipartFileBody::open(path, clock_);
  ::close(fds[0]);
  ASSERT_TRUE(body) << body.error().message();
  auto bytes = drain(**body, 65536);
  ASSERT_TRUE(bytes) << bytes.error().message();
  // The base name of the /dev/fd path is the descriptor number, so the head names the file by that
  // number.
  EXPECT_EQ(*bytes, jobs::multipartHead(boundary_, std::to_string(fds[0])) + "piped" +
                        jobs::multipartTail(boundary_));
}

}  // namespace
