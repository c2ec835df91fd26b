// The texts the SSH transport hands to ssh: quoting, the wrapper around the
// remote command and the argument list.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "remote/ssh_command.hpp"

namespace remote {
namespace {

TEST(Shellescape, QuotesForAPosixShell) {
  struct Row {
    std::string text;
    std::string quoted;
  };
  const std::vector<Row> rows = {
      {"", "''"},
      {"ls -la", "'ls -la'"},
      {"it's", "'it'\"'\"'s'"},
      {"'", "''\"'\"''"},
      {"''", "''\"'\"''\"'\"''"},
      // Nothing but the single quote is special inside single quotes.
      {"echo \"$HOME\" `id` \\n; a && b | c > d", "'echo \"$HOME\" `id` \\n; a && b | c > d'"},
      {"line1\nline2\t", "'line1\nline2\t'"},
      {"\xc3\xa9\xff", "'\xc3\xa9\xff'"},
  };
  for (const Row& row : rows) EXPECT_EQ(base::shellescape(row.text), row.quoted) << row.text;
}

TEST(WrappedCommand, PutsTheQuotedCommandInBothBranches) {
  EXPECT_EQ(wrappedCommand("echo hi"),
            "if [ -d /overlay/bin ]; then chroot /overlay /bin/sh -c "
            "'echo hi'; else /bin/sh -c 'echo hi'; fi");
  EXPECT_EQ(wrappedCommand(""),
            "if [ -d /overlay/bin ]; then chroot /overlay /bin/sh -c ''; else /bin/sh -c ''; fi");
  EXPECT_EQ(wrappedCommand("echo 'a b'"),
            "if [ -d /overlay/bin ]; then chroot /overlay /bin/sh -c 'echo '\"'\"'a b'\"'\"''; "
            "else /bin/sh -c 'echo '\"'\"'a b'\"'\"''; fi");
}

TEST(SshArgs, ListsInTheirOrder) {
  const std::vector<std::string> options = {"-o", "StrictHostKeyChecking=no",
                                            "-o", "UserKnownHostsFile=/dev/null",
                                            "-o", "LogLevel=ERROR"};
  const auto with = [&options](std::vector<std::string> rest) {
    std::vector<std::string> all = options;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  struct Row {
    std::string name;
    std::string host;
    std::int64_t port;
    std::string key;
    std::optional<std::string> command;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"interactive, no key", "proxy.example", 2222, "", std::nullopt,
       with({"-p", "2222", "root@proxy.example"})},
      {"interactive, key", "proxy.example", 22, "/tmp/vorn-ssh-key-abc", std::nullopt,
       with({"-p", "22", "-i", "/tmp/vorn-ssh-key-abc", "root@proxy.example"})},
      {"command, no key", "h", 22, "", "cmd x", with({"-p", "22", "root@h", "cmd x"})},
      {"command, key", "h", 65535, "/k", "cmd", with({"-p", "65535", "-i", "/k", "root@h", "cmd"})},
      // An empty remote command is still an argument of its own.
      {"empty command", "h", 22, "", "", with({"-p", "22", "root@h", ""})},
      {"negative port", "h", -1, "", std::nullopt, with({"-p", "-1", "root@h"})},
  };
  for (const Row& row : rows) {
    const auto args = sshArgs(row.host, row.port, row.key, row.command);
    EXPECT_EQ(args, row.expected) << row.name;
  }
  EXPECT_EQ(sshArgs("h", 22, "", std::nullopt).size(), 9u);
  EXPECT_EQ(sshArgs("h", 22, "/k", std::nullopt).size(), 11u);
  EXPECT_EQ(sshArgs("h", 22, "", "c").size(), 10u);
  EXPECT_EQ(sshArgs("h", 22, "/k", "c").size(), 12u);
}

}  // namespace
}  // namespace remote
