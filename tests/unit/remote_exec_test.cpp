// The readiness wait of `vorn ssh` and the hand-over to ssh, against a
// scripted transport, a clock that records its pauses and a launcher that
// records what it was asked to run, so the 30 tries cost no time.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/http.hpp"
#include "jobs/clock.hpp"
#include "remote/exec.hpp"
#include "remote/launcher.hpp"
#include "remote/ssh_transport.hpp"

namespace remote {
namespace {

// What happened, in order: "GET /path", "sleep 1000", "run ssh <args...>".
using Events = std::vector<std::string>;

// ScriptedTransport removes kBase.size() characters from each URL to build its key, so every
// request must begin with this base; client() uses the same string.
constexpr std::string_view kBase = "http://service.test";

// Registers itself as the process-wide HTTP transport for its lifetime and unregisters in the
// destructor, so only one should exist at a time. Copying is deleted because a copy would
// unregister twice.
class ScriptedTransport final : public api::HttpTransport {
 public:
  explicit ScriptedTransport(Events& events) : events_(events) {
    api::setHttpTransportForTesting(this);
  }
  ~ScriptedTransport() override { api::setHttpTransportForTesting(nullptr); }
  ScriptedTransport(const ScriptedTransport&) = delete;
  ScriptedTransport& operator=(const ScriptedTransport&) = delete;

  // Answers for "METHOD /path" in turn; the last repeats. Unscripted
  // requests fail in transport.
  void script(const std::string& request, std::vector<api::HttpResponse> answers) {
    // Scripting the same request again replaces its queue, which session relies on to give each
    // row fresh status answers.
    answers_[request] = std::deque<api::HttpResponse>(answers.begin(), answers.end());
  }

  base::Result<api::HttpResponse> send(const api::HttpRequest& request) override {
    const std::string key = request.method + " " + request.url.substr(kBase.size());
    // The request is recorded before the lookup, so unscripted requests that fail still appear in
    // the event list.
    events_.push_back(key);
    auto found = answers_.find(key);
    if (found == answers_.end()) return base::fail("connection refused");
    api::HttpResponse response = found->second.front();
    // An answer is popped only while more than one remains. With {pending, running}, the first
    // fetch gets pending and every later fetch gets running.
    if (found->second.size() > 1) found->second.pop_front();
    return response;
  }

 private:
  Events& events_;
  std::map<std::string, std::deque<api::HttpResponse>> answers_;
};

// The wall clock is fixed at 0, and steady time advances only by the amounts slept. A
// deadline-based wait therefore sees exactly the pauses it asked for.
class RecordingClock final : public jobs::Clock {
 public:
  explicit RecordingClock(Events& events) : events_(events) {}
  std::int64_t nowSeconds() override { return 0; }
  std::int64_t nowNanoseconds() override { return 0; }
  // Time passes only in sleeps.
  std::int64_t steadyNanoseconds() override { return steady_; }
  void sleepFor(std::chrono::milliseconds duration) override {
    events_.push_back("sleep " + std::to_string(duration.count()));
    // A 1000 ms pause adds 1,000,000,000 ns.
    steady_ += std::chrono::nanoseconds(duration).count();
  }

 private:
  Events& events_;
  std::int64_t steady_ = 0;
};

// Records the run and, while "ssh" runs, the key file's mode and bytes.
class RecordingLauncher final : public Launcher {
 public:
  // Every run returns the same ProcessEnd given here.
  RecordingLauncher(Events& events, ProcessEnd end) : events_(events), end_(end) {}
  base::Result<ProcessEnd> run(const std::string& program,
                               const std::vector<std::string>& args) override {
    std::string line = "run " + program;
    for (size_t i = 0; i < args.size(); ++i) {
      line += " " + args[i];
      // Keeps the argument that follows -i. The i + 1 bound stops a trailing -i from reading past
      // the end.
      if (args[i] == "-i" && i + 1 < args.size()) keyPath = args[i + 1];
    }
    events_.push_back(line);
    if (!keyPath.empty()) {
      struct stat info {};
      // The mask keeps the permission, setuid, setgid and sticky bits. The mode is 0 when stat
      // fails, meaning the key file did not exist while ssh was being run.
      keyMode = ::stat(keyPath.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
    }
    return end_;
  }

  std::string keyPath;
  unsigned keyMode = 0;

 private:
  Events& events_;
  ProcessEnd end_;
};

// Standard output while `body` runs, caught in a temporary file.
std::string captureOut(const std::function<void()>& body) {
  // Flushing first keeps output that was already buffered out of the capture.
  std::fflush(stdout);
  std::FILE* out = std::tmpfile();
  // The original descriptor is saved so it can be restored after body.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(out), STDOUT_FILENO);
  body();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string text;
  // The temporary file is read from its start, and fclose then discards it.
  std::rewind(out);
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, n);
  std::fclose(out);
  return text;
}

// Builds a response from a status and a body, leaving its third member empty.
api::HttpResponse json(long status, std::string body) {
  return api::HttpResponse{status, std::move(body), {}};
}

class SshToVMTest : public ::testing::Test {
 protected:
  // Scripts the calls every session shares: an empty job list, a creation that returns request id
  // vm-1, and access with host proxy, port 22 and key KEY. Status answers are scripted per
  // session.
  void SetUp() override {
    transport_.script("GET /api/v1/vorn-jobs?page_size=100", {json(200, R"({"jobs":[]})")});
    transport_.script("POST /api/v1/vorn-jobs", {json(200, R"({"request_id":"vm-1"})")});
    transport_.script("POST /api/v1/vorn-jobs/vm-1/access",
                      {json(200, R"({"ssh_host":"proxy","ssh_port":22,"ssh_private_key":"KEY"})")});
  }

