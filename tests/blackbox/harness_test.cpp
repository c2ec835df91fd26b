// Tests of the black-box harness itself: the child-process runner and the
// test job service. Only properties later tests rely on are checked.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/process.hpp"
#include "tests/support/test_service.hpp"

namespace vorn::test {
namespace {

// The child gets only basicEnvironment, so nothing from the test process's environment leaks into
// the script.
RunOptions shell(const std::string& script) {
  RunOptions options;
  options.executable = "/bin/sh";
  options.args = {"-c", script};
  options.env = basicEnvironment();
  return options;
}

// Separately, stdout and stderr land in their own strings. With mergeOutput both go into out in
// the order written and err stays empty. The exit code is kept either way.
TEST(ProcessRunner, KeepsTheStreamsApartOrInWriteOrder) {
  const std::string script = "echo a; echo b >&2; echo c; exit 3";
  const RunResult apart = runProcess(shell(script));
  EXPECT_EQ(apart.out, "a\nc\n");
  EXPECT_EQ(apart.err, "b\n");
  EXPECT_EQ(apart.exitCode, 3);

  RunOptions options = shell(script);
  options.mergeOutput = true;
  const RunResult merged = runProcess(options);
  EXPECT_EQ(merged.out, "a\nb\nc\n");
  EXPECT_EQ(merged.err, "");
  EXPECT_EQ(merged.exitCode, 3);
}

// The child blocks on a full stderr pipe before it writes any stdout, so this finishes only if the
// runner reads both streams while the child runs. A false timedOut shows no kill was needed.
TEST(ProcessRunner, LargeOutputOnBothStreamsDoesNotBlock) {
  // Far more than a pipe holds, first all on stderr, then all on stdout.
  const RunResult result =
      runProcess(shell("head -c 1000000 /dev/zero >&2; head -c 1500000 /dev/zero"));
  EXPECT_EQ(result.err.size(), 1000000u);
  EXPECT_EQ(result.out.size(), 1500000u);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_FALSE(result.timedOut);
}

// 300000 bytes is also more than a pipe holds, so the input must keep being written while cat's
// echo is read back.
TEST(ProcessRunner, FeedsStandardInputAndClosesIt) {
  RunOptions options = shell("cat; echo end");
  std::string input(300000, 'x');
  options.stdinText = input;
  RunResult result = runProcess(options);
  EXPECT_EQ(result.out, input + "end\n");

  // Without text the child reads end of input at once instead of waiting.
  result = runProcess(shell("cat; echo end"));
  EXPECT_EQ(result.out, "end\n");
  EXPECT_FALSE(result.timedOut);
}

// With no env given the child's environment is empty, so env prints nothing. With basicEnvironment
// the VORN_TOKEN set in this process still must not appear, while an added variable does.
TEST(ProcessRunner, PassesOnlyTheGivenEnvironment) {
  ::setenv("VORN_TOKEN", "from-the-test-process", 1);
  RunOptions options;
  options.executable = "/usr/bin/env";
  RunResult result = runProcess(options);
  EXPECT_EQ(result.out, "");

  options.env = basicEnvironment();
  options.env["EXTRA"] = "1";
  result = runProcess(options);
  EXPECT_EQ(result.out.find("VORN_"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("EXTRA=1\n"), std::string::npos) << result.out;
  ::unsetenv("VORN_TOKEN");
}

// workingDirectory sets the child's current folder, as pwd shows.
TEST(ProcessRunner, RunsInTheGivenFolder) {
  RunOptions options = shell("pwd");
  options.workingDirectory = "/";
  EXPECT_EQ(runProcess(options).out, "/\n");
}

// After the 300 ms limit the child is killed with SIGKILL. Output written before the kill is still
// returned, and "never" does not appear.
TEST(ProcessRunner, KillsAChildThatOutlivesTheTimeLimit) {
  // The shell's own child keeps the pipes open too; it must not keep the
  // runner waiting.
  RunOptions options = shell("echo started; sleep 60; echo never");
  options.timeLimit = std::chrono::milliseconds(300);
  const RunResult result = runProcess(options);
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(result.out, "started\n");
}

// exec puts sleep in the shell's place, so SIGTERM reaches it directly. sendSignal is true while
// the child lives and false once wait has reaped it.
TEST(ProcessRunner, DeliversASignalWhileTheChildRuns) {
  ChildProcess child(shell("exec sleep 60"));
  ASSERT_GT(child.pid(), 0);
  EXPECT_TRUE(child.sendSignal(SIGTERM));
  const RunResult& result = child.wait();
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_FALSE(result.timedOut);
  EXPECT_FALSE(child.sendSignal(SIGTERM));  // already reaped
}

// outputSoFar exposes stdout before exit. It is polled every 10 ms for up to 20 s, and what it
// showed must still be in the final result after the signal.
TEST(ProcessRunner, ShowsStandardOutputWhileTheChildRuns) {
  ChildProcess child(shell("echo ready; exec sleep 60"));
  ASSERT_GT(child.pid(), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (child.outputSoFar() != "ready\n" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(child.outputSoFar(), "ready\n");
  EXPECT_TRUE(child.sendSignal(SIGTERM));
  EXPECT_EQ(child.wait().out, "ready\n");
}

// peakRssKb is per child. The large row needs at least 204800 KB (200 MiB) and under 400 MiB; the
// shell row must stay below 120 MiB.
TEST(ProcessRunner, ReportsEachChildsOwnPeakMemory) {
  // The large child comes first: a peak over all children reaped so far
  // would show it again for the small one.
  struct Row {
    const char* name;
    std::string script;
    long atLeastKb;
    long belowKb;
  };
  const Row rows[] = {
      {"200 MiB held", "exec python3 -c \"data = b'x' * (200 << 20)\"", 200 * 1024, 400 * 1024},
      // A child started by posix_spawn (vfork) counts the test process's own
      // high-water mark until it runs its program, so "small" is whatever
      // this test process is: far below the large child's 200 MiB.
      {"a shell alone", "exit 0", 1, 120 * 1024},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RunResult result = runProcess(shell(row.script));
    ASSERT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_GE(result.peakRssKb, row.atLeastKb);
    EXPECT_LT(result.peakRssKb, row.belowKb);
  }
}

// A program that cannot start is reported through a non-empty startError.
TEST(ProcessRunner, ReportsAProgramThatCannotStart) {
  RunOptions options;
  options.executable = "/nonexistent/program";
  const RunResult result = runProcess(options);
  EXPECT_NE(result.startError, "");
}

// Three GETs against a two-answer sequence get pending, then completed, and completed again once
// the sequence is used up.
TEST(TestServiceAnswers, SequenceAdvancesThenRepeatsItsLastAnswer) {
  TestService service;
  ASSERT_TRUE(service.ok());
  service.answerSequence(
      "GET", "/api/v1/vorn-jobs/j1",
      {jsonAnswer(200, R"({"status":"pending"})"), jsonAnswer(200, R"({"status":"completed"})")});
  httplib::Client client(service.url());
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    const auto response = client.Get("/api/v1/vorn-jobs/j1");
    ASSERT_TRUE(response);
    bodies.push_back(response->body);
  }
  EXPECT_EQ(bodies,
            (std::vector<std::string>{R"({"status":"pending"})", R"({"status":"completed"})",
                                      R"({"status":"completed"})"}));
}

// Matching compares the raw target, encoding and query included. "/a/b/" and "?limit=5" get the
// default 404 JSON error. Every request, matched or not, is recorded in order with its raw target.
TEST(TestServiceAnswers, MatchesTheRawTargetWithItsQuery) {
  TestService service;
  ASSERT_TRUE(service.ok());
  service.answer("GET", "/api/v1/vorn-jobs/a%2Fb/status", jsonAnswer(200, "encoded"));
  service.answer("GET", "/api/v1/vorn-jobs?limit=10", jsonAnswer(200, "ten"));

  struct Row {
    std::string target;
    int status;
    std::string body;
  };
  const Row rows[] = {
      {"/api/v1/vorn-jobs/a%2Fb/status", 200, "encoded"},
      {"/api/v1/vorn-jobs/a/b/status", 404, R"({"error":"not found"})"},
      {"/api/v1/vorn-jobs?limit=10", 200, "ten"},
      {"/api/v1/vorn-jobs?limit=5", 404, R"({"error":"not found"})"},
      {"/api/v1/vorn-jobs", 404, R"({"error":"not found"})"},
  };
  httplib::Client client(service.url());
  for (const Row& row : rows) {
    const auto response = client.Get(row.target);
    ASSERT_TRUE(response) << row.target;
    EXPECT_EQ(response->status, row.status) << row.target;
    EXPECT_EQ(response->body, row.body) << row.target;
  }
  const auto recorded = service.requests();
  ASSERT_EQ(recorded.size(), std::size(rows));
  for (size_t i = 0; i < recorded.size(); ++i) EXPECT_EQ(recorded[i].target, rows[i].target);
}

// Header lookup ignores case, so "authorization" finds Authorization. REMOTE_ADDR, set by the
// server, is not kept as a header. Multipart bodies are stored byte for byte, and an empty DELETE
// body still gets the hash of "".
TEST(TestServiceRecording, KeepsMethodHeadersAndRawBodies) {
  TestService service;
  ASSERT_TRUE(service.ok());
  httplib::Client client(service.url());
  const std::string json = R"({"script":"echo hi"})";
  ASSERT_TRUE(
      client.Post("/api/v1/vorn-jobs", {{"Authorization", "Bearer T"}}, json, "application/json"));
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a,b.txt\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nbytes\r\n--XyZ--\r\n";
  ASSERT_TRUE(client.Post("/api/v1/vorn-files", multipart, "multipart/form-data; boundary=XyZ"));
  ASSERT_TRUE(client.Delete("/api/v1/vorn-cron/c1"));

  const auto recorded = service.requests();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].body, json);
  EXPECT_EQ(recorded[0].header("authorization"), "Bearer T");
  EXPECT_EQ(recorded[0].header("Content-Type"), "application/json");
  EXPECT_EQ(recorded[0].headerCount("REMOTE_ADDR"), 0u);
  EXPECT_EQ(recorded[1].body, multipart);
  EXPECT_EQ(recorded[1].header("Content-Type"), "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(recorded[2].method, "DELETE");
  EXPECT_EQ(recorded[2].body, "");
  EXPECT_EQ(recorded[2].bodySha256, sha256Hex(""));
}

// With a 1000-byte limit, the 5000-byte body keeps only its size and SHA-256 and body is empty.
// The 5-byte body is kept in full with bodyKept true.
TEST(TestServiceRecording, BigBodiesAreKeptAsSizeAndHashOnly) {
  TestService service;
  ASSERT_TRUE(service.ok());
  service.setBodyLimit(1000);
  std::string big(5000, 'a');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  httplib::Client client(service.url());
  ASSERT_TRUE(client.Post("/upload", big, "application/octet-stream"));
  ASSERT_TRUE(client.Post("/upload", "small", "text/plain"));

  const auto recorded = service.requestsTo("POST", "/upload");
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_FALSE(recorded[0].bodyKept);
  EXPECT_EQ(recorded[0].body, "");
  EXPECT_EQ(recorded[0].bodySize, 5000u);
  EXPECT_EQ(recorded[0].bodySha256, sha256Hex(big));
  EXPECT_TRUE(recorded[1].bodyKept);
  EXPECT_EQ(recorded[1].body, "small");
}

// The keep-alive client sends three requests over one connection, and the block ends that client.
// A second client must open a second connection.
TEST(TestServiceRecording, CountsDistinctConnections) {
  TestService service;
  ASSERT_TRUE(service.ok());
  {
    httplib::Client client(service.url());
    client.set_keep_alive(true);
    ASSERT_TRUE(client.Get("/a"));
    ASSERT_TRUE(client.Get("/b"));
    ASSERT_TRUE(client.Get("/c"));
  }
  EXPECT_EQ(service.connectionCount(), 1u);
  httplib::Client other(service.url());
  ASSERT_TRUE(other.Get("/d"));
  EXPECT_EQ(service.connectionCount(), 2u);
}

// The HTTPS service writes a CA file. A client verifying the server certificate against that file
// alone must reach /ping.
TEST(TestServiceHttps, CertificateIsTrustedThroughTheTestCa) {
  TestService service(TestService::Scheme::kHttps);
  ASSERT_TRUE(service.ok());
  ASSERT_TRUE(std::filesystem::exists(service.caFile()));
  service.answer("GET", "/ping", jsonAnswer(200, "pong"));

  httplib::SSLClient trusting("127.0.0.1", service.port());
  trusting.set_ca_cert_path(service.caFile().c_str());
  trusting.enable_server_certificate_verification(true);
  const auto response = trusting.Get("/ping");
  ASSERT_TRUE(response) << httplib::to_string(response.error());
  EXPECT_EQ(response->body, "pong");

  // The same check through libcurl, as vorn's transport makes it.
  if (std::filesystem::exists("/usr/bin/curl")) {
    RunOptions options;
    options.executable = "/usr/bin/curl";
    options.args = {"-sS", "--cacert", service.caFile(), service.url() + "/ping"};
    const RunResult curl = runProcess(options);
    EXPECT_EQ(curl.out, "pong") << curl.describe();
    EXPECT_EQ(curl.exitCode, 0) << curl.describe();
  }
}

// The one-hour delay is stopped only if destroying the service cuts it short. waitForRequests
// makes sure the request is already held before reset, and the client thread is joined afterwards.
TEST(TestServiceAnswers, DelayedAnswerDoesNotHoldUpTheServiceEnd) {
  auto service = std::make_unique<TestService>();
  ASSERT_TRUE(service->ok());
  Answer slow = jsonAnswer(200, "late");
  slow.delay = std::chrono::hours(1);
  service->answer("GET", "/slow", slow);
  std::thread client([url = service->url()] {
    httplib::Client slowClient(url);
    slowClient.Get("/slow");
  });
  ASSERT_TRUE(service->waitForRequests(1, std::chrono::seconds(30)));
  service.reset();  // would wait an hour if the delay ignored the end
  client.join();
  SUCCEED();
}

}  // namespace
}  // namespace vorn::test
