// The completion wait and the submission against a scripted transport and a
// clock that records its sleeps, so the order of fetches, pauses and reads
// of the clock is checked without waiting.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/http.hpp"
#include "jobs/clock.hpp"
#include "jobs/submit.hpp"
#include "jobs/wait.hpp"

namespace {

// Everything the operations did, in order: "GET /path", "sleep 500",
// "seconds", "nanoseconds".
using Events = std::vector<std::string>;

// Records each request as "METHOD /path" into the shared events and answers it from a per-request
// queue of scripted responses.
class ScriptedTransport final : public api::HttpTransport {
 public:
  explicit ScriptedTransport(Events& events) : events_(events) {}

  // Answers for "METHOD /path" in turn; the last repeats.
  void script(const std::string& request, std::vector<api::HttpResponse> answers) {
    // Replaces any earlier script for the same key, so each table row starts fresh; answers must
    // not be empty, since send reads front().
    answers_[request] = std::deque<api::HttpResponse>(answers.begin(), answers.end());
  }
  // Requests for "METHOD /path" get no answer from now on.
  void forget(const std::string& request) { answers_.erase(request); }

  base::Result<api::HttpResponse> send(const api::HttpRequest& request) override {
    // The URL must begin with kBase; the rest, with any percent-encoding as sent, forms the key.
    const std::string path = request.url.substr(std::string(kBase).size());
    const std::string key = request.method + " " + path;
    // Recorded before the lookup, so refused requests also appear in the events.
    events_.push_back(key);
    // The body is read fully before answering, so a read error from the source fails the send.
    if (request.source != nullptr) {
      // Drain the streamed body as a transport would.
      std::string buffer(4096, '\0');
      std::uint64_t left = request.source->size();
      while (left > 0) {
        auto n = request.source->read(buffer.data(), buffer.size());
        if (!n) return base::fail(n.error());
        left -= *n;
      }
    }
    auto found = answers_.find(key);
    // With no script the send fails; the client reports this as "Get \"<url>\": connection
    // refused" in the tests below.
    if (found == answers_.end()) return base::fail("connection refused");
    api::HttpResponse response = found->second.front();
    // Pops only while more than one answer remains, so the last one repeats for every later
    // request.
    if (found->second.size() > 1) found->second.pop_front();
    return response;
  }

  // Given to the client as its base URL and cut from each request URL again in send.
  static constexpr std::string_view kBase = "http://service.test";

 private:
  Events& events_;
  std::map<std::string, std::deque<api::HttpResponse>> answers_;
};

// Logs each wall-clock read and each sleep into the same list as the transport, so tests see how
// the calls interleave; both wall-clock readings give the same fixed instant, 1,734,000,000
// seconds.
class RecordingClock final : public jobs::Clock {
 public:
  explicit RecordingClock(Events& events) : events_(events) {}
  std::int64_t nowSeconds() override {
    events_.push_back("seconds");
    return 1'734'000'000;
  }
  std::int64_t nowNanoseconds() override {
    events_.push_back("nanoseconds");
    return 1'734'000'000'000'000'000;
  }
  // Time passes only in sleeps.
  std::int64_t steadyNanoseconds() override { return steady_; }
  // Steady time grows by exactly the sum of the sleeps; for example 60 sleeps of 500 ms add
  // 30,000,000,000 ns.
  void sleepFor(std::chrono::milliseconds duration) override {
    events_.push_back("sleep " + std::to_string(duration.count()));
    steady_ += std::chrono::nanoseconds(duration).count();
  }

 private:
  Events& events_;
  std::int64_t steady_ = 0;
};

// Standard output and standard error of the process, caught in temporary
// files while `body` runs.
struct Captured {
  std::string out;
  std::string err;
};

// rewind is needed because writing during capture left the file position at the end.
std::string readAll(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  return text;
}

// C stdio is flushed first so output buffered earlier does not land in the capture; descriptors 1
// and 2 are pointed at temporary files with dup2 while body runs, then restored from the saved
// copies, which are closed.
Captured capture(const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int savedOut = ::dup(STDOUT_FILENO);
  const int savedErr = ::dup(STDERR_FILENO);
  ::dup2(::fileno(out), STDOUT_FILENO);
  ::dup2(::fileno(err), STDERR_FILENO);
  body();
  ::dup2(savedOut, STDOUT_FILENO);
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedOut);
  ::close(savedErr);
  Captured captured{readAll(out), readAll(err)};
  std::fclose(out);
  std::fclose(err);
  return captured;
}

