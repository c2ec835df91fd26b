#pragma once

// The set-up the end-to-end tests share: a real vorn-local on a port it
// picks itself with a state folder of its own, the environment that points
// the real vorn at it, and small helpers to read what both answer.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/net.hpp"
#include "tests/support/process.hpp"

namespace vorn::test {

// The path of the built vorn-local executable.
std::string vornLocalBinary();
// Runs it with `args` in the basic environment.
RunResult vornLocal(std::vector<std::string> args);

struct ServiceOptions {
  bool ssh = false;                    // false: the service runs with --no-ssh
  // false: --no-sandbox, jobs run in folders of the state folder that tests
  // can see; true: the service's default, a sandbox where the machine can.
  bool sandbox = false;
  std::string clockStart;              // --clock-start when not empty (RFC 3339 UTC)
  std::vector<std::string> extraArgs;  // more arguments after "serve"
  Environment extraEnv;                // added to basicEnvironment()
};

// A vorn-local service. The state folder is made by the constructor and
// removed by the destructor, which stops a running service first.
class LocalService {
 public:
  explicit LocalService(ServiceOptions options = {});
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // Starts the service with --port 0 and waits until it answers on the port
  // it names, then takes the token it uses: from the file given with
  // --token-file in extraArgs, else VORN_LOCAL_TOKEN in extraEnv, else the
  // file it keeps in the state folder. Fails with the service's output when
  // it ends before that. Each start may get another port.
  ::testing::AssertionResult start();
  // SIGTERM, then waits for the end. Fails unless the service exits with 0.
  ::testing::AssertionResult stop();
  // SIGKILL, then waits for the end: the service gets no chance to clean up.
  void kill();
  bool running() const { return child_ != nullptr; }
  // Changes take effect at the next start.
  ServiceOptions& options() { return options_; }

  // What the last stopped (or killed) service printed and how it ended.
  const RunResult& lastRun() const { return lastRun_; }

  int port() const { return port_; }
  // The running service's process id, 0 when it does not run.
  pid_t pid() const;
  std::string url() const;  // "http://127.0.0.1:<port>"
  const std::string& token() const { return token_; }
  const std::filesystem::path& stateDir() const { return stateDir_; }
  // basicEnvironment() with VORN_API_URL and VORN_TOKEN of this service.
  Environment env() const;

 private:
  std::string tokenInEffect() const;

  ServiceOptions options_;
  std::filesystem::path stateDir_;
  std::unique_ptr<ChildProcess> child_;
  RunResult lastRun_;
  int port_ = 0;
  std::string token_;
};

// One HTTP answer as read from the wire.
struct HttpAnswer {
  int status = 0;                              // 0: no answer (the error says why)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;
};

struct HttpRequest {
  std::string method = "GET";
  std::string host;                  // the Host header
  std::string target;                // path and query as sent
  std::vector<std::string> headers;  // more headers, "Name: value"
  std::string body;                  // sent with Content-Length when not empty
};

// Sends `request` to 127.0.0.1:`port` over a connection of its own and reads
// the whole answer.
HttpAnswer httpRequest(int port, const HttpRequest& request);

// A GET of `target` with the Host header `host` and the extra `headers`.
HttpAnswer httpGet(int port, const std::string& host, const std::string& target,
                   const std::vector<std::string>& headers = {});

// The value of the member `name` of a flat JSON object, as raw text: a
// string's content with its escapes resolved, or a literal (number, true,
// false, null). Empty optional when the member is missing.
std::optional<std::string> jsonMember(const std::string& object, const std::string& name);

// The job id vorn printed after "Job started: ", or "" when it printed none.
std::string startedJobId(const std::string& out);
// The cron job id vorn printed after "Cron job created: ", or "".
std::string createdCronId(const std::string& out);

// `text` with each of the given (text, name) pairs replaced by its name.
std::string replaced(std::string text,
                     const std::vector<std::pair<std::string, std::string>>& names);

// replaced(text, names), then what varies from run to run replaced by fixed
// marks: any other UUID by "<uuid>", RFC 3339 times by "<time>" and vorn's
// own workspace names ("vorn-" and the Unix time) by "vorn-<seconds>".
std::string redacted(std::string text,
                     const std::vector<std::pair<std::string, std::string>>& names = {});

// The heads of the tables of `vorn list` and `vorn cron list`.
extern const std::string kListHead;
extern const std::string kCronHead;

// A raw connection to 127.0.0.1:`port`, for what vorn would never send and
// for reading an answer as it arrives.
class RawClient {
 public:
  explicit RawClient(int port);
  bool connected() const { return connected_; }

  // Sends all of `bytes`; false once the other side has closed the
  // connection.
  bool send(std::string_view bytes);
  // Ends the sending side (the other side reads the end); reading goes on.
  void shutdownSend();

  // Reads until the answer's header is whole; its status code, or 0 when the
  // connection ended first or nothing whole came within `limit`.
  int status(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Everything read so far (but what readUntilClosed passed on).
  const std::string& received() const { return received_; }
  // What follows the answer's header in received(); "" before status().
  std::string bodySoFar() const;
  // Reads until received() holds `text`; false when the connection ended or
  // `limit` passed first.
  bool receiveUntil(std::string_view text,
                    std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Removes the first `count` bytes of received().
  void consume(std::size_t count);

  // Whether the other side ends the connection within `limit` (what it sends
  // before that is kept).
  bool closedWithin(std::chrono::milliseconds limit);
  // Passes each piece that arrives to `sink` instead of keeping it, until the
  // connection ends (true) or no byte came for `idle` (false).
  bool readUntilClosed(const std::function<void(std::string_view)>& sink,
                       std::chrono::milliseconds idle = std::chrono::seconds(30));

  // Whether the connection is still open and nothing has come on it.
  bool openAndSilent();

 private:
  // Reads what comes before `deadline` into received(); false when nothing
  // came.
  bool readSome(std::chrono::steady_clock::time_point deadline);

  Socket socket_;
  bool connected_;
  bool ended_ = false;
  std::string received_;
};

// The resident memory of process `pid` in KiB (VmRSS), or -1.
long residentKb(pid_t pid);

// Calls `condition` every 50 ms until it holds or `limit` has passed;
// returns its last answer.
bool pollUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(15));

// A test with a running service: SetUp starts it with serviceOptions().
class LocalServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual ServiceOptions serviceOptions() const { return {}; }

  // Runs the built vorn against the service, in `workingDirectory` when not
  // empty.
  RunResult vorn(std::vector<std::string> args, const std::string& workingDirectory = "") const;
  // What standard error holds when vorn's command at `command` fails with
  // `message` (the usage block shows this service's URL as --api default).
  std::string failure(std::string_view command, std::string_view message) const;
  // Runs vorn with `args` and returns the id of the job it started (a failed
  // expectation when it started none).
  std::string runJob(const std::vector<std::string>& args) const;
  // The job's record as the service answers GET .../<id>/status (a failed
  // expectation unless it answers 200).
  std::string jobRecord(const std::string& id) const;

  std::unique_ptr<LocalService> service_;
};

}  // namespace vorn::test
