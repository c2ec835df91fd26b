// The texts of the service's sshd, exactly: its sshd_config, the
// authorized-keys line whose forced command takes a client into its job's
// folder whatever characters the folder's name holds and whose expiry sshd
// reads as UTC; and how a leftover sshd of the folder is recognised.

#include "local/ssh/sshd_config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace local {
namespace {

// A full text comparison: a header line, five lines from the settings in a fixed order, then a
// policy that is the same for every setting.
TEST(SshdConfigText, NamesTheAddressPortAndFiles) {
  struct Case {
    SshdSettings settings;
    std::string head;  // the lines before the fixed policy
  };
  // The second case, port 1 and one-letter paths, shows the values are written exactly as given.
  const Case cases[] = {
      {{"127.0.0.1", 40022, "/srv/state/ssh/ssh_host_ed25519_key", "/srv/state/ssh/sshd.pid",
        "/srv/state/ssh/authorized_keys"},
       "ListenAddress 127.0.0.1\n"
       "Port 40022\n"
       "HostKey /srv/state/ssh/ssh_host_ed25519_key\n"
       "PidFile /srv/state/ssh/sshd.pid\n"
       "AuthorizedKeysFile /srv/state/ssh/authorized_keys\n"},
      {{"127.0.0.1", 1, "/h", "/p", "/a"},
       "ListenAddress 127.0.0.1\nPort 1\nHostKey /h\nPidFile /p\nAuthorizedKeysFile /a\n"},
  };
  // Passwords, keyboard-interactive and host-based logins, every kind of forwarding, user
  // environment and rc files are off; only public-key logins as root are allowed.
  const std::string policy =
      "AuthorizedKeysCommand none\n"
      "AuthorizedPrincipalsFile none\n"
      "PubkeyAuthentication yes\n"
      "PasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\n"
      "HostbasedAuthentication no\n"
      "PermitRootLogin prohibit-password\n"
      "AllowUsers root\n"
      "StrictModes no\n"
      "UsePAM no\n"
      "DisableForwarding yes\n"
      "AllowTcpForwarding no\n"
      "AllowStreamLocalForwarding no\n"
      "X11Forwarding no\n"
      "AllowAgentForwarding no\n"
      "PermitTunnel no\n"
      "PermitUserEnvironment no\n"
      "PermitUserRC no\n"
      "PrintMotd no\n"
      "LogLevel ERROR\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(sshdConfigText(c.settings),
              "# Written by vorn-local at each start; changes are lost.\n" + c.head + policy);
  }
}

// The accepted cases use letters, digits and / . _ - + @ : , =; whitespace, quotes, % (which sshd
// reads as a token), #, backslash, a line break and the empty path are refused.
TEST(SafeForSshdConfig, TakesOnlyPathsSshdReadsAsTheyAre) {
  struct Case {
    std::string path;
    bool safe;
  };
  const Case cases[] = {
      {"/root/.local/share/vorn-local/ssh", true},
      {"/srv/a_b-c+d@e:f,g=h/1.2", true},
      {"/tmp/with space", false},
      {"/tmp/tab\there", false},
      {"/tmp/quote\"d", false},
      {"/tmp/single'quote", false},
      {"/tmp/percent%h", false},
      {"/tmp/hash#", false},
      {"/tmp/back\\slash", false},
      {"/tmp/line\nbreak", false},
      {"/tmp/caf\xc3\xa9", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(safeForSshdConfig(c.path), c.safe);
  }
}

// The forced command's fixed part after the cd.
constexpr char kAfterCd[] =
    " || exit 1; if [ \"${SSH_ORIGINAL_COMMAND+set}\" = set ]; then exec /bin/sh -c "
    "\"$SSH_ORIGINAL_COMMAND\"; fi; exec \"${SHELL:-/bin/sh}\" -l";
// The same inside command="...": each double quote escaped.
constexpr char kAfterCdQuoted[] =
    " || exit 1; if [ \\\"${SSH_ORIGINAL_COMMAND+set}\\\" = set ]; then exec /bin/sh -c "
    "\\\"$SSH_ORIGINAL_COMMAND\\\"; fi; exec \\\"${SHELL:-/bin/sh}\\\" -l";

// The folder is single-quoted for the shell, a single quote becoming '"'"'; the key option then
// backslash-escapes only double quotes, so backslashes in the folder pass through unchanged. cd --
// keeps a folder starting with a dash from being read as an option.
TEST(ForcedCommand, QuotesTheFolderForTheShellAndTheLineForSshd) {
  struct Case {
    std::string folder;
    std::string cd;        // the forced command's start
    std::string cdQuoted;  // the same as the authorized-keys line holds it
  };
  const Case cases[] = {
      {"/jobs/plain", "cd -- '/jobs/plain'", "cd -- '/jobs/plain'"},
      {"/jobs/with space", "cd -- '/jobs/with space'", "cd -- '/jobs/with space'"},
      {"/jobs/job's folder", R"(cd -- '/jobs/job'"'"'s folder')",
       R"(cd -- '/jobs/job'\"'\"'s folder')"},
      {"/jobs/double\"quote", R"(cd -- '/jobs/double"quote')", R"(cd -- '/jobs/double\"quote')"},
      {"/jobs/back\\slash\\", R"(cd -- '/jobs/back\slash\')", R"(cd -- '/jobs/back\slash\')"},
      {"/jobs/back\\\"both", R"(cd -- '/jobs/back\"both')", R"(cd -- '/jobs/back\\"both')"},
      {"/jobs/$HOME `id` $(id) *", "cd -- '/jobs/$HOME `id` $(id) *'",
       "cd -- '/jobs/$HOME `id` $(id) *'"},
      {"/jobs/-dash", "cd -- '/jobs/-dash'", "cd -- '/jobs/-dash'"},
  };
  // The key text is appended after the options exactly as given.
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey vorn-job:job-1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(forcedCommand(c.folder), c.cd + kAfterCd);
    // 2030-01-02T03:04:59Z
    EXPECT_EQ(authorizedKeyLine(c.folder, key, 1893553499),
              "restrict,pty,from=\"127.0.0.1\",expiry-time=\"203001020304Z\",command=\"" +
                  c.cdQuoted + kAfterCdQuoted + "\" " + key);
  }
}

// Seconds within the minute are dropped, never rounded up, so 59 seconds still gives 0000 and a
// key never outlives the time asked for.
TEST(ExpiryTime, IsUtcToTheMinuteNeverLate) {
  struct Case {
    std::int64_t unixSeconds;
    std::string text;
  };
  const Case cases[] = {
      {0, "197001010000Z"},
      {59, "197001010000Z"},
      {60, "197001010001Z"},
      {951782400, "200002290000Z"},   // 2000-02-29T00:00:00Z
      {1893553499, "203001020304Z"},  // 2030-01-02T03:04:59Z
      {4102444799, "209912312359Z"},  // 2099-12-31T23:59:59Z
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unixSeconds);
    EXPECT_EQ(expiryTime(c.unixSeconds), c.text);
  }
}