  api::Client client() const {
    return api::Client(api::Settings{std::string(kBase), "tok", false});
  }

  // The events of a session that fetched the status `fetches` times.
  Events expectedEvents(int fetches, bool sleepAfterLast, const std::string& keyPath) const {
    // For example, fetches 3 with sleepAfterLast false gives list, create, GET, sleep, GET, sleep,
    // GET, access, then the ssh run.
    Events events = {"GET /api/v1/vorn-jobs?page_size=100", "POST /api/v1/vorn-jobs"};
    for (int i = 0; i < fetches; ++i) {
      events.push_back("GET /api/v1/vorn-jobs/vm-1/status");
      if (i + 1 < fetches || sleepAfterLast) events.push_back("sleep 1000");
    }
    events.push_back("POST /api/v1/vorn-jobs/vm-1/access");
    // The key path is taken from the launcher because sshToVM chooses the temporary file itself.
    events.push_back(
        "run ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o "
        "LogLevel=ERROR -p 22 -i " +
        keyPath + " root@proxy");
    return events;
  }

  // Runs sshToVM afresh with `statuses` answering the status fetches in
  // turn; `out` gets what it printed.
  base::Result<void> session(std::vector<api::HttpResponse> statuses, Launcher& launcher,
                             std::string& out) {
    // Clearing events_ and re-scripting the status lets one fixture run several table rows.
    events_.clear();
    transport_.script("GET /api/v1/vorn-jobs/vm-1/status", std::move(statuses));
    auto api = client();
    base::Result<void> result;
    // The result is assigned inside the lambda because captureOut returns only the printed text.
    out = captureOut([&] { result = sshToVM(api, "ws", launcher, clock_); });
    return result;
  }

