// vorn-local's own sshd, tried with the real OpenSSH programs: the client
// logs in with a granted key and the exact options and command wrapping of
// `vorn`, lands in the job's folder, and loses access when the job's keys
// are revoked.

#include "local/ssh/ssh_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "local/ssh/sshd_config.hpp"
#include "tests/support/files.hpp"
#include "tests/support/net.hpp"
#include "tests/support/process.hpp"

namespace local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Absolute program paths: the child gets a PATH only from runProcess's small environment, and the
// start test checks these files for execute access.
constexpr char kSshd[] = "/usr/sbin/sshd";
constexpr char kSsh[] = "/usr/bin/ssh";
constexpr char kSshKeygen[] = "/usr/bin/ssh-keygen";

using vorn::test::RunResult;

// Runs `argv` (argv[0] an absolute path) in its own process group with
// `input` on standard input and a small environment; kills the group when
// a minute has passed.
RunResult runProcess(const std::vector<std::string>& argv, const std::string& input = "") {
  vorn::test::RunOptions options;
  options.executable = argv.at(0);
  options.args.assign(argv.begin() + 1, argv.end());
  // Only PATH and, when set, HOME reach the child; nothing else of the test's environment does.
  options.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  if (const char* home = std::getenv("HOME")) options.env["HOME"] = home;
  options.stdinText = input;
  // A hung client is killed after a minute; RefusesForwarding checks timedOut to tell a hang from
  // a refusal.
  options.timeLimit = 60s;
  return vorn::test::runProcess(std::move(options));
}

using vorn::test::readWhole;

// `text` as one single-quoted shell word.
std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  // Each single quote closes the word, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The command text `vorn` sends for a job's command.
std::string wrapped(const std::string& command) {
  const std::string word = shellQuote(command);
  // Both branches pass the same quoted word to sh -c, so the command text reaches the shell
  // unchanged either way.
  return "if [ -d /overlay/bin ]; then chroot /overlay /bin/sh -c " + word + "; else /bin/sh -c " +
         word + "; fi";
}

// Holds a listening socket on 127.0.0.1 at a port of the kernel's choice.
class Listener {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, then getsockname reads it back; if
  // any step fails port_ stays 0, which the tests assert against.
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  // May be -1 when socket fails; the destructor closes only a valid descriptor.
  int fd_;
  int port_ = 0;
};

// A fresh folder under /tmp, removed at the end.
class TempRoot {
 public:
  // mkdtemp fills in the XXXXXX in place; canonical gives a path without symlinks, so it compares
  // character for character with what pwd prints in a job's folder.
  TempRoot() {
    std::string name = (fs::temp_directory_path() / "vorn-ssh-test.XXXXXX").string();
    // On failure path_ stays empty, which every user asserts against.
    if (::mkdtemp(name.data()) != nullptr) path_ = fs::canonical(name);
  }
  ~TempRoot() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Puts the effective user id back when it goes away.
class EffectiveUser {
 public:
  // changed_ records whether seteuid worked, so the destructor restores only a change that
  // happened.
  explicit EffectiveUser(uid_t uid) : saved_(::geteuid()) { changed_ = ::seteuid(uid) == 0; }
  ~EffectiveUser() {
    if (changed_) (void)!::seteuid(saved_);
  }
  bool changed() const { return changed_; }