// The command line comes NUL-separated, as in /proc; ours is an sshd program given -f with exactly
// this config path, or the one-string title in which sshd's listener shows that same command line.
TEST(IsSshdWithConfig, KnowsOurSshdByItsArgumentsOrItsTitle) {
  using namespace std::string_literals;
  const std::string config = "/srv/state/ssh/sshd_config";
  struct Case {
    std::string cmdline;
    bool ours;
  };
  const Case cases[] = {
      {"/usr/sbin/sshd\0-D\0-e\0-f\0/srv/state/ssh/sshd_config\0"s, true},
      {"sshd\0-f\0/srv/state/ssh/sshd_config\0"s, true},
      {"sshd: /usr/sbin/sshd -D -e -f /srv/state/ssh/sshd_config [listener] 0 of 10-100 startups"s +
           "\0"s,
       true},
      {"/usr/sbin/sshd\0-D\0-e\0-f\0/srv/other/ssh/sshd_config\0"s, false},
      {"/usr/sbin/sshd\0-D\0-e\0-f\0/srv/state/ssh/sshd_config.old\0"s, false},
      {"/usr/sbin/sshd\0-D\0/srv/state/ssh/sshd_config\0"s, false},
      {"/usr/sbin/sshd\0-D\0-e\0-f\0"s, false},
      {"/bin/sleep\0-f\0/srv/state/ssh/sshd_config\0"s, false},
      {"/usr/sbin/notsshd\0-f\0/srv/state/ssh/sshd_config\0"s, false},
      {"sshd: root@pts/0\0"s, false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmdline);
    EXPECT_EQ(isSshdWithConfig(c.cmdline, config), c.ours);
  }
}

// Space, double quote, line break and slash each become '_'; an empty id leaves just the prefix.
TEST(KeyComment, NamesTheJobInPlainCharacters) {
  struct Case {
    std::string jobID;
    std::string comment;
  };
  const Case cases[] = {
      {"5f0c6e0e-8a8b-4f57-9a3c-2d1e0f9b7c11", "vorn-job:5f0c6e0e-8a8b-4f57-9a3c-2d1e0f9b7c11"},
      {"job_1.a", "vorn-job:job_1.a"},
      {"a b\"c\nd/e", "vorn-job:a_b_c_d_e"},
      {"", "vorn-job:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jobID);
    EXPECT_EQ(keyComment(c.jobID), c.comment);
  }
}

}  // namespace
}  // namespace local

namespace local {
namespace {

// Paths and environment values are single-quoted, while fixed words and the pid are not; exec
// makes the enter program replace the login shell.
TEST(SandboxForcedCommand, QuotesEveryWordForTheShellAndTheKeyOption) {
  SandboxLogin login;
  login.enterProgram = "/opt/vorn local/bin/vorn-local";
  login.init = 4321;
  login.cgroupProcs = {"/sys/fs/cgroup/pids/vorn-jobs-7/job-1/cgroup.procs"};
  // A value holding both kinds of quote exercises both layers of escaping.
  login.environment = {"HOME=/root", "VORN_WORKSPACE_ID=it's \"quoted\""};
  const std::string command = sandboxForcedCommand(login);
  EXPECT_EQ(command,
            "exec '/opt/vorn local/bin/vorn-local' sandbox-enter --pid 4321 --cgroup "
            "'/sys/fs/cgroup/pids/vorn-jobs-7/job-1/cgroup.procs' --env 'HOME=/root' --env "
            "'VORN_WORKSPACE_ID=it'\"'\"'s \"quoted\"'");
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey vorn-job:job-1";
  // In the key's option only the double quotes are escaped.
  EXPECT_EQ(authorizedKeyLineWithCommand(command, key, 1893553499),
            "restrict,pty,from=\"127.0.0.1\",expiry-time=\"203001020304Z\",command=\""
            "exec '/opt/vorn local/bin/vorn-local' sandbox-enter --pid 4321 --cgroup "
            "'/sys/fs/cgroup/pids/vorn-jobs-7/job-1/cgroup.procs' --env 'HOME=/root' --env "
            "'VORN_WORKSPACE_ID=it'\\\"'\\\"'s \\\"quoted\\\"'\" " +
                key);
}

}  // namespace
}  // namespace local