// Status defaults to 200; the third member is left empty.
api::HttpResponse json(std::string body, long status = 200) {
  return {status, std::move(body), {}};
}

class CompletionWaitTest : public ::testing::Test {
 protected:
  // The transport hook is process-wide, so TearDown clears it before the fixture's transport_ is
  // destroyed.
  void SetUp() override { api::setHttpTransportForTesting(&transport_); }
  void TearDown() override { api::setHttpTransportForTesting(nullptr); }

  // Built from kBase so every request URL starts with the prefix the transport strips.
  api::Client client_{api::Settings{std::string(ScriptedTransport::kBase), "token", false}};
  Events events_;
  // transport_ and clock_ both write into events_, which is declared before them and so is
  // constructed first.
  ScriptedTransport transport_{events_};
  RecordingClock clock_{events_};
};

// Keys as the transport records the status and log requests for job-1.
const std::string kStatus = "GET /api/v1/vorn-jobs/job-1/status";
const std::string kLogs = "GET /api/v1/vorn-jobs/job-1/logs";

// The first fetch is immediate and every unfinished status is followed by a 500 ms sleep; after
// "completed" the log is fetched once, the picked stdout text is printed, then a blank line and
// the summary.
TEST_F(CompletionWaitTest, FetchesAtOnceThenEveryHalfSecondUntilCompleted) {
  transport_.script(kStatus, {json(R"({"status":"pending"})"), json(R"({"status":"running"})"),
                              json(R"({"status":"completed","exit_code":0})")});
  transport_.script(kLogs, {json(R"({"logs":[{"source":"stdout","message":"hi\n"}]})")});
  base::Result<int> result;
  const Captured io = capture(
      [&] { result = jobs::waitForCompletion(client_, "job-1", false, false, 8080, clock_); });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, 0);
  EXPECT_EQ(events_, (Events{kStatus, "sleep 500", kStatus, "sleep 500", kStatus, kLogs}));
  EXPECT_EQ(io.out, "hi\n\n✅ Completed (exit code: 0)\n");
  EXPECT_EQ(io.err, "");
}

// Only exact lower-case "completed" or "error" end the wait: "Completed", "ERROR", an unparsable
// body and "running" are all polled through, and their exit_code values are ignored. The fifth
// answer ends the loop, and on an error outcome nothing goes to stdout.
TEST_F(CompletionWaitTest, OnlyExactEndingWordsEndTheLoop) {
  transport_.script(kStatus, {json(R"({"status":"Completed","exit_code":1})"),
                              json(R"({"status":"ERROR","exit_code":1})"), json("not json"),
                              json(R"({"status":"running","exit_code":1})"),
                              json(R"({"status":"error","exit_code":2})")});
  transport_.script(kLogs, {json("{}")});
  base::Result<int> result;
  const Captured io = capture(
      [&] { result = jobs::waitForCompletion(client_, "job-1", false, false, 8080, clock_); });
  ASSERT_FALSE(result);
  // The record that ended the loop gives the exit code.
  EXPECT_EQ(result.error().message(), "job failed with exit code 2");
  EXPECT_EQ(events_, (Events{kStatus, "sleep 500", kStatus, "sleep 500", kStatus, "sleep 500",
                             kStatus, "sleep 500", kStatus, kLogs}));
  EXPECT_EQ(io.out, "");
}

// With the third argument true, "running" ends the wait after one fetch with no sleep, and the log
// is still fetched.
TEST_F(CompletionWaitTest, RunningEndsAPersistentWaitAtOnce) {
  transport_.script(kStatus, {json(R"({"status":"running","subdomain":"abc"})")});
  transport_.script(kLogs, {json("{}")});
  base::Result<int> result;
  const Captured io = capture(
      [&] { result = jobs::waitForCompletion(client_, "job-1", true, false, 8080, clock_); });
  ASSERT_TRUE(result);
  EXPECT_EQ(events_, (Events{kStatus, kLogs}));
  EXPECT_EQ(io.out, "\n🔄 Running (persistent)\n");
}