 private:
  uid_t saved_;
  bool changed_ = false;
};

// Each row breaks one precondition of SshServer::start and names text its error must contain; rows
// needing OpenSSH, or root and OpenSSH, are skipped when the machine lacks them.
TEST(SshServerStart, RefusesWhatItCannotRun) {
  TempRoot root;
  ASSERT_FALSE(root.path().empty());
  const bool isRoot = ::geteuid() == 0;
  const bool haveOpenSsh = ::access(kSshd, X_OK) == 0 && ::access(kSshKeygen, X_OK) == 0;
  const fs::path fakeSshd = root.path() / "fake-sshd";
  {
    std::ofstream script(fakeSshd);
    // A fake sshd that writes two stderr lines and exits 2; the expected message shows start
    // reports the status and joins the lines with "; ".
    script << "#!/bin/sh\necho 'line one' >&2\necho 'fake sshd: bad option -Z' >&2\nexit 2\n";
  }
  // Owner may read, write and run it, so start can launch it.
  fs::permissions(fakeSshd, fs::perms::owner_all);
  // Holding this socket keeps its port busy for the port-taken row.
  Listener taken;
  ASSERT_NE(taken.port(), 0);

  enum class Needs { Nothing, OpenSsh, RootAndOpenSsh };
  struct Row {
    std::string name;
    std::function<void(SshServerOptions&)> change;
    std::string expected;  // text the error holds
    Needs needs = Needs::Nothing;
    bool runAsNobody = false;
    bool touchesNothing = true;  // the folder is not even created
  };
  // The not-root row needs no switch when the test already runs unprivileged; as root it drops the
  // effective user for the start call. Only the last two rows get far enough to create their
  // folder.
  const std::vector<Row> rows = {
      {"sshd missing", [](SshServerOptions& o) { o.sshdPath = "/nonexistent/sshd"; },
       "needs /nonexistent/sshd (install openssh-server)"},
      {"ssh-keygen missing", [](SshServerOptions& o) { o.sshKeygenPath = "/nonexistent/keygen"; },
       "needs /nonexistent/keygen (install openssh-client)"},
      {"relative sshd", [](SshServerOptions& o) { o.sshdPath = "sshd"; },
       "needs an absolute path to sshd"},
      {"not root", [](SshServerOptions&) {}, "needs vorn-local to run as root", Needs::OpenSsh,
       isRoot},
      {"folder sshd_config cannot hold",
       [&](SshServerOptions& o) { o.folder = root.path() / "with space"; },
       "characters sshd_config cannot take", Needs::RootAndOpenSsh},
      {"sshd ends at once", [&](SshServerOptions& o) { o.sshdPath = fakeSshd; },
       "sshd exited with status 2: line one; fake sshd: bad option -Z", Needs::RootAndOpenSsh,
       false, false},
      {"port taken", [&](SshServerOptions& o) { o.port = taken.port(); }, "Cannot bind any address",
       Needs::RootAndOpenSsh, false, false},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    // Rows needing OpenSSH are dropped without it, and root rows are dropped for an unprivileged
    // test.
    if (row.needs != Needs::Nothing && !haveOpenSsh) continue;
    if (row.needs == Needs::RootAndOpenSsh && !isRoot) continue;
    SshServerOptions options;
    // A separate folder per row, so touchesNothing can check that a refused start created none.
    options.folder = root.path() / ("case-" + std::to_string(i));
    row.change(options);
    std::unique_ptr<EffectiveUser> nobody;
    if (row.runAsNobody) {
      // The switch lasts only for the start call; reset right after restores the original user for
      // later rows.
      nobody = std::make_unique<EffectiveUser>(65534);
      ASSERT_TRUE(nobody->changed());
    }
    auto server = SshServer::start(options);
    nobody.reset();
    ASSERT_FALSE(server.has_value());
    // A substring match, so the port row can find sshd's own bind message within whatever text
    // start puts around it.
    EXPECT_NE(server.error().message().find(row.expected), std::string::npos)
        << server.error().message();
    if (row.touchesNothing) {
      EXPECT_FALSE(fs::exists(options.folder));
    }
  }
}

// Skips when OpenSSH cannot be used, then starts a server on a folder under a fresh temporary
// root; each test has its own root, server and key counter.
class SshServerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = vorn::test::whyNoOpenSsh(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(root_.path().empty());
    startServer();
  }

  void startServer() {
    SshServerOptions options;
    options.folder = serverFolder();
    auto started = SshServer::start(options);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    // The fixture owns the server; resetting it stops sshd, as RestartKeepsTheHostKeyAndStopsSshd
    // checks.
    server_ = std::move(*started);
  }

  fs::path serverFolder() const { return root_.path() / "sshd"; }

  // A job's working folder named `name`, created.
  fs::path jobFolder(const std::string& name) const {
    const fs::path path = root_.path() / "jobs" / name;
    fs::create_directories(path);
    return path;
  }

