// `vorn run --file`: the multipart body on the wire, the answers of the
// upload endpoint, failures per step, a large upload streamed from disk and
// the progress bar on a terminal.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/blackbox/jobs_fixture.hpp"

namespace vorn::test {
namespace {

// The boundary is "----VornBoundary" (16 characters) plus 16 lowercase hex digits, 32 in all. The
// whole Content-Type value must match, and group 1 captures the boundary.
const std::regex kBoundaryHeader("multipart/form-data; boundary=(----VornBoundary[0-9a-f]{16})");

// Opening delimiter and part headers for the single "file" field, ending with the blank CRLF line
// before the content. With a 32-character boundary and filename "a.txt" it is 141 bytes.
std::string head(const std::string& boundary, const std::string& name) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

// Closing delimiter: CRLF, "--", the boundary, "--", CRLF. That is 40 bytes for a 32-character
// boundary.
std::string tail(const std::string& boundary) { return "\r\n--" + boundary + "--\r\n"; }

// The boundary the request's Content-Type names (empty when it has none of
// the expected form).
std::string boundaryOf(const RecordedRequest& request) {
  // A missing Content-Type becomes "", which fails the match and so yields an empty boundary.
  const std::string type = request.header("Content-Type").value_or("");
  std::smatch match;
  if (!std::regex_match(type, match, kBoundaryHeader)) return {};
  return match[1];
}

class JobsUploadTest : public JobsTest {
 protected:
  // Only the upload requests, in the order they were received.
  std::vector<RecordedRequest> uploads() const { return service_.requestsTo("POST", kFilesPath); }
};

// Worked size: 141 bytes of head + 6 of content + 40 of tail = 187.
TEST_F(JobsUploadTest, SixByteFileGivesA187ByteBody) {
  writeFile("a.txt", "hello\n");
  service_.answer("POST", kFilesPath, jsonAnswer(200, R"({"file_id":"f-1"})"));
  acceptJob("job-1");
  EXPECT_TRUE(ranAs(vornHere({"run", "--wait=false", "-w", "w", "-f", "a.txt", "cat a.txt"}), 0,
                    "📤 Uploading a.txt...\n✅ Uploaded: a.txt (f-1)\n🚀 Job started: job-1\n"
                    "📁 Workspace: w\n📎 Files: 1 uploaded\n\nUse 'vorn logs job-1' to view output\n",
                    ""));
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  const std::string boundary = boundaryOf(sent[0]);
  // 32 = 16 fixed characters + 16 hex digits. A shorter match would mean the regex captured
  // something else.
  ASSERT_EQ(boundary.size(), 32u) << sent[0].header("Content-Type").value_or("(none)");
  EXPECT_EQ(sent[0].body, head(boundary, "a.txt") + "hello\n" + tail(boundary));
  EXPECT_EQ(sent[0].bodySize, 187u);
  EXPECT_EQ(sent[0].header("Content-Length"), "187");
  // Content-Length is set and no chunked encoding is used, so the size is known before sending.
  EXPECT_EQ(sent[0].headerCount("Transfer-Encoding"), 0u);
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kToken);

