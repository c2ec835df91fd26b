// A persistent job reached from outside: over its URL through the service's
// forwarding, and over SSH with `vorn exec`.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "tests/e2e/local_service.hpp"
#include "tests/support/run_matchers.hpp"

namespace vorn::test {
namespace {

// The end of a job's Python script: serves with `handler` on a port the
// system picks and, once it listens, writes that port to the file named by
// its first argument (whole, through a rename).
std::string servePython(const std::string& handler) {
  // The server binds port 0 so the system picks a free port. The port goes to a '.new' file first
  // and is renamed into place, so reportedPort never reads half a write: a reader catching "80" of
  // "8080" would take the wrong port. The script this ends must already import http.server, os and
  // sys, as both callers' scripts do.
  return "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), " + handler +
         ")\n"
         "with open(sys.argv[1] + '.new', 'w') as f:\n"
         "    f.write(str(server.server_address[1]))\n"
         "os.rename(sys.argv[1] + '.new', sys.argv[1])\n"
         "server.serve_forever()\n";
}

// Adds a fresh temporary folder for each test on top of LocalServiceTest, so each job's server
// writes its port to a path no other test shares.
class AccessTest : public LocalServiceTest {
 protected:
  void SetUp() override {
    LocalServiceTest::SetUp();
    std::string pattern = (std::filesystem::temp_directory_path() / "e2e-ports-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the pattern is a mutable string read back
    // below. On failure the assertion ends SetUp with portDir_ still empty.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    portDir_ = pattern;
  }
  void TearDown() override {
    LocalServiceTest::TearDown();
    std::error_code ignored;
    // An empty portDir_ means mkdtemp failed, so there is nothing to remove. The error_code
    // overload keeps teardown from throwing on a folder already gone.
    if (!portDir_.empty()) std::filesystem::remove_all(portDir_, ignored);
  }

  // Where a job's server writes its port; given to the job as an argument.
  std::string portFile() const { return (portDir_ / "port").string(); }

  // The port the job's server wrote to portFile(), once it is there; 0 when
  // it is not there in time.
  int reportedPort() const {
    int port = 0;
    // The result of pollUntil is not used: port keeps its last value, and stays 0 if the file
    // never held a positive number.
    pollUntil([&] {
      std::ifstream file(portFile());
      // A missing file or a non-number fails the stream, so the poll goes on. The port > 0 test
      // also rejects a written 0.
      return static_cast<bool>(file >> port) && port > 0;
    });
    return port;
  }

  // Starts a persistent job in workspace `workspace` and returns its id
  // once vorn reports it running.
  std::string startPersistent(const std::string& workspace, const std::vector<std::string>& flags,
                              const std::string& script) {
    // -p makes the job persistent, so it stays up after the script's shell returns.
    std::vector<std::string> args = {"run", "-w", workspace, "-p"};
    args.insert(args.end(), flags.begin(), flags.end());
    // A 60-second timeout is added only when the caller gave none. AnEndedJobIsNoLongerReached
    // passes "--timeout", "2", so only its own value is sent.
    if (std::find(flags.begin(), flags.end(), "--timeout") == flags.end()) {
      args.insert(args.end(), {"--timeout", "60"});
    }
    args.push_back(script);
    RunResult result = vorn(args);
    const std::string id = startedJobId(result.out);
    // EXPECT rather than ASSERT, so the output check below still runs and shows what vorn printed.
    // Callers stop on HasFailure() instead.
    EXPECT_FALSE(id.empty()) << result.describe();
    // The job id differs on every run; redacting it lets the whole output be compared as fixed
    // text.
    result.out = redacted(result.out, {{id, "<job>"}});
    EXPECT_TRUE(ranAs(result, 0,
                      "🚀 Job started: <job>\n📁 Workspace: " + workspace +
                          "\n🔄 Persistent: VM will stay alive for URL access\n"
                          "⏳ Running...\n\n\n🔄 Running (persistent)\n",
                      ""));
    // May be empty after a failure above; every caller checks HasFailure() before using it.
    return id;
  }

  std::filesystem::path portDir_;
};

TEST_F(AccessTest, TheJobsUrlReachesItsServer) {
  // The run enables URL access on a port where nothing listens; `vorn url`
  // then points it at the port the job's server got.
  const Socket closedSocket;
  // closedSocket stays alive for the whole test. A returned 0 means no port was got, as the
  // assertion treats it.
  const int closed = bindClosedPort(closedSocket);
  ASSERT_NE(closed, 0);
  // The job writes page.txt into its folder before starting the server, and
  // SimpleHTTPRequestHandler serves that folder. The quoted END keeps the shell from expanding
  // anything inside the Python. exec makes the server the job's own process, so the job runs as
  // long as it serves.
  const std::string id =
      startPersistent("web", {"--url", "--port", std::to_string(closed)},
                      "printf 'served by the job\\n' > page.txt; cat > serve.py <<'END'\n"
                      "import http.server, os, sys\n" +
                          servePython("http.server.SimpleHTTPRequestHandler") +
                          "END\nexec python3 serve.py " + base::shellescape(portFile()));
  ASSERT_FALSE(HasFailure());
  // This port differs from `closed`: until `vorn url` runs below, the job's URL still points where
  // nothing listens.
  const int port = reportedPort();
  ASSERT_NE(port, 0) << "the job's server reported no port";
  const std::string portText = std::to_string(port);

  RunResult url = vorn({"url", id, "--port", portText});
  // Read after `vorn url`, to check that repointing the URL left the job running and that a
  // subdomain was assigned.
  const std::string record = jobRecord(id);
  EXPECT_EQ(jsonMember(record, "status"), "running") << record;
  const std::string subdomain = jsonMember(record, "subdomain").value_or("");
  ASSERT_FALSE(subdomain.empty()) << record;
  // Requests go to the service's own port, and this Host value is what lets the service pick the
  // job by its subdomain.
  const std::string host = subdomain + ".localhost:" + std::to_string(service_->port());
  EXPECT_EQ(jsonMember(record, "url"), "http://" + host) << record;
  // The subdomain is chosen by the service, so it is redacted like the job id. The printed URL has
  // a fixed public form, unlike the record's local url checked just above.
  url.out = redacted(url.out, {{subdomain, "<sub>"}});
  EXPECT_TRUE(ranAs(url, 0,
                    "🔗 Enabling URL access on port " + portText +
                        "...\n\n"
                        "✅ URL access enabled!\n\n"
                        "🌐 URL: https://<sub>.apps.nobrel.io\n"
                        "📡 Port: " +
                        portText +
                        "\n"
                        "🔄 Access Type: http\n\n"
                        "The VM will auto-wake when the URL is accessed after sleeping.\n",
                    ""));

  // The job's server may still be starting: ask until it answers.
  HttpAnswer page;
  // On timeout the message shows the last status, transport error and body.
  EXPECT_TRUE(pollUntil([&] {
    page = httpGet(service_->port(), host, "/page.txt");
    return page.status == 200;
  })) << page.status
      << " " << page.error << page.body;
  EXPECT_EQ(page.body, "served by the job\n");
  // A file the job's server does not have: its own answer comes back.
  EXPECT_EQ(httpGet(service_->port(), host, "/missing.txt").status, 404);

  // A subdomain no job holds: the service answers by itself with a JSON reason.
  const HttpAnswer unknown = httpGet(service_->port(), "0123456789ab.localhost", "/page.txt");
  EXPECT_EQ(unknown.status, 404) << unknown.error;
  EXPECT_EQ(unknown.body, R"({"error":"no job serves this address"})");
}

// A server of the job's own that answers every request with what it got.
std::string echoServerScript(const std::string& portFile) {
  // The handler reads Content-Length bytes, or none when the header is absent. It answers 201 with
  // its own X-From-Job header, so its answers cannot be mistaken for the service's. A missing
  // X-Test prints as Python's None, as the PUT case expects. log_message is silenced to keep the
  // job's output quiet.
  return "cat > echo.py <<'END'\n"
         "import http.server, os, sys\n"
         "class Echo(http.server.BaseHTTPRequestHandler):\n"
         "    def answer(self):\n"
         "        body = self.rfile.read(int(self.headers.get('Content-Length') or 0))\n"
         "        text = '%s %s host=%s x=%s body=' % (self.command, self.path,\n"
         "            self.headers.get('Host'), self.headers.get('X-Test'))\n"
         "        text = text.encode() + body\n"
         "        self.send_response(201)\n"
         "        self.send_header('X-From-Job', 'yes')\n"
         "        self.send_header('Content-Type', 'text/x-echo')\n"
         "        self.send_header('Content-Length', str(len(text)))\n"
         "        self.end_headers()\n"
         "        self.wfile.write(text)\n"
         "    do_GET = do_POST = do_PUT = do_DELETE = answer\n"
         "    def log_message(self, *args):\n"
         "        pass\n" +
         servePython("Echo") + "END\nexec python3 echo.py " + base::shellescape(portFile);
}

TEST_F(AccessTest, RequestsArePassedOnAsTheyCame) {
  const std::string id = startPersistent("echo", {}, echoServerScript(portFile()));
  ASSERT_FALSE(HasFailure());
  const int port = reportedPort();
  ASSERT_NE(port, 0) << "the job's server reported no port";
  // Only the exit code is checked here; TheJobsUrlReachesItsServer already checks what `vorn url`
  // prints.
  const RunResult url = vorn({"url", id, "--port", std::to_string(port)});
  ASSERT_EQ(url.exitCode, 0) << url.describe();
  const std::string subdomain = jsonMember(jobRecord(id), "subdomain").value_or("");
  ASSERT_FALSE(subdomain.empty());
  const std::string host = subdomain + ".localhost:" + std::to_string(service_->port());

  struct Case {
    HttpRequest request;
    std::string body;
  };
  // The cases check that the service passes on requests unchanged. The query keeps %20 undecoded.
  // A path equal to the service's own API still reaches the job, because the Host names the job.
  // An empty body is passed on, and so is a header value with a space.
  const Case cases[] = {
      {{"POST", host, "/some/path?q=1&r=%20x", {"X-Test: 7"}, "hello body"},
       "POST /some/path?q=1&r=%20x host=" + host + " x=7 body=hello body"},
      {{"PUT", host, "/api/v1/vorn-jobs", {}, "not for the service"},
       "PUT /api/v1/vorn-jobs host=" + host + " x=None body=not for the service"},
      {{"DELETE", host, "/", {"X-Test: a b"}, ""}, "DELETE / host=" + host + " x=a b body="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.target);
    HttpAnswer answer;
    // 502 is the service's answer while the job's port does not listen, as checked at the end of
    // this test. Any other status ends the retries and is checked below.
    EXPECT_TRUE(pollUntil([&] {
      answer = httpRequest(service_->port(), c.request);
      return answer.status != 502;
    }));
    EXPECT_EQ(answer.status, 201) << answer.error << answer.body;
    EXPECT_EQ(answer.body, c.body);
    // The header keys are lowercase, as these lookups show.
    EXPECT_EQ(answer.headers["x-from-job"], "yes");
    EXPECT_EQ(answer.headers["content-type"], "text/x-echo");
  }

  // Pointed at a port where nothing listens, the forwarding says so, and
  // names no job.
  const Socket closedSocket;
  const int closed = bindClosedPort(closedSocket);
  ASSERT_NE(closed, 0);
  // Repointing the URL at a closed port succeeds. The problem shows only when a request is
  // forwarded.
  ASSERT_EQ(vorn({"url", id, "--port", std::to_string(closed)}).exitCode, 0);
  const HttpAnswer refused = httpGet(service_->port(), host, "/");
  EXPECT_EQ(refused.status, 502) << refused.error;
  EXPECT_EQ(refused.body, R"({"error":"the job behind this address does not listen on its port"})");
}

TEST_F(AccessTest, AnEndedJobIsNoLongerReached) {
  // `true` exits at once, and the 2-second timeout ends the persistent job; the poll below waits
  // for that.
  const std::string id = startPersistent("short", {"--timeout", "2"}, "true");
  ASSERT_FALSE(HasFailure());
  // Nothing needs to listen on 8080. The port is only stored, so that the job has a URL entry once
  // it has ended.
  const RunResult url = vorn({"url", id, "--port", "8080"});
  ASSERT_EQ(url.exitCode, 0) << url.describe();
  const std::string subdomain = jsonMember(jobRecord(id), "subdomain").value_or("");
  ASSERT_FALSE(subdomain.empty());

  std::string status;
  ASSERT_TRUE(pollUntil([&] {
    status = jsonMember(jobRecord(id), "status").value_or("");
    return status != "running";
  })) << status;
  EXPECT_EQ(status, "completed");
  // 503 for a job that has ended, unlike 404 for an unknown subdomain and 502 for a running job
  // whose port does not listen.
  const HttpAnswer gone = httpGet(service_->port(), subdomain + ".localhost", "/");
  EXPECT_EQ(gone.status, 503) << gone.error;
  EXPECT_EQ(gone.body, R"({"error":"the job behind this address is not running"})");
  // Without --port, vorn still prints 8080, the port set above. The raw string uses the delimiter
  // x because the text contains )".
  EXPECT_TRUE(ranAs(vorn({"url", id}), 1, "🔗 Enabling URL access on port 8080...\n",
                    failure("url", R"(failed to enable access: {"error":"job \")" + id +
                                       R"x(\" is not running (status \"completed\")"})x")));
}

class ExecTest : public AccessTest {
 protected:
  void SetUp() override {
    // The skip comes before AccessTest::SetUp, so no service is started and no folder is made when
    // OpenSSH is unavailable.
    if (const std::string reason = whyNoOpenSsh(); !reason.empty()) GTEST_SKIP() << reason;
    AccessTest::SetUp();
  }
  // Turns on the service's SSH. The plain AccessTest fixture leaves it off, and
  // ExecNeedsTheServicesSsh relies on that.
  ServiceOptions serviceOptions() const override {
    ServiceOptions options;
    options.ssh = true;
    return options;
  }
};

TEST_F(ExecTest, RunsTheCommandOverSshInTheJobsFolder) {
  // The job stays alive after its script has written m.txt, which gives `vorn exec` a running VM
  // in workspace 'web'.
  const std::string id = startPersistent("web", {}, "echo marker > m.txt");
  ASSERT_FALSE(HasFailure());
  const std::string found =
      "📡 Found running VM for workspace 'web' (job: <job>)\n"
      "🔑 Enabling SSH proxy...\n";
  struct Case {
    std::string command;
    int exitCode;
    std::string out;  // after `found`
    std::string err;
  };
  // The cases run in order and share the job's folder: the second overwrites m.txt, so the third
  // reads "changed". The first checks the exit code and stderr, and that pwd is the workspace
  // folder under the state dir. The last checks stdin and shell quoting.
  const Case cases[] = {
      {"pwd; cat m.txt; echo to-err >&2; exit 4", 4, "<state>/workspaces/web\nmarker\n",
       "to-err\n"},
      {"echo changed > m.txt; ls", 0, "m.txt\n", ""},
      {"cat m.txt; false", 1, "changed\n", ""},
      {"tr a-z A-Z; echo \"it's\" 'a \"quote\"'", 0, "FROM STDIN\nit's a \"quote\"\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    RunOptions options;
    options.args = {"exec", "web", c.command};
    options.env = service_->env();
    // Every case gets this stdin; only the tr case reads it.
    options.stdinText = "from stdin\n";
    RunResult result = runProcess(std::move(options));
    result.out = redacted(result.out, {{id, "<job>"}, {service_->stateDir().string(), "<state>"}});
    EXPECT_TRUE(ranAs(result, c.exitCode, found + c.out, c.err));
  }
  const std::string record = jobRecord(id);
  // Running commands over SSH leaves the job running.
  EXPECT_EQ(jsonMember(record, "status"), "running") << record;
}

// With --no-ssh the service offers no SSH, and vorn exec says so.
TEST_F(AccessTest, ExecNeedsTheServicesSsh) {
  // Uses AccessTest's default service options, which leave SSH off.
  const std::string id = startPersistent("web", {}, "true");
  ASSERT_FALSE(HasFailure());
  // vorn finds the VM before it fails, so the failure comes from enabling the SSH proxy, and the
  // exit code is 1.
  RunResult result = vorn({"exec", "web", "pwd"});
  result.out = redacted(result.out, {{id, "<job>"}});
  EXPECT_TRUE(ranAs(result, 1,
                    "📡 Found running VM for workspace 'web' (job: <job>)\n"
                    "🔑 Enabling SSH proxy...\n",
                    failure("exec", "SSH proxy not available for this job")));
}

}  // namespace
}  // namespace vorn::test