  // Grants access for `jobID` and stores the private key in a 0600 file.
  fs::path grant(const std::string& jobID, const fs::path& workingDirectory) {
    // Returns the private key text of a new key bound to jobID and the folder.
    auto key = server_->grantAccess(jobID, workingDirectory);
    EXPECT_TRUE(key.has_value()) << key.error().message();
    if (!key) return {};
    // keys_ only grows, so a repeated grant never overwrites an earlier key file.
    const fs::path file = root_.path() / ("key-" + std::to_string(++keys_));
    std::ofstream(file) << *key;
    // ssh refuses private keys that others can read, hence owner read and write only.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    return file;
  }

  // ssh as `vorn` runs it, with `extra` options before the destination and
  // `command` (if not empty) after it.
  RunResult ssh(const fs::path& key, const std::string& command,
                const std::vector<std::string>& extra = {}, const std::string& input = "") {
    // The server's host key is made fresh in a temporary folder, so host checking is off and
    // nothing is remembered in a known-hosts file.
    std::vector<std::string> argv = {kSsh,
                                     "-o",
                                     "StrictHostKeyChecking=no",
                                     "-o",
                                     "UserKnownHostsFile=/dev/null",
                                     "-o",
                                     "LogLevel=ERROR",
                                     "-p",
                                     std::to_string(server_->port()),
                                     "-i",
                                     key.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("root@" + server_->host());
    // With no command ssh asks for a login shell, which the interactive and forwarding tests use.
    if (!command.empty()) argv.push_back(command);
    return runProcess(argv, input);
  }

  TempRoot root_;
  std::unique_ptr<SshServer> server_;
  int keys_ = 0;
};

// Each folder name holds characters that the shell, sshd's command="..." option or both treat
// specially; pwd must print the name back unchanged and exit 7 must reach the client.
TEST_F(SshServerTest, CommandRunsInTheJobsFolder) {
  // Folder names that need quoting at each level: the shell, sshd's
  // command="..." option, or both.
  const std::vector<std::string> names = {"job's folder", "double\"quote",      "back\\slash\\",
                                          "back\\\"both", "$HOME `id` $(id) *", "ends with \\"};
  const std::string command = "pwd; printf '%s\\n' \"it's\"; exit 7";
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const fs::path folder = jobFolder(name);
    // keys_ is read before grant increments it, so the job ids run job-0, job-1, ... while the
    // files are key-1, key-2, ...
    const fs::path key = grant("job-" + std::to_string(keys_), folder);
    const RunResult run = ssh(key, wrapped(command));
    EXPECT_EQ(run.exitCode, 7) << run.describe();
    // The quote in "it's" checks that a command's own quoting survives the wrapper.
    EXPECT_EQ(run.out, folder.string() + "\nit's\n") << run.describe();
  }
}

// job-1 gets two keys for the same folder, and the rows are tried out of grant order, so a
// session's folder cannot come from whichever grant was last.
TEST_F(SshServerTest, EachKeyLandsInItsOwnJobsFolder) {
  const fs::path first = jobFolder("first");
  const fs::path second = jobFolder("second");
  const fs::path firstKey = grant("job-1", first);
  const fs::path secondKey = grant("job-2", second);
  const fs::path firstAgain = grant("job-1", first);
  struct Row {
    fs::path key;
    fs::path folder;
  };
  for (const Row& row : {Row{secondKey, second}, Row{firstKey, first}, Row{firstAgain, first}}) {
    SCOPED_TRACE(row.key);
    // The client's own command cannot choose where it starts.
    const RunResult run = ssh(row.key, wrapped("pwd"));
    EXPECT_EQ(run.exitCode, 0) << run.describe();
    EXPECT_EQ(run.out, row.folder.string() + "\n");
  }
}

// Three keys, two of them for job-1; revoking job-1 must drop both and keep job-2's.
TEST_F(SshServerTest, RevokedKeysNoLongerLogIn) {
  const fs::path folder = jobFolder("w");
  const fs::path first = grant("job-1", folder);
  const fs::path second = grant("job-1", folder);
  const fs::path other = grant("job-2", folder);
  for (const fs::path& key : {first, second, other}) {
    const RunResult run = ssh(key, wrapped("echo in"));
    EXPECT_EQ(run.exitCode, 0) << run.describe();
    EXPECT_EQ(run.out, "in\n");
  }

  server_->revokeAccess("job-1");
  for (const fs::path& key : {first, second}) {
    const RunResult run = ssh(key, wrapped("echo in"));
    // 255 is ssh's own failure status, here a refused login, and no remote command ran.
    EXPECT_EQ(run.exitCode, 255) << run.describe();
    EXPECT_EQ(run.out, "");
  }
  const RunResult kept = ssh(other, wrapped("echo in"));
  EXPECT_EQ(kept.exitCode, 0) << kept.describe();
  EXPECT_EQ(kept.out, "in\n");

  server_->revokeAccess("job-2");
  // With no grants left the authorized_keys file is empty, and job-2's key no longer logs in
  // either.
  EXPECT_EQ(readWhole(serverFolder() / "authorized_keys"), "");
  EXPECT_EQ(ssh(other, wrapped("echo in")).exitCode, 255);
}