  const auto jobs = service_.requestsTo("POST", kJobsPath);
  ASSERT_EQ(jobs.size(), 1u);
  // The uploaded file's id is sent under "file_ids", first among the alphabetically ordered keys.
  EXPECT_EQ(
      jobs[0].body,
      R"({"file_ids":["f-1"],"persistent":false,"script":"cat a.txt","timeout_seconds":300,"type":"inline","workspace_id":"w"})");
}

// The console lines echo each path as given. The part header's filename is only the last path
// component, with '"', CR and LF percent-escaped (%22, %0D%0A). An empty file still gets a full
// head and tail.
TEST_F(JobsUploadTest, BodiesForEmptyFilesAndNames) {
  writeFile("empty.bin", "");
  writeFile("dir/data.csv", "a,b\n1,2\n");
  writeFile("notes.txt", "n");
  writeFile("we\"ird\r\nname.txt", "w");
  // answerSequence serves these answers to successive uploads in order. The 201 shows the upload
  // endpoint accepts 201 as well as 200.
  service_.answerSequence(
      "POST", kFilesPath,
      {jsonAnswer(200, R"({"file_id":"f1"})"), jsonAnswer(201, R"({"file_id":"f2"})"),
       jsonAnswer(200, R"({"file_id":"f3"})"), jsonAnswer(200, R"({"file_id":"f4"})")});
  acceptJob("job-1");
  const RunResult result =
      vornHere({"run", "--wait=false", "-w", "w", "-f", "empty.bin", "-f", "dir/data.csv", "--file",
                "./notes.txt", "-f", "we\"ird\r\nname.txt", "s"});
  EXPECT_TRUE(ranAs(result, 0,
                    "📤 Uploading empty.bin...\n✅ Uploaded: empty.bin (f1)\n"
                    "📤 Uploading dir/data.csv...\n✅ Uploaded: dir/data.csv (f2)\n"
                    "📤 Uploading ./notes.txt...\n✅ Uploaded: ./notes.txt (f3)\n"
                    "📤 Uploading we\"ird\r\nname.txt...\n✅ Uploaded: we\"ird\r\nname.txt (f4)\n"
                    "🚀 Job started: job-1\n📁 Workspace: w\n📎 Files: 4 uploaded\n"
                    "\nUse 'vorn logs job-1' to view output\n",
                    ""));
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 4u);
  struct Expected {
    std::string name;
    std::string content;
  };
  const Expected expected[] = {{"empty.bin", ""},
                               {"data.csv", "a,b\n1,2\n"},
                               {"notes.txt", "n"},
                               {"we%22ird%0D%0Aname.txt", "w"}};
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const std::string boundary = boundaryOf(sent[i]);
    ASSERT_FALSE(boundary.empty()) << sent[i].header("Content-Type").value_or("(none)");
    EXPECT_EQ(sent[i].body,
              head(boundary, expected[i].name) + expected[i].content + tail(boundary));
    // Content-Length equals the bytes actually received for every part, including the empty file's
    // 181-byte body.
    EXPECT_EQ(sent[i].header("Content-Length"), std::to_string(sent[i].body.size()));
  }
  const auto jobs = service_.requestsTo("POST", kJobsPath);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(
      jobs[0].body,
      R"({"file_ids":["f1","f2","f3","f4"],"persistent":false,"script":"s","timeout_seconds":300,"type":"inline","workspace_id":"w"})");
}

// The upload endpoint accepts 200 and 201 but rejects 202, unlike create-job. A missing file_id is
// taken as an empty id. Extra members are ignored. A non-JSON body or a non-string file_id fails
// parsing.
TEST_F(JobsUploadTest, AnswersOfTheUploadEndpoint) {
  writeFile("a.txt", "x");
  struct Row {
    Answer answer;
    bool ok;
    std::string idOrMessage;
  };
  const Row rows[] = {
      {jsonAnswer(201, R"({"file_id":"made"})"), true, "made"},
      {jsonAnswer(200, "{}"), true, ""},
      {jsonAnswer(200, R"({"file_id":"x","extra":[1,2]})"), true, "x"},
      {jsonAnswer(202, R"({"file_id":"later"})"), false,
       R"(failed to upload a.txt: upload failed (202): {"file_id":"later"})"},
      {Answer{413, "too large", {}, {}}, false,
       "failed to upload a.txt: upload failed (413): too large"},
      {jsonAnswer(200, "not json"), false,
       "failed to upload a.txt: failed to parse response: " + std::string(kAnyReason)},
      {jsonAnswer(200, R"({"file_id":7})"), false,
       "failed to upload a.txt: failed to parse response: " + std::string(kAnyReason)},
  };
  // The create-job answer is set once and serves every successful row.
  acceptJob("job-1");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.idOrMessage);
    service_.answer("POST", kFilesPath, row.answer);
    // Counting create-job requests before the run shows whether this run added one.
    const size_t jobsBefore = service_.requestsTo("POST", kJobsPath).size();
    const RunResult result = vornHere({"run", "--wait=false", "-w", "w", "-f", "a.txt", "s"});
    if (row.ok) {
      EXPECT_TRUE(ranAs(result, 0,
                        "📤 Uploading a.txt...\n✅ Uploaded: a.txt (" + row.idOrMessage +
                            ")\n🚀 Job started: job-1\n📁 Workspace: w\n📎 Files: 1 uploaded\n"
                            "\nUse 'vorn logs job-1' to view output\n",
                        ""));
      const auto jobs = service_.requestsTo("POST", kJobsPath);
      ASSERT_EQ(jobs.size(), jobsBefore + 1);
      // Even the empty id from "{}" is passed on, as [""].
      EXPECT_NE(jobs.back().body.find(R"("file_ids":[")" + row.idOrMessage + R"("])"),
                std::string::npos)
          << jobs.back().body;
    } else {
      // A failed upload leaves only its "Uploading" line on standard output, and no create-job
      // request follows.
      EXPECT_TRUE(ranAs(result, 1, "📤 Uploading a.txt...\n", failure("run", row.idOrMessage)));
      EXPECT_EQ(service_.requestsTo("POST", kJobsPath).size(), jobsBefore);
    }
  }
}

