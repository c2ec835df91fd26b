/*
 * Runs a real vorn-local as a child process and gives tests ways to reach it. LocalService owns a
 * fresh temporary state folder; start() launches `serve --port 0`, watches stdout for the port the
 * service reports, then polls HTTP until it answers, and reads the token it uses. stop() and
 * kill() signal the child and keep how it ended in lastRun_. httpRequest makes one HTTP/1.1
 * request per connection and reads to the close. RawClient instead keeps a growing received_
 * buffer that readSome fills against deadlines. redacted() normalises output for comparison, and
 * LocalServiceTest ties a service to gtest's SetUp and TearDown.
 */
#include "tests/e2e/local_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "tests/support/cli_texts.hpp"
#include "tests/support/files.hpp"
#include "tests/support/run_matchers.hpp"

namespace vorn::test {
namespace {

using Clock = std::chrono::steady_clock;

// Lowers only ASCII letters, whatever the locale, so header names compare regardless of how the
// service spells them.
std::string lowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The body of a chunked answer, or nullopt when it is malformed.
std::optional<std::string> dechunked(const std::string& raw) {
  // Each chunk is "<hex size>\r\n<data>\r\n". For example, "5\r\nhello\r\n0\r\n\r\n" reads size 5,
  // appends "hello", skips 7 bytes, then reads size 0 and returns "hello".
  std::string body;
  std::size_t at = 0;
  while (true) {
    const std::size_t lineEnd = raw.find("\r\n", at);
    if (lineEnd == std::string::npos) return std::nullopt;
    const std::string sizeText = raw.substr(at, lineEnd - at);
    char* end = nullptr;
    // strtoul stops at the first non-hex character, so a chunk extension after ';' is ignored.
    const unsigned long size = std::strtoul(sizeText.c_str(), &end, 16);
    // No hex digit at all means the line is not a size line.
    if (end == sizeText.c_str()) return std::nullopt;
    at = lineEnd + 2;
    // The zero-size chunk ends the body; any trailer after it is not read.
    if (size == 0) return body;
    // Needs the whole chunk plus its closing CRLF; a cut-off answer gives nullopt instead of a
    // partial body.
    if (raw.size() < at + size + 2) return std::nullopt;
    body.append(raw, at, size);
    at += size + 2;
  }
}

// The port in the service's first line, "vorn-local serves the job API on
// http://127.0.0.1:<port>"; 0 until that line is whole.
int reportedPort(const std::string& out) {
  // For example, "...127.0.0.1:40123\n" gives 40123. The newline must have arrived, so a port
  // number still being written is never taken.
  constexpr std::string_view kServes = "vorn-local serves the job API on http://127.0.0.1:";
  const std::size_t end = out.find('\n');
  if (!out.starts_with(kServes) || end == std::string::npos) return 0;
  int port = 0;
  const char* first = out.data() + kServes.size();
  const char* last = out.data() + end;
  const auto [stop, error] = std::from_chars(first, last, port);
  // Anything between the digits and the newline, as in ":40123 x\n", gives 0.
  return error == std::errc() && stop == last ? port : 0;
}

}  // namespace

// The path is fixed at compile time through the VORN_LOCAL_BINARY macro.
std::string vornLocalBinary() { return VORN_LOCAL_BINARY; }

LocalService::LocalService(ServiceOptions options) : options_(std::move(options)) {
  // mkdtemp replaces the XXXXXX in place. On failure stateDir_ stays empty, so start() refuses and
  // the destructor removes nothing.
  std::string pattern = (std::filesystem::temp_directory_path() / "e2e-state-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) stateDir_ = pattern;
}

RunResult vornLocal(std::vector<std::string> args) {
  RunOptions options;
  options.executable = vornLocalBinary();
  options.args = std::move(args);
  options.env = basicEnvironment();
  return runProcess(std::move(options));
}

// Stops the service before removing the folder, so it no longer writes there. The error_code
// overload keeps the destructor from throwing.
LocalService::~LocalService() {
  if (child_) (void)stop();
  if (!stateDir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(stateDir_, ignored);
  }
}

::testing::AssertionResult LocalService::start() {
  if (child_) return ::testing::AssertionFailure() << "the service runs already";
  if (stateDir_.empty()) return ::testing::AssertionFailure() << "no state folder";
  // Reset so a failure message from this start never shows the previous run's port.
  port_ = 0;
  RunOptions run;
  run.executable = vornLocalBinary();
  // The service binds a free port itself: a port picked here could be taken
  // by someone else before the service binds it.
  run.args = {"serve", "--port", "0", "--state", stateDir_.string()};
  if (!options_.ssh) run.args.emplace_back("--no-ssh");
  if (!options_.sandbox) run.args.emplace_back("--no-sandbox");
  if (!options_.clockStart.empty()) {
    run.args.emplace_back("--clock-start");
    run.args.push_back(options_.clockStart);
  }
  // Extra arguments come after all the options set above.
  run.args.insert(run.args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  run.env = basicEnvironment();
  // Extra variables override basic ones of the same name.
  for (const auto& [name, value] : options_.extraEnv) run.env[name] = value;
  // Far beyond any test's need; it only keeps a forgotten service from
  // living on.
  run.timeLimit = std::chrono::minutes(3);
  child_ = std::make_unique<ChildProcess>(std::move(run));

  // The first line names the port once everything runs (SIGTERM stops it
  // cleanly from its start on): it is up once it answers there.
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  HttpAnswer answer;
  // The port comes from stdout first, and httpGet only runs once it is known. Any HTTP status
  // counts as up; only status 0 (no answer at all) keeps waiting.
  while ((port_ = reportedPort(child_->outputSoFar())) == 0 ||
         (answer = httpGet(port_, "127.0.0.1", "/api/v1/vorn-jobs")).status == 0) {
    // sendSignal(0) is false once the service has ended and been reaped.
    if (!child_->sendSignal(0) || Clock::now() >= deadline) {
      // Also reached on the deadline, when the child may still run. The kill and wait collect its
      // output for the message.
      child_->sendSignal(SIGKILL);
      lastRun_ = child_->wait();
      // Reset so start() may be tried again.
      child_.reset();
      return ::testing::AssertionFailure()
             << "vorn-local did not come up on port " << port_ << ": " << answer.error << "\n"
             << lastRun_.describe();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // The token is taken only after the service answers. If it is empty, start() fails but the child
  // keeps running; stop() or the destructor still ends it.
  token_ = tokenInEffect();
  if (token_.empty()) return ::testing::AssertionFailure() << "the token file is empty";
  return ::testing::AssertionSuccess();
}

// A `--token-file` path wins over VORN_LOCAL_TOKEN. The variable counts only when not empty. Only
// the form with the path as the next separate argument is matched.
std::string LocalService::tokenInEffect() const {
  // As the service picks it: the file given with --token-file, else
  // VORN_LOCAL_TOKEN, else the file it keeps in the state folder.
  std::filesystem::path file = stateDir_ / "token";
  const auto& args = options_.extraArgs;
  if (const auto given = std::find(args.begin(), args.end(), "--token-file");
      given != args.end() && given + 1 != args.end()) {
    file = *(given + 1);
  } else if (const auto env = options_.extraEnv.find("VORN_LOCAL_TOKEN");
             env != options_.extraEnv.end() && !env->second.empty()) {
    return env->second;
  }
  std::string token = readWhole(file);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return token;
}

::testing::AssertionResult LocalService::stop() {
  // The child is reset even when the end was not clean, so a failed stop cannot be retried on the
  // same process.
  if (!child_) return ::testing::AssertionFailure() << "the service does not run";
  child_->sendSignal(SIGTERM);
  lastRun_ = child_->wait();
  child_.reset();
  // Clean means: it started, did not hit the three-minute limit, was not ended by a signal and
  // exited with 0.
  if (!lastRun_.startError.empty() || lastRun_.timedOut || lastRun_.signal != 0 ||
      lastRun_.exitCode != 0) {
    return ::testing::AssertionFailure()
           << "vorn-local did not stop cleanly: " << lastRun_.describe();
  }
  return ::testing::AssertionSuccess();
}

// Does nothing when no service runs. Files the service left in the state folder stay.
void LocalService::kill() {
  if (!child_) return;
  child_->sendSignal(SIGKILL);
  lastRun_ = child_->wait();
  child_.reset();
}

pid_t LocalService::pid() const { return child_ ? child_->pid() : 0; }

std::string LocalService::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Built fresh on each call, with the port and token of the current run.
Environment LocalService::env() const {
  Environment env = basicEnvironment();
  env["VORN_API_URL"] = url();
  env["VORN_TOKEN"] = token_;
  return env;
}

HttpAnswer httpGet(int port, const std::string& host, const std::string& target,
                   const std::vector<std::string>& headers) {
  // The body is empty, so no Content-Length header is sent.
  return httpRequest(port, HttpRequest{"GET", host, target, headers, ""});
}

// Uses a new connection for every request. Failures leave status 0 and put the reason in error.
HttpAnswer httpRequest(int port, const HttpRequest& call) {
  HttpAnswer answer;
  const Socket socket;
  if (!connectLoopback(socket, port)) {
    answer.error = std::string("connect: ") + std::strerror(errno);
    return answer;
  }
  std::string request =
      call.method + " " + call.target + " HTTP/1.1\r\nHost: " + call.host + "\r\n";
  for (const auto& header : call.headers) request += header + "\r\n";
  if (!call.body.empty()) request += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  // Connection: close lets the service's close mark the end of the answer, which the read loop
  // below depends on.
  request += "Connection: close\r\n\r\n" + call.body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL makes a closed peer give an error here instead of SIGPIPE.
    const ssize_t n =
        ::send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send of 0 bytes is treated as failure too, so the loop cannot spin.
    if (n <= 0) {
      answer.error = std::string("send: ") + std::strerror(errno);
      return answer;
    }
    sent += static_cast<std::size_t>(n);
  }

  // The service closes the connection after the answer, as asked.
  timeval limit{10, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string raw;
  std::array<char, 16384> buffer{};
  while (true) {
    const ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // With SO_RCVTIMEO set, 10 s without a byte makes recv fail, so a service that never closes
    // turns into an error.
    if (n < 0) {
      answer.error = std::string("recv: ") + std::strerror(errno);
      return answer;
    }
    if (n == 0) break;
    raw.append(buffer.data(), static_cast<std::size_t>(n));
  }

  const std::size_t headEnd = raw.find("\r\n\r\n");
  // The head must be complete and the answer must start like HTTP/1.x.
  if (headEnd == std::string::npos || !raw.starts_with("HTTP/1.")) {
    answer.error = "not an HTTP answer: " + raw;
    return answer;
  }
  std::istringstream head(raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  const std::size_t space = line.find(' ');
  if (space == std::string::npos) {
    answer.error = "bad status line: " + line;
    return answer;
  }
  // Reads the code after the first space: "HTTP/1.1 404 Not Found" gives 404.
  answer.status = std::atoi(line.c_str() + space + 1);
  while (std::getline(head, line)) {
    // Lines were split on '\n', so each still ends in '\r'.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // For a repeated header, the last value wins.
    answer.headers[lowerCase(line.substr(0, colon))] = value;
  }
  answer.body = raw.substr(headEnd + 4);
  // operator[] adds an empty entry when the header is absent; it is erased below.
  if (lowerCase(answer.headers["transfer-encoding"]) == "chunked") {
    auto body = dechunked(answer.body);
    if (!body) {
      answer.error = "malformed chunked body: " + answer.body;
      // Status is set to 0 so callers treat a malformed body like no answer.
      answer.status = 0;
      return answer;
    }
    answer.body = *body;
  }
  // The body is decoded by now, so the encoding no longer applies.
  answer.headers.erase("transfer-encoding");
  return answer;
}

// Searches the raw text for the first "\"name\":" with no space before the colon. A literal runs
// to the next ',' or '}': in {"status":"running","code":0}, "code" gives "0".
std::optional<std::string> jsonMember(const std::string& object, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  std::size_t at = object.find(key);
  if (at == std::string::npos) return std::nullopt;
  at += key.size();
  while (at < object.size() && object[at] == ' ') ++at;
  if (at >= object.size()) return std::nullopt;
  if (object[at] != '"') {
    const std::size_t end = object.find_first_of(",}", at);
    return object.substr(at, end - at);
  }
  std::string value;
  for (++at; at < object.size() && object[at] != '"'; ++at) {
    if (object[at] == '\\' && at + 1 < object.size()) {
      ++at;
      switch (object[at]) {
        case 'n':
          value += '\n';
          break;
        case 't':
          value += '\t';
          break;
        default:
          // Any other escaped character is kept as itself.
          value += object[at];  // \" \\ \/; \uXXXX is not needed here
      }
    } else {
      value += object[at];
    }
  }
  return value;
}

namespace {

// Whether `text` at `at` matches `shape`, where 'h' stands for a lower-case
// hex digit, 'd' for a decimal digit and any other character for itself.
bool shapedAt(std::string_view text, std::size_t at, std::string_view shape) {
  // Callers pass `at` no greater than the text's size, so the subtraction cannot wrap.
  if (text.size() - at < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = text[at + i];
    const bool digit = c >= '0' && c <= '9';
    bool fits = c == shape[i];
    if (shape[i] == 'h') fits = digit || (c >= 'a' && c <= 'f');
    if (shape[i] == 'd') fits = digit;
    if (!fits) return false;
  }
  return true;
}

constexpr std::string_view kUuidShape = "hhhhhhhh-hhhh-hhhh-hhhh-hhhhhhhhhhhh";
constexpr std::string_view kTimeShape = "dddd-dd-ddTdd:dd:dd";

// The length of the mark-worthy text at `at` and its mark, or 0.
std::pair<std::size_t, std::string_view> varyingAt(std::string_view text, std::size_t at) {
  // UUIDs are tried first and must use lower-case hex.
  if (shapedAt(text, at, kUuidShape)) return {kUuidShape.size(), "<uuid>"};
  if (shapedAt(text, at, kTimeShape)) {
    std::size_t end = at + kTimeShape.size();
    if (end < text.size() && text[end] == '.') {
      ++end;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    }
    // A time counts only when it ends in 'Z', with an optional fraction; a time with an offset is
    // kept as it is.
    if (end < text.size() && text[end] == 'Z') return {end + 1 - at, "<time>"};
  }
  if (text.substr(at).starts_with("vorn-")) {
    std::size_t end = at + 5;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // Needs at least 9 digits after "vorn-", so "vorn-42" stays as it is.
    if (end - at - 5 >= 9) return {end - at, "vorn-<seconds>"};
  }
  return {0, ""};
}

// The UUID right after `marker` and before a newline, or "".
std::string idAfter(const std::string& out, std::string_view marker) {
  const std::size_t at = out.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t id = at + marker.size();
  // The id must be followed directly by '\n'. An id at the very end of the text compares empty
  // against "\n" and gives "".
  if (!shapedAt(out, id, kUuidShape) || out.compare(id + kUuidShape.size(), 1, "\n") != 0) {
    return "";
  }
  return out.substr(id, kUuidShape.size());
}

}  // namespace

std::string startedJobId(const std::string& out) { return idAfter(out, "Job started: "); }

std::string createdCronId(const std::string& out) { return idAfter(out, "Cron job created: "); }

std::string replaced(std::string text,
                     const std::vector<std::pair<std::string, std::string>>& names) {
  // Pairs are applied in order, so later pairs see earlier replacements. An empty `from` is
  // skipped because it would match everywhere.
  for (const auto& [from, to] : names) {
    if (from.empty()) continue;
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

std::string redacted(std::string text,
                     const std::vector<std::pair<std::string, std::string>>& names) {
  text = replaced(std::move(text), names);
  std::string out;
  // Scans one position at a time. A mark replaces the whole varying span; otherwise one character
  // is copied.
  for (std::size_t at = 0; at < text.size();) {
    const auto [length, mark] = varyingAt(text, at);
    if (length == 0) {
      out += text[at++];
    } else {
      out += mark;
      at += length;
    }
  }
  return out;
}

// The rule below the head is 90 dashes here and 110 for cron.
const std::string kListHead =
    "ID                                    STATUS      WORKSPACE             CREATED\n" +
    std::string(90, '-') + "\n";
const std::string kCronHead =
    "ID                                    NAME             SCHEDULE         ENABLED   RUNS    "
    "NEXT RUN\n" +
    std::string(110, '-') + "\n";

// socket_ is declared before connected_, so it is built before connectLoopback uses it.
RawClient::RawClient(int port) : connected_(connectLoopback(socket_, port)) {}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Only the writing side closes; answers can still be read.
void RawClient::shutdownSend() { ::shutdown(socket_.get(), SHUT_WR); }

// The head stays in received_. The code starts at offset 9, after "HTTP/1.1 ": "HTTP/1.1 200 OK"
// gives 200.
int RawClient::status(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (received_.find("\r\n\r\n") == std::string::npos) {
    if (!readSome(deadline)) return 0;
  }
  if (!received_.starts_with("HTTP/1.1 ") && !received_.starts_with("HTTP/1.0 ")) return 0;
  return std::atoi(received_.c_str() + 9);
}

std::string RawClient::bodySoFar() const {
  const std::size_t end = received_.find("\r\n\r\n");
  return end == std::string::npos ? "" : received_.substr(end + 4);
}

// Returns at once when `text` already sits in received_.
bool RawClient::receiveUntil(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (received_.find(text) == std::string::npos) {
    if (!readSome(deadline)) return false;
  }
  return true;
}

// Lets a caller search for the next occurrence after handling the one it found.
void RawClient::consume(std::size_t count) { received_.erase(0, count); }

bool RawClient::closedWithin(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Runs until a read times out or the connection ends. Only an end sets ended_, so a timeout
  // gives false.
  while (readSome(deadline)) {
  }
  return ended_;
}

bool RawClient::readUntilClosed(const std::function<void(std::string_view)>& sink,
                                std::chrono::milliseconds idle) {
  // Uses its own 1 MiB buffer and never touches received_. The idle limit applies to each piece,
  // so a steady stream can run for any length of time.
  std::vector<char> buffer(1 << 20);
  while (!ended_) {
    pollfd entry{socket_.get(), POLLIN, 0};
    // A poll error counts like an idle timeout.
    if (::poll(&entry, 1, static_cast<int>(idle.count())) <= 0) return false;
    const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      break;
    }
    sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return true;
}

bool RawClient::openAndSilent() {
  pollfd entry{socket_.get(), POLLIN, 0};
  // A closed peer also sets POLLIN, so a closed connection gives false, as does unread data in
  // received_.
  return ::poll(&entry, 1, 0) == 0 && received_.empty();
}

bool RawClient::readSome(Clock::time_point deadline) {
  if (ended_) return false;
  // The deadline is cut to whole milliseconds, so less than 1 ms left counts as passed.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd entry{socket_.get(), POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
  std::array<char, 16384> buffer{};
  const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
  // A recv result of 0 or less sets ended_, after which every later read returns false at once.
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  received_.append(buffer.data(), static_cast<std::size_t>(n));
  return true;
}

long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // From a line like "VmRSS:   1234 kB", atol skips the spaces and stops at " kB", giving 1234.
    // -1 comes back when the file cannot be read or has no such line.
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    // Checked before the deadline, so the condition runs at least once even with a zero limit.
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void LocalServiceTest::SetUp() {
  // serviceOptions() is virtual, so a derived test chooses the options. A failed start ends the
  // test before its body.
  service_ = std::make_unique<LocalService>(serviceOptions());
  ASSERT_TRUE(service_->start());
}

void LocalServiceTest::TearDown() {
  // A test that stopped or killed the service itself is not failed again. The reset runs the
  // destructor, which removes the folder.
  if (service_ && service_->running()) {
    EXPECT_TRUE(service_->stop());
  }
  service_.reset();
}

RunResult LocalServiceTest::vorn(std::vector<std::string> args,
                                 const std::string& workingDirectory) const {
  RunOptions options;
  options.args = std::move(args);
  options.env = service_->env();
  options.workingDirectory = workingDirectory;
  return runProcess(std::move(options));
}

std::string LocalServiceTest::failure(std::string_view command, std::string_view message) const {
  // The URL is quoted as the usage block shows the --api default.
  return expectedFailure(command, message, "\"" + service_->url() + "\"");
}

std::string LocalServiceTest::runJob(const std::vector<std::string>& args) const {
  const RunResult result = vorn(args);
  const std::string id = startedJobId(result.out);
  // EXPECT rather than ASSERT, so the test goes on with "" as the id.
  EXPECT_FALSE(id.empty()) << shown(args) << "\n" << result.describe();
  return id;
}

std::string LocalServiceTest::jobRecord(const std::string& id) const {
  const HttpAnswer answer =
      httpGet(service_->port(), "127.0.0.1", "/api/v1/vorn-jobs/" + id + "/status",
              {"Authorization: Bearer " + service_->token()});
  // The body is returned even when the status is not 200.
  EXPECT_EQ(answer.status, 200) << answer.error << answer.body;
  return answer.body;
}

}  // namespace vorn::test