TEST_F(SshServerTest, InteractiveLoginGetsAShellOnAPty) {
  const fs::path folder = jobFolder("interactive");
  const fs::path key = grant("job-1", folder);
  // The echo of the typed line shows the text unexpanded; only a shell that
  // ran it on a terminal prints "tty42" followed by its folder.
  const RunResult run =
      ssh(key, "", {"-tt"}, "here=$(pwd); [ -t 0 ] && echo \"tty$((6*7))$here\"; exit 5\n");
  EXPECT_EQ(run.exitCode, 5) << run.describe();
  EXPECT_NE(run.out.find("tty42" + folder.string()), std::string::npos) << run.describe();
}

// A working login first, so the later 255s come from refused forwarding and not from a failed
// login.
TEST_F(SshServerTest, RefusesForwarding) {
  const fs::path key = grant("job-1", jobFolder("w"));
  ASSERT_EQ(ssh(key, wrapped("true")).exitCode, 0);
  Listener target;
  ASSERT_NE(target.port(), 0);
  const std::string to = "127.0.0.1:" + std::to_string(target.port());
  struct Row {
    std::string name;
    std::vector<std::string> options;
    std::string expected;  // text ssh complains with
  };
  const std::vector<Row> rows = {
      // -W asks the server to open a connection, as -L does for each one.
      {"to the server's side", {"-W", to}, "stdio forwarding failed"},
      {"from the server's side",
       {"-o", "ExitOnForwardFailure=yes", "-N", "-R", "127.0.0.1:0:" + to},
       "remote port forwarding failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RunResult run = ssh(key, "", row.options);
    // A client killed at the time limit would also end nonzero; timedOut rules that out.
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 255) << run.describe();
    EXPECT_NE(run.err.find(row.expected), std::string::npos) << run.describe();
  }
}

// A relative path, a line break and a NUL byte each fail the grant, and none leaves a line in
// authorized_keys.
TEST_F(SshServerTest, RefusesWorkingFoldersItCannotWrite) {
  // The explicit length 13 keeps the NUL and the bytes after it in the string.
  const std::vector<std::string> folders = {"relative/folder", "/tmp/line\nbreak",
                                            std::string("/tmp/nul\0byte", 13)};
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    EXPECT_FALSE(server_->grantAccess("job-1", folder).has_value());
  }
  EXPECT_EQ(readWhole(serverFolder() / "authorized_keys"), "");
}