// Uploads run one after another. The first succeeds and is not undone, and the second's failure
// ends the run before any job is created.
TEST_F(JobsUploadTest, SecondFileFailingLeavesTheFirstUploadedAndNoJob) {
  writeFile("a.txt", "first");
  writeFile("b.txt", "second");
  service_.answerSequence(
      "POST", kFilesPath,
      {jsonAnswer(200, R"({"file_id":"f-a"})"), Answer{500, "disk full", {}, {}}});
  acceptJob("job-1");
  EXPECT_TRUE(ranAs(vornHere({"run", "-w", "w", "-f", "a.txt", "-f", "b.txt", "s"}), 1,
                    "📤 Uploading a.txt...\n✅ Uploaded: a.txt (f-a)\n📤 Uploading b.txt...\n",
                    failure("run", "failed to upload b.txt: upload failed (500): disk full")));
  // Exactly the two upload requests were made; no create-job or status request followed.
  EXPECT_EQ(requestLines(),
            (std::vector<std::string>{"POST /api/v1/vorn-files", "POST /api/v1/vorn-files"}));
}

// For the failing path the error comes from the local open or read, before its request. A
// directory opens but fails on read, with or without a trailing slash.
TEST_F(JobsUploadTest, LocalFailuresHappenBeforeAnythingIsSent) {
  writeFile("a.txt", "first");
  writeFile("plain.txt", "p");
  std::filesystem::create_directory(dir_ / "folder");
  service_.answer("POST", kFilesPath, jsonAnswer(200, R"({"file_id":"f-a"})"));
  struct Row {
    std::string path;
    std::string message;
  };
  const Row rows[] = {
      {"missing.txt",
       "failed to upload missing.txt: failed to open file: open missing.txt: no "
       "such file or directory"},
      {"plain.txt/x",
       "failed to upload plain.txt/x: failed to open file: open plain.txt/x: not a directory"},
      {"folder", "failed to upload folder: failed to read file: read folder: is a directory"},
      {"folder/", "failed to upload folder/: failed to read file: read folder/: is a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // Each row first uploads a.txt again, so exactly one new request per row is expected.
    const size_t before = service_.requestCount();
    EXPECT_TRUE(
        ranAs(vornHere({"run", "-w", "w", "-f", "a.txt", "-f", row.path, "s"}), 1,
              "📤 Uploading a.txt...\n✅ Uploaded: a.txt (f-a)\n📤 Uploading " + row.path + "...\n",
              failure("run", row.message)));
    // Only the first file reached the service.
    EXPECT_EQ(service_.requestCount(), before + 1);
  }
}

// Here the connection failure is worded "upload request failed", not create-job's "failed to
// connect to API".
TEST_F(JobsUploadTest, ServiceThatCannotBeReachedIsAnUploadRequestFailure) {
  writeFile("a.txt", "x");
  std::string closedUrl;
  {
    TestService gone;
    closedUrl = gone.url();
  }
  // runProcess is used directly because vornHere always takes the fixture environment, whose URL
  // must be replaced here.
  RunOptions options;
  options.args = {"run", "-w", "w", "-f", "a.txt", "s"};
  options.env = env();
  options.env["VORN_API_URL"] = closedUrl;
  options.workingDirectory = dir_.string();
  EXPECT_TRUE(
      ranAs(runProcess(options), 1, "📤 Uploading a.txt...\n",
            expectedFailure("run",
                            "failed to upload a.txt: upload request failed: Post \"" + closedUrl +
                                "/api/v1/vorn-files\": " + std::string(kAnyReason),
                            "\"" + closedUrl + "\"")));
}

// SHA-256 of the body vorn must send for `path`, read piece by piece.
std::string expectedBodySha256(const std::string& boundary, const std::string& name,
                               const std::string& path) {
  // The context is freed by EVP_MD_CTX_free whenever the unique_ptr goes out of scope.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  const std::string first = head(boundary, name);
  EVP_DigestUpdate(context.get(), first.data(), first.size());
  std::ifstream in(path, std::ios::binary);
  // The file is hashed in 1 MiB pieces, so the 300 MiB file is never fully in memory in the test
  // either.
  std::vector<char> buffer(1 << 20);
  // read() fails on the last short piece, but gcount() still reports its bytes, so that piece is
  // hashed. On the next pass gcount() is 0 and the loop ends.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(in.gcount()));
  }
  const std::string last = tail(boundary);
  EVP_DigestUpdate(context.get(), last.data(), last.size());
  // EVP_MAX_MD_SIZE holds any digest. For SHA-256, `size` comes back as 32.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context.get(), digest, &size);
  // Lowercase hex, high nibble first, giving 64 characters in the form bodySha256 is compared
  // against.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

// A sparse file of `size` bytes with a few marks written into it, so that
// content out of place changes the checksum.
std::string makeSparseFile(const std::filesystem::path& path, std::uint64_t size) {
  { std::ofstream create(path, std::ios::binary); }
  // Extends the empty file to `size` bytes, all zero.
  std::filesystem::resize_file(path, size);
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  // The marks are "mark" plus the offset in decimal. The one at 65536 overwrites all but the first
  // byte of the mark at 65535. The last mark sits 32 bytes from the end, and "mark314572768" (13
  // bytes) fits there.
  for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{65535}, std::uint64_t{65536},
                                 size / 3, size / 2 + 17, size - 32}) {
    file.seekp(static_cast<std::streamoff>(at));
    file << "mark" << at;
  }
  file.close();
  // All marks lie within the file, so writing them did not grow it.
  EXPECT_EQ(std::filesystem::file_size(path), size);
  return path.string();
}

