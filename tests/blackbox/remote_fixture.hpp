#pragma once

// The set-up the black-box tests of `vorn exec` and `vorn ssh` share: a test
// job service, a stand-in `ssh` first on PATH that records what it was given
// and runs the remote command locally, a private TMPDIR for the key file,
// and a bare-bones HTTP service that can drop a request unanswered.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cli_texts.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run_matchers.hpp"
#include "tests/support/test_service.hpp"

namespace vorn::test {

inline constexpr char kRemoteToken[] = "tok-remote";
inline constexpr char kListTarget[] = "/api/v1/vorn-jobs?page_size=100";
inline constexpr char kCreateTarget[] = "/api/v1/vorn-jobs";
inline constexpr char kTestKey[] =
    "-----BEGIN OPENSSH PRIVATE KEY-----\nc2VjcmV0LWtleS1ieXRlcw==\n-----END OPENSSH PRIVATE "
    "KEY-----";
inline constexpr char kFoundPrefix[] = "📡 Found running VM for workspace '";
inline constexpr char kEnabling[] = "🔑 Enabling SSH proxy...\n";

inline std::string statusTarget(const std::string& id) {
  return "/api/v1/vorn-jobs/" + id + "/status";
}
inline std::string accessTarget(const std::string& id) {
  return "/api/v1/vorn-jobs/" + id + "/access";
}

// The remote command as the client wraps it for the VM.
inline std::string wrapped(const std::string& quoted) {
  return "if [ -d /overlay/bin ]; then chroot /overlay /bin/sh -c " + quoted +
         "; else /bin/sh -c " + quoted + "; fi";
}

// The ssh options that open every argument list.
inline std::vector<std::string> sshOptions(int port) {
  return {"-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
          "-o", "LogLevel=ERROR",           "-p", std::to_string(port)};
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A job service that answers by a function of method and target; nullopt
// closes the connection without an answer, so the client sees a transport
// failure. Every answer closes its connection, so no request is retried on
// a reused one.
class RawService {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };
  using Route =
      std::function<std::optional<Reply>(const std::string& method, const std::string& target)>;

  explicit RawService(Route route) : route_(std::move(route)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "raw service: cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawService() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  RawService(const RawService&) = delete;
  RawService& operator=(const RawService&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // "METHOD target" of each request, in order.
  std::vector<std::string> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      handle(connection);
      ::close(connection);
    }
  }

  void handle(int connection) {
    std::string data;
    char buffer[4096];
    size_t headEnd = std::string::npos;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The head, then as many body bytes as Content-Length says.
    while (std::chrono::steady_clock::now() < deadline) {
      if (headEnd != std::string::npos &&
          data.size() >= headEnd + 4 + contentLength(data.substr(0, headEnd)))
        break;
      pollfd ready{connection, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<size_t>(n));
      if (headEnd == std::string::npos) headEnd = data.find("\r\n\r\n");
    }
    if (headEnd == std::string::npos) return;
    std::istringstream line(data.substr(0, data.find("\r\n")));
    std::string method;
    std::string target;
    line >> method >> target;
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back(method + " " + target);
    }
    const auto reply = route_(method, target);
    if (!reply) return;  // closed unanswered
    const std::string answer = "HTTP/1.1 " + std::to_string(reply->status) +
                               " Answer\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(reply->body.size()) +
                               "\r\nConnection: close\r\n\r\n" + reply->body;
    size_t sent = 0;
    while (sent < answer.size()) {
      const ssize_t n =
          ::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(connection, SHUT_WR);
  }

  static size_t contentLength(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return static_cast<size_t>(std::strtoul(lower.c_str() + at + 17, nullptr, 10));
  }

  Route route_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.ok()) << service_.error();
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-remote-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const auto* sub : {"bin", "rec", "tmp", "work"})
      std::filesystem::create_directory(root_ / sub);
    writeStandIn();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::filesystem::path binDir() const { return root_ / "bin"; }
  std::filesystem::path recDir() const { return root_ / "rec"; }
  std::filesystem::path tmpDir() const { return root_ / "tmp"; }
  std::filesystem::path workDir() const { return root_ / "work"; }

  // The stand-in ssh. It records its arguments (each followed by a NUL),
  // the mode and bytes of the file after "-i", its working directory and
  // STANDIN_MARK, then runs the last argument with /bin/sh -c, or, when the
  // last argument is root@host (interactive), /bin/sh reading standard
  // input, and exits with its status. SIGTERM and SIGHUP are recorded in
  // "signals". "started" appears once everything is recorded.
  void writeStandIn() {
    const std::string rec = recDir().string();
    const std::string script =
        "#!/bin/sh\n"
        "rec='" +
        rec +
        "'\n"
        ": > \"$rec/args.tmp\"\n"
        "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$rec/args.tmp\"; done\n"
        "mv \"$rec/args.tmp\" \"$rec/args\"\n"
        "prev=\n"
        "last=\n"
        "for a in \"$@\"; do\n"
        "  if [ \"$prev\" = \"-i\" ]; then\n"
        "    stat -c %a \"$a\" > \"$rec/key_mode\"\n"
        "    cat \"$a\" > \"$rec/key_bytes\"\n"
        "  fi\n"
        "  prev=$a\n"
        "  last=$a\n"
        "done\n"
        "printf '%s' \"$PWD\" > \"$rec/cwd\"\n"
        "printf '%s' \"${STANDIN_MARK-unset}\" > \"$rec/mark\"\n"
        "STANDIN_PID=$$; export STANDIN_PID\n"
        "child=\n"
        "trap 'echo TERM >> \"$rec/signals\"; [ -n \"$child\" ] && kill $child; exit 143' TERM\n"
        "trap 'echo HUP >> \"$rec/signals\"; [ -n \"$child\" ] && kill $child; exit 129' HUP\n"
        "exec 3<&0\n"
        "case \"$last\" in\n"
        "  root@*) /bin/sh <&3 3<&- & ;;\n"
        "  *) /bin/sh -c \"$last\" <&3 3<&- & ;;\n"
        "esac\n"
        "child=$!\n"
        ": > \"$rec/started\"\n"
        "wait $child\n"
        "exit $?\n";
    const auto path = binDir() / "ssh";
    writeFile(path, script);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // A remote command that waits until the test creates "release" in the
  // record folder (or removes that folder).
  std::string waitForRelease() const {
    const std::string rec = recDir().string();
    return "while [ -d " + rec + " ] && [ ! -e " + rec + "/release ]; do sleep 0.05; done";
  }

  Environment env(bool withToken = true) const {
    Environment e = basicEnvironment();
    e["VORN_API_URL"] = service_.url();
    if (withToken) e["VORN_TOKEN"] = kRemoteToken;
    const auto path = e.find("PATH");
    e["PATH"] = binDir().string() + (path == e.end() ? std::string() : ":" + path->second);
    e["TMPDIR"] = tmpDir().string();
    e["STANDIN_MARK"] = "mark-from-vorn-env";
    return e;
  }

  RunOptions options(std::vector<std::string> args, std::string stdinText = {}) const {
    RunOptions o;
    o.args = std::move(args);
    o.env = env();
    o.stdinText = std::move(stdinText);
    o.workingDirectory = workDir().string();
    return o;
  }

  RunResult vorn(std::vector<std::string> args, std::string stdinText = {}) const {
    return runProcess(options(std::move(args), std::move(stdinText)));
  }

  // The service lists one job and reports it with `status` when fetched.
  void listJob(const std::string& id, const std::string& listedStatus, const std::string& workspace,
               const std::string& fetchedStatus) {
    service_.answer(
        "GET", kListTarget,
        jsonAnswer(200, R"({"jobs":[{"request_id":")" + id + R"(","status":")" + listedStatus +
                            R"(","workspace_id":")" + workspace + R"("}]})"));
    service_.answer(
        "GET", statusTarget(id),
        jsonAnswer(200, R"({"request_id":")" + id + R"(","status":")" + fetchedStatus + R"("})"));
  }

  // The access answer for job `id`: the stand-in's host and port, and the key.
  void grantAccess(const std::string& id, const std::string& key = kTestKey, int port = 2222) {
    std::string body = R"({"success":true,"message":"ok","ssh_host":"127.0.0.1","ssh_port":)" +
                       std::to_string(port) + R"(,"access_type":"ssh")";
    if (!key.empty()) body += R"(,"ssh_private_key":")" + jsonEscaped(key) + "\"";
    service_.answer("POST", accessTarget(id), jsonAnswer(200, body + "}"));
  }

  static std::string jsonEscaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else {
        out += c;
      }
    }
    return out;
  }

  // The arguments the stand-in got; nullopt when it never ran.
  std::optional<std::vector<std::string>> standInArgs() const {
    if (!std::filesystem::exists(recDir() / "args")) return std::nullopt;
    const std::string raw = readFile(recDir() / "args");
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t at = raw.find('\0'); at != std::string::npos; at = raw.find('\0', start)) {
      args.push_back(raw.substr(start, at - start));
      start = at + 1;
    }
    return args;
  }

  std::string record(const std::string& name) const { return readFile(recDir() / name); }
  bool recorded(const std::string& name) const { return std::filesystem::exists(recDir() / name); }

  // Waits until the stand-in has recorded `name` (or `limit` runs out).
  bool waitFor(const std::string& name,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!recorded(name)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The names left in the private TMPDIR.
  std::vector<std::string> tmpEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmpDir())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::string failure(std::string_view command, std::string_view message) const {
    return expectedFailure(command, message, "\"" + service_.url() + "\"");
  }

  // "METHOD target" of every request, in order.
  std::vector<std::string> requestLines() const {
    std::vector<std::string> lines;
    for (const RecordedRequest& r : service_.requests()) lines.push_back(r.method + " " + r.target);
    return lines;
  }

  TestService service_;
  std::filesystem::path root_;
};

}  // namespace vorn::test