// The times before and after the grant bound the expiry even if the clock crosses a minute in
// between.
TEST_F(SshServerTest, KeepsItsFilesPrivate) {
  const std::int64_t before = ::time(nullptr);
  const fs::path key = grant("job-1", jobFolder("w"));
  const std::int64_t after = ::time(nullptr);
  EXPECT_EQ(fs::status(serverFolder()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(serverFolder() / "authorized_keys").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // The key pair made for the grant is gone from disk.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(serverFolder())) {
    names.insert(entry.path().filename().string());
  }
  // Exactly these six files; a key pair left over from the grant would show up as extra names.
  const std::set<std::string> expected = {
      "authorized_keys", "sshd_config",          "sshd.log",
      "sshd.pid",        "ssh_host_ed25519_key", "ssh_host_ed25519_key.pub"};
  EXPECT_EQ(names, expected);
  const std::string line = readWhole(serverFolder() / "authorized_keys");
  // The key expires 24 hours after the grant, in UTC to the minute.
  const std::string head = "restrict,pty,from=\"127.0.0.1\",expiry-time=\"";
  ASSERT_EQ(line.rfind(head, 0), 0u) << line;
  // 13 characters: the fixed-width form expiryTime returns, such as 203001020304Z.
  const std::string expiry = line.substr(head.size(), 13);
  // Strings of that fixed-width form compare in time order, so the expiry must lie between the two
  // bounds.
  EXPECT_GE(expiry, expiryTime(before + 24 * 3600)) << line;
  EXPECT_LE(expiry, expiryTime(after + 24 * 3600)) << line;
  // 11 is the length of the closing quote, ",command=" and the opening quote of the command.
  EXPECT_EQ(line.compare(head.size() + 13, 11, "\",command=\""), 0) << line;
  // The key's comment names the job it was granted for.
  EXPECT_NE(line.find(" vorn-job:job-1\n"), std::string::npos) << line;
}

TEST_F(SshServerTest, SshdReadsNothingAndLogsIntoItsFolder) {
  // sshd writes its pid file once it listens, a moment after the service
  // sees the port answer.
  std::string pidFile;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A newline marks a complete pid; polling every 10 ms gives up after 20 seconds, and the parse
  // below then fails.
  while ((pidFile = readWhole(serverFolder() / "sshd.pid")).find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::istringstream pidText(pidFile);
  int pid = 0;
  ASSERT_TRUE(pidText >> pid);
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  // /proc/<pid>/fd links show where sshd's descriptors point: standard input from /dev/null,
  // standard output and error into sshd.log.
  EXPECT_EQ(fs::read_symlink(fds / "0"), "/dev/null");
  for (const char* fd : {"1", "2"}) {
    EXPECT_EQ(fs::read_symlink(fds / fd), serverFolder() / "sshd.log") << fd;
  }
}

// Four threads grant three keys each at the same time; all twelve keys must differ and every line
// must survive the concurrent writes to authorized_keys.
TEST_F(SshServerTest, GrantsFromManyThreadsAllStay) {
  const fs::path folder = jobFolder("w");
  constexpr int kThreads = 4;
  constexpr int kGrantsEach = 3;
  std::vector<std::string> keys(kThreads * kGrantsEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kGrantsEach; ++i) {
        auto key = server_->grantAccess("job-" + std::to_string(t), folder);
        // Each thread writes only its own slots t * 3 to t * 3 + 2, so the vector needs no lock.
        if (key) keys[static_cast<size_t>(t * kGrantsEach + i)] = *key;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // A failed grant leaves an empty string, and two of those would collapse in the set and fail the
  // size check.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
  const std::string text = readWhole(this->serverFolder() / "authorized_keys");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads * kGrantsEach);

  server_->revokeAccess("job-2");
  const std::string after = readWhole(this->serverFolder() / "authorized_keys");
  // Revoking job-2 drops exactly that thread's three lines: 12 - 3 = 9.
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), (kThreads - 1) * kGrantsEach);
  EXPECT_EQ(after.find("vorn-job:job-2"), std::string::npos);
}

// Stopping must close the port and remove the pid file; a second start on the same folder must
// reuse the host key and serve logins again.
TEST_F(SshServerTest, RestartKeepsTheHostKeyAndStopsSshd) {
  const fs::path publicKey = serverFolder() / "ssh_host_ed25519_key.pub";
  const std::string before = readWhole(publicKey);
  ASSERT_FALSE(before.empty());
  // The key sshd shows clients is the one in the folder.
  const RunResult scan = runProcess({"/usr/bin/ssh-keyscan", "-t", "ed25519", "-p",
                                     std::to_string(server_->port()), server_->host()});
  // "ssh-ed25519 <base64>", without the comment.
  const std::string blob = before.substr(0, before.find(' ', before.find(' ') + 1));
  EXPECT_NE(scan.out.find(blob), std::string::npos) << scan.describe();

  const int oldPort = server_->port();
  // Destroying the server is what stops sshd.
  server_.reset();
  EXPECT_FALSE(vorn::test::acceptsConnections(oldPort));
  EXPECT_FALSE(fs::exists(serverFolder() / "sshd.pid"));

  startServer();
  // The restart left the host key file as it was.
  EXPECT_EQ(readWhole(publicKey), before);
  const fs::path key = grant("job-1", jobFolder("w"));
  EXPECT_EQ(ssh(key, wrapped("exit 3")).exitCode, 3);
}

}  // namespace
}  // namespace local