TEST_F(JobsUploadTest, LargeFileIsStreamedWithTheExactBytes) {
  // 300 MiB = 314,572,800 bytes.
  constexpr std::uint64_t kSize = 300ull * 1024 * 1024;
  const std::string path = makeSparseFile(dir_ / "big.bin", kSize);
  service_.answer("POST", kFilesPath, jsonAnswer(200, R"({"file_id":"big"})"));
  acceptJob("job-1");
  RunOptions options;
  options.args = {"run", "--wait=false", "-w", "w", "-f", "big.bin", "s"};
  options.env = env();
  options.workingDirectory = dir_.string();
  // The limit is raised for the 300 MiB transfer.
  options.timeLimit = std::chrono::minutes(5);
  const RunResult result = runProcess(options);
  // Standard error is not a terminal: no progress bar, nothing extra.
  EXPECT_TRUE(ranAs(result, 0,
                    "📤 Uploading big.bin...\n✅ Uploaded: big.bin (big)\n🚀 Job started: job-1\n"
                    "📁 Workspace: w\n📎 Files: 1 uploaded\n\nUse 'vorn logs job-1' to view output\n",
                    ""));
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  const std::string boundary = boundaryOf(sent[0]);
  ASSERT_FALSE(boundary.empty());
  // Head for "big.bin" is 143 bytes and tail 40, so 314,572,983 bytes are expected.
  const std::uint64_t expectedSize =
      head(boundary, "big.bin").size() + kSize + tail(boundary).size();
  // The service did not keep this body. Size and SHA-256 are what prove the bytes arrived intact
  // and in order.
  EXPECT_FALSE(sent[0].bodyKept);
  EXPECT_EQ(sent[0].bodySize, expectedSize);
  EXPECT_EQ(sent[0].header("Content-Length"), std::to_string(expectedSize));
  EXPECT_EQ(sent[0].headerCount("Transfer-Encoding"), 0u);
  EXPECT_EQ(sent[0].bodySha256, expectedBodySha256(boundary, "big.bin", path));

  // vorn's own peak stayed far below the file's size: the file was never held
  // in memory.
  EXPECT_GT(result.peakRssKb, 0);
  // The limit is 100 MiB against a 300 MiB file, so the whole file cannot have been buffered.
  EXPECT_LT(result.peakRssKb, 100 * 1024) << "peak resident set of vorn, in KiB";
}

