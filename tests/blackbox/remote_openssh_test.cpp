// `vorn exec` through the real ssh client and a real OpenSSH server on
// 127.0.0.1: the test job service hands out the server's address and a key
// made for this test, and the remote command's output and exit status must
// come back through both programs.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/blackbox/remote_fixture.hpp"
#include "tests/support/net.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

constexpr char kSshd[] = "/usr/sbin/sshd";

class RemoteOpenSsh : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    if (const std::string why = whyNoOpenSsh(); !why.empty()) GTEST_SKIP() << why;
    // Our stand-in must not be found: this case uses the real ssh.
    fs::remove(binDir() / "ssh");

    keys_ = root_ / "sshd";
    fs::create_directory(keys_);
    fs::permissions(keys_, fs::perms::owner_all);
    for (const char* key : {"host_key", "client_key"}) keygen((keys_ / key).string());
    fs::copy_file(keys_ / "client_key.pub", keys_ / "authorized_keys");

    // sshd refuses to start without its privilege separation folder.
    std::error_code ignored;
    fs::create_directories("/run/sshd", ignored);
    ::chmod("/run/sshd", 0755);

    port_ = freePort();
    ASSERT_NE(port_, 0);
    const fs::path config = keys_ / "sshd_config";
    writeFile(config, "Port " + std::to_string(port_) +
                          "\n"
                          "ListenAddress 127.0.0.1\n"
                          "HostKey " +
                          (keys_ / "host_key").string() +
                          "\n"
                          "AuthorizedKeysFile " +
                          (keys_ / "authorized_keys").string() +
                          "\n"
                          "PidFile " +
                          (keys_ / "sshd.pid").string() +
                          "\n"
                          "StrictModes no\n"
                          "UsePAM no\n"
                          "PermitRootLogin prohibit-password\n"
                          "PubkeyAuthentication yes\n"
                          "PasswordAuthentication no\n"
                          "KbdInteractiveAuthentication no\n");
    RunOptions o;
    o.executable = kSshd;
    o.args = {"-D", "-e", "-f", config.string()};
    o.env = basicEnvironment();
    o.timeLimit = std::chrono::minutes(5);
    sshd_ = std::make_unique<ChildProcess>(std::move(o));
    ASSERT_NE(sshd_->pid(), 0) << sshd_->wait().describe();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!acceptsConnections(port_)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "sshd does not accept connections";
      // A failed sshd ends at once; its log says why.
      ASSERT_FALSE(ended()) << "sshd ended: " << sshd_->wait().describe();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void TearDown() override {
    sshd_.reset();  // kills it
    RemoteTest::TearDown();
  }

  void keygen(const std::string& file) {
    RunOptions o;
    o.executable = onPath("ssh-keygen");
    o.args = {"-q", "-t", "ed25519", "-N", "", "-C", "vorn-test", "-f", file};
    o.env = basicEnvironment();
    const RunResult run = runProcess(o);
    ASSERT_EQ(run.exitCode, 0) << run.describe();
  }

  bool ended() const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(sshd_->pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return errno == ECHILD;  // already reaped by the harness
    }
    return info.si_pid != 0;
  }

  fs::path keys_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> sshd_;
};

TEST_F(RemoteOpenSsh, ExecRunsThroughRealSshAndSshd) {
  const std::string key = readFile(keys_ / "client_key");
  ASSERT_FALSE(key.empty());
  listJob("job-1", "running", "ws", "running");
  grantAccess("job-1", key, port_);
  const std::string preamble = std::string(kFoundPrefix) + "ws' (job: job-1)\n" + kEnabling;

  struct Row {
    std::string command;
    int status;
    std::string output;
  };
  const std::vector<Row> rows = {
      {"echo hi; exit 3", 3, "hi\n"},
      {"printf '%s|' \"it's\" 'a  b'; echo", 0, "it's|a  b|\n"},
      {"", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    const RunResult run = vorn({"exec", "ws", row.command});
    EXPECT_TRUE(ranAs(run, row.status, preamble + row.output, "")) << "sshd: " << sshd_->pid();
    EXPECT_TRUE(tmpEntries().empty());
  }

  // A key the server does not know: ssh fails to log in and exits with 255,
  // which vorn passes on without an error line of its own.
  RunOptions o = options({"exec", "ws", "echo never"});
  grantAccess("job-1", readFile(keys_ / "host_key"), port_);
  const RunResult refused = runProcess(o);
  EXPECT_EQ(refused.exitCode, 255) << refused.describe();
  EXPECT_EQ(refused.out, preamble);
  EXPECT_EQ(refused.err.find("Error:"), std::string::npos) << refused.err;
  EXPECT_TRUE(tmpEntries().empty());
}

}  // namespace
}  // namespace vorn::test