// The id is percent-encoded in the path as job%2F2, which has no script, so the transport error
// comes back with the method and the full URL in front and no "failed to get job status" prefix.
TEST_F(CompletionWaitTest, FailedStatusFetchEndsTheWaitWithItsError) {
  transport_.script(kStatus, {json(R"({"status":"pending"})")});
  base::Result<int> result;
  capture([&] {
    // The second fetch finds no answer scripted for another job.
    result = jobs::waitForCompletion(client_, "job/2", false, false, 8080, clock_);
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Get \"http://service.test/api/v1/vorn-jobs/job%2F2/status\": connection refused");
}

TEST_F(CompletionWaitTest, TheJobsExitCodeIsTheExitStatus) {
  struct Row {
    const char* status;
    std::int64_t exitCode;
    int expected;  // vorn's exit status
    bool fails;
  };
  // The exit status equals exit_code when it lies in 0 to 255 and is 1 otherwise, so 256 and -1
  // both give 1. "completed" returns that value; "error" fails with the raw code in the message
  // and the mapped value as exitStatus, so "error" with code 0 still exits with 1.
  const Row rows[] = {
      {"completed", 0, 0, false},   {"completed", 2, 2, false},  {"completed", 255, 255, false},
      {"completed", 256, 1, false}, {"completed", -1, 1, false}, {"error", 0, 1, true},
      {"error", 2, 2, true},        {"error", 255, 255, true},   {"error", 256, 1, true},
      {"error", -1, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.status) + " " + std::to_string(row.exitCode));
    // Each row rescripts both keys, replacing the previous row's queues; events_ keeps growing
    // across rows since it is not checked here.
    transport_.script(kStatus, {json(R"({"status":")" + std::string(row.status) +
                                     R"(","exit_code":)" + std::to_string(row.exitCode) + "}")});
    transport_.script(kLogs, {json("{}")});
    base::Result<int> result;
    const Captured io = capture(
        [&] { result = jobs::waitForCompletion(client_, "job-1", false, false, 8080, clock_); });
    if (row.fails) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(),
                "job failed with exit code " + std::to_string(row.exitCode));
      EXPECT_EQ(result.error().exitStatus(), row.expected);
      EXPECT_EQ(io.out, "");
    } else {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, row.expected);
      EXPECT_EQ(io.out, "\n✅ Completed (exit code: " + std::to_string(row.exitCode) + ")\n");
    }
  }
}

// How status answers other than 2xx steer the wait: busy answers and a
// short-lived 404 are waited through, the rest end it at once.
TEST_F(CompletionWaitTest, StatusAnswersThatMayChangeAreWaitedThrough) {
  const api::HttpResponse completed = json(R"({"status":"completed","exit_code":0})");
  struct Row {
    const char* name;
    std::vector<api::HttpResponse> answers;
    size_t fetches;       // status requests made
    std::string failure;  // empty: the wait ends with the completed job
  };
  // The first 404 comes at t = 0 and, after 60 sleeps, the 61st comes at 30 s; a 404 streak that
  // has lasted 30 s of steady time ends the wait.
  std::vector<api::HttpResponse> notFoundTooLong(62, json("no such job", 404));
  // Here the 61st answer, at 30 s, is the completed record, so the wait succeeds.
  std::vector<api::HttpResponse> notFoundForAWhile(60, json("no such job", 404));
  notFoundForAWhile.push_back(completed);
  // The 503 answers reset the streak: two 404s, 59 busy answers, then 59 404s spanning 29 s, then
  // completed, for 121 fetches.
  std::vector<api::HttpResponse> notFoundTwice = {json("gone", 404), json("gone", 404)};
  notFoundTwice.insert(notFoundTwice.end(), 59, json("busy", 503));
  notFoundTwice.insert(notFoundTwice.end(), 59, json("gone", 404));
  notFoundTwice.push_back(completed);
  // 401, 403 and a 302 end the wait after one fetch, with status and body in the message and exit
  // status 1; 503, 408, 429 and 502 are polled through.
  const std::vector<Row> rows = {
      {"unauthorized",
       {json(R"({"error":"bad token"})", 401)},
       1,
       R"(failed to get job status: API error (401): {"error":"bad token"})"},
      {"forbidden", {json("no", 403)}, 1, "failed to get job status: API error (403): no"},
      {"a redirect that was not followed",
       {json("", 302)},
       1,
       "failed to get job status: API error (302): "},
      {"busy then completed",
       {json("busy", 503), json("timeout", 408), json("slow down", 429), json("bad gateway", 502),
        completed},
       5,
       ""},
      // 60 pauses of 500 ms make 30 s: the 61st answer comes just in time.
      {"404 for less than 30 s", notFoundForAWhile, 61, ""},
      {"404 for 30 s", notFoundTooLong, 61,
       "failed to get job status: API error (404): no such job"},
      {"404 streaks broken by another answer", notFoundTwice, 121, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared for each row because fetch counts are checked per row.
    events_.clear();
    transport_.script(kStatus, row.answers);
    transport_.script(kLogs, {json("{}")});
    base::Result<int> result;
    const Captured io = capture(
        [&] { result = jobs::waitForCompletion(client_, "job-1", false, false, 8080, clock_); });
    EXPECT_EQ(std::count(events_.begin(), events_.end(), kStatus),
              static_cast<std::ptrdiff_t>(row.fetches));
    if (row.failure.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(io.out, "\n✅ Completed (exit code: 0)\n");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), row.failure);
      EXPECT_EQ(result.error().exitStatus(), 1);
      // Nothing of the job is printed, and its log is not asked for.
      EXPECT_EQ(io.out, "");
      EXPECT_EQ(std::count(events_.begin(), events_.end(), kLogs), 0);
    }
  }
}