  // transport_ and clock_ keep references to events_, so events_ must be declared first to be
  // constructed before them.
  Events events_;
  ScriptedTransport transport_{events_};
  RecordingClock clock_{events_};
};

TEST_F(SshToVMTest, WaitsUntilTheVMRuns) {
  struct Row {
    std::string name;
    std::vector<api::HttpResponse> statuses;
    int fetches;
    bool sleepAfterLast;
  };
  const api::HttpResponse pending = json(200, R"({"status":"pending"})");
  const api::HttpResponse running = json(200, R"({"status":"running"})");
  // Responses of 500, 404, 503, 429 and 408 are all retried. "Running" with a capital R does not
  // count as running, so that row waits all 30 tries.
  const std::vector<Row> rows = {
      {"running at once", {running}, 1, false},
      {"running on the third try", {pending, json(500, "<html>"), running}, 3, false},
      // A service may not know a job for a moment after creating it.
      {"not known at first",
       {json(404, "no such job"), json(404, "no such job"), running},
       3,
       false},
      {"busy, then running",
       {json(503, "busy"), json(429, "slow"), json(408, ""), running},
       4,
       false},
      // Never running: 30 tries, each followed by a pause, then on anyway.
      {"never running", {pending}, 30, true},
      {"status word compared exactly", {json(200, R"({"status":"Running"})")}, 30, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingLauncher launcher(events_, ProcessEnd{});
    std::string out;
    const base::Result<void> result = session(row.statuses, launcher, out);
    // GoogleTest evaluates the streamed message only on failure, so error() is never called on a
    // successful result.
    EXPECT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(events_, expectedEvents(row.fetches, row.sleepAfterLast, launcher.keyPath));
    // 0600 is the mode the key file had while ssh ran; the next check shows it is removed
    // afterwards.
    EXPECT_EQ(launcher.keyMode, 0600u);
    EXPECT_FALSE(std::filesystem::exists(launcher.keyPath));
    // The printed text is the same for every row, which shows that retries print nothing.
    EXPECT_EQ(out,
              "🔄 Starting VM with workspace 'ws'...\n📦 Job: vm-1\n⏳ Waiting for VM to be ready...\n"
              "🔑 Enabling SSH proxy...\n🔗 Connecting via SSH proxy to proxy:22...\n\n");
  }
}

TEST_F(SshToVMTest, FailedFetchesAreRetriedSilently) {
  // No status answer scripted: every fetch fails in transport.
  RecordingLauncher launcher(events_, ProcessEnd{});
  auto api = client();
  base::Result<void> result;
  captureOut([&] { result = sshToVM(api, "ws", launcher, clock_); });
  // Even when all 30 fetches fail, the session still enables access, runs ssh and succeeds.
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(events_, expectedEvents(30, true, launcher.keyPath));
}

TEST_F(SshToVMTest, AStatusAnswerThatWillNotChangeEndsTheWait) {
  struct Row {
    std::string name;
    std::vector<api::HttpResponse> statuses;
    int fetches;
    std::string failure;
  };
  const std::vector<Row> rows = {
      {"token revoked",
       {json(401, "unauthorized")},
       1,
       "failed to get job status: API error (401): unauthorized"},
      {"pending, then refused",
       {json(200, R"({"status":"pending"})"), json(403, "no")},
       2,
       "failed to get job status: API error (403): no"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingLauncher launcher(events_, ProcessEnd{});
    std::string out;
    const base::Result<void> result = session(row.statuses, launcher, out);
    // ASSERT returns from the whole test, so any remaining rows are skipped after a failure.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), row.failure);
    // Neither SSH access nor ssh itself.
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "GET /api/v1/vorn-jobs/vm-1/status"),
              row.fetches);
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "POST /api/v1/vorn-jobs/vm-1/access"), 0);
  }
}

// A normal exit passes its status through, a signalled end becomes 255, and a launcher error is
// returned as the error itself.
TEST(ExecViaSSH, OutcomesOfTheRun) {
  struct Row {
    std::string name;
    base::Result<ProcessEnd> end;
    base::Result<int> expected;
  };
  const std::vector<Row> rows = {
      {"success", ProcessEnd{false, 0, false}, 0},
      {"remote status", ProcessEnd{false, 3, false}, 3},
      {"ssh's own failure", ProcessEnd{false, 255, false}, 255},
      {"signal", ProcessEnd{true, 9, false}, 255},
      {"not started", base::fail("exec: \"ssh\": executable file not found in $PATH"),
       base::fail("exec: \"ssh\": executable file not found in $PATH")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Events events;
    // A new transport per row; it unregisters when the iteration ends.
    ScriptedTransport transport(events);
    transport.script("POST /api/v1/vorn-jobs/j/access",
                     {json(200, R"({"ssh_host":"h","ssh_port":22,"ssh_private_key":"KEY"})")});
    class FixedLauncher final : public Launcher {
     public:
      explicit FixedLauncher(base::Result<ProcessEnd> end) : end_(std::move(end)) {}
      base::Result<ProcessEnd> run(const std::string&,
                                   const std::vector<std::string>& args) override {
        // Index 9 is the key path when the arguments start as in the sshToVM run: three -o pairs
        // at 0 to 5, -p 22 at 6 and 7, and -i at 8. at() throws if there are fewer.
        keyPath = args.at(9);
        // Checked at run time, so it shows the key was written before ssh was started.
        keyExisted = std::filesystem::exists(keyPath);
        return end_;
      }
      std::string keyPath;
      bool keyExisted = false;

     private:
      base::Result<ProcessEnd> end_;
    } launcher(row.end);
    api::Client api(api::Settings{std::string(kBase), "tok", false});
    base::Result<int> result;
    captureOut([&] { result = execViaSSH(api, "j", "cmd", launcher); });
    // Presence is compared first, so the value or message below is only read when both results
    // agree.
    ASSERT_EQ(result.has_value(), row.expected.has_value());
    if (result) {
      EXPECT_EQ(*result, *row.expected);
    } else {
      EXPECT_EQ(result.error().message(), row.expected.error().message());
    }
    // The key was present during the run and removed afterwards, even in the row where the
    // launcher fails.
    EXPECT_TRUE(launcher.keyExisted);
    EXPECT_FALSE(std::filesystem::exists(launcher.keyPath));
  }
}

}  // namespace
}  // namespace remote