// What a terminal shows after `transcript`: carriage returns go back to the
// start of the line and overwrite it; trailing blanks are not shown.
std::vector<std::string> screenLines(const std::string& transcript) {
  // Starts with one empty line for text before the first newline.
  std::vector<std::string> lines(1);
  size_t column = 0;
  for (const char c : transcript) {
    // A carriage return moves to column 0 without clearing the line. Later, shorter text leaves
    // the old tail in place, as on a terminal.
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      // Each newline opens a new line. A transcript ending in "\n" therefore ends with an empty
      // line, as the expected list does.
      lines.emplace_back();
      column = 0;
    } else {
      std::string& line = lines.back();
      // Overwrite inside the line, or append past its end. Columns count bytes, which is enough
      // for comparing whole lines.
      if (column < line.size()) {
        line[column] = c;
      } else {
        line += c;
      }
      ++column;
    }
  }
  // For an all-blank line find_last_not_of gives npos. npos + 1 wraps to 0 and the whole line is
  // erased.
  for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
  return lines;
}

TEST_F(JobsUploadTest, ProgressBarOnATerminalDisappearsAtTheEnd) {
  // script(1) runs vorn on a pseudo-terminal. Without it the bar cannot be seen, so the test is
  // skipped.
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "needs script(1) for a terminal";
  constexpr std::uint64_t kSize = 64ull * 1024 * 1024;
  makeSparseFile(dir_ / "big.bin", kSize);
  service_.answer("POST", kFilesPath, jsonAnswer(200, R"({"file_id":"big"})"));
  acceptJob("job-1");
  RunOptions options;
  options.executable = "/usr/bin/script";
  // -q hides script's own messages, -e returns vorn's exit code, -c gives the command line, and
  // /dev/null discards the typescript file. vorn's screen output arrives on script's standard
  // output.
  options.args = {"-qec", vornBinary() + " run --wait=false -w w -f big.bin s", "/dev/null"};
  options.env = env();
  // Fixes the terminal width the bar is drawn for.
  options.env["COLUMNS"] = "80";
  options.workingDirectory = dir_.string();
  options.timeLimit = std::chrono::minutes(2);
  const RunResult result = runProcess(options);
  ASSERT_EQ(result.exitCode, 0) << result.describe();
  // The bar was drawn (a body over 1 MiB shows it at once) ...
  EXPECT_NE(result.out.find("%  "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" / 64.0 MiB"), std::string::npos) << result.out;
  // ... and nothing of it is left on the screen.
  EXPECT_EQ(
      screenLines(result.out),
      (std::vector<std::string>{"📤 Uploading big.bin...", "✅ Uploaded: big.bin (big)",
                                "🚀 Job started: job-1", "📁 Workspace: w", "📎 Files: 1 uploaded", "",
                                "Use 'vorn logs job-1' to view output", ""}));
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  // The size is the 64 MiB file plus head and tail, as in the non-terminal run.
  EXPECT_EQ(sent[0].bodySize,
            head(boundaryOf(sent[0]), "big.bin").size() + kSize + tail(boundaryOf(sent[0])).size());
}

}  // namespace
}  // namespace vorn::test