// A failed log fetch, whether a 500 answer or no answer, writes one warning line to stderr; the
// status record still decides the outcome, here exit status 3 from exit_code 3.
TEST_F(CompletionWaitTest, ALogThatCannotBeHadIsAWarningAndTheOutcomeFollows) {
  struct Row {
    const char* name;
    bool answered;
    api::HttpResponse logs;
    std::string warning;
  };
  const Row rows[] = {
      {"refused", true, json("internal", 500),
       "Warning: failed to get job output: API error (500): internal\n"},
      {"no answer", false, json(""),
       "Warning: failed to get job output: Get "
       "\"http://service.test/api/v1/vorn-jobs/job-1/logs\": connection refused\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    transport_.script(kStatus, {json(R"({"status":"error","exit_code":3})")});
    // Drops the previous row's log script so the "no answer" row truly has none.
    transport_.forget(kLogs);
    if (row.answered) transport_.script(kLogs, {row.logs});
    base::Result<int> result;
    const Captured io = capture(
        [&] { result = jobs::waitForCompletion(client_, "job-1", false, false, 8080, clock_); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "job failed with exit code 3");
    EXPECT_EQ(result.error().exitStatus(), 3);
    EXPECT_EQ(io.err, row.warning);
  }
}

// Each listed path is uploaded, so the same path given twice makes two uploads, each preceded by a
// nanosecond clock read. The seconds clock is read once after the uploads and before the job is
// created, and the printed workspace name ends with that value, 1734000000.
TEST_F(CompletionWaitTest, WorkspaceNameIsMadeAfterTheUploadsJustBeforeTheJob) {
  transport_.script("POST /api/v1/vorn-files",
                    {json(R"({"file_id":"f1"})"), json(R"({"file_id":"f2"})")});
  transport_.script("POST /api/v1/vorn-jobs", {json(R"({"request_id":"job-1"})")});
  const std::string file = ::testing::TempDir() + "vorn-wait-test-upload.txt";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("data", f);
  std::fclose(f);

  jobs::RunRequest request;
  request.script = "echo hi";
  // With wait false no status polling follows, so the events end with the job request.
  request.wait = false;
  request.files = {file, file};
  base::Result<int> result;
  const Captured io = capture([&] { result = jobs::runJobWithFiles(client_, request, clock_); });
  // Removed before the assertions so a failed ASSERT does not leave the file behind.
  std::remove(file.c_str());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(events_, (Events{"nanoseconds", "POST /api/v1/vorn-files", "nanoseconds",
                             "POST /api/v1/vorn-files", "seconds", "POST /api/v1/vorn-jobs"}));
  EXPECT_NE(io.out.find("📁 Workspace: vorn-1734000000\n"), std::string::npos) << io.out;
}

}  // namespace
