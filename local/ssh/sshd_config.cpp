/*
 * Builds the texts a private sshd runs on and recognises that sshd among running processes.
 * sshdConfigText writes the config file line by line. authorizedKeyLine joins forcedCommand's
 * shell text with authorizedKeyLineWithCommand, which adds the restricting options, the expiryTime
 * stamp and optionQuote's quoting around the command. sandboxForcedCommand is the other command
 * source for that line. isSshdWithConfig reads a process's cmdline to find the sshd started with a
 * given config. All functions are pure string work apart from gmtime_r, and they share no state.
 */
#include "local/ssh/sshd_config.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/text.hpp"

namespace local {
namespace {

// Checks ASCII ranges directly, so the answer depends neither on the locale nor on whether char is
// signed, as std::isalnum's would.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Inside command="..." sshd takes \" for a double quote and keeps every
// other backslash as it is, so escaping the double quotes is all it takes.
std::string optionQuote(std::string_view text) {
  std::string quoted = "\"";
  // For example, say "hi" becomes "say \"hi\"", outer quotes included; a backslash in the text is
  // copied unchanged.
  for (const char c : text) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

bool safeForSshdConfig(std::string_view path) {
  // An empty path is refused. "/tmp/a b" is refused for its blank and "/x%h" for its %, while
  // "/run/x/sshd_config" passes.
  return !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return isAlnum(c) || std::string_view("/._-+@:,=").find(c) != std::string_view::npos;
  });
}

std::string sshdConfigText(const SshdSettings& settings) {
  // Values are written unquoted, so a path holding a blank would split into two arguments; the
  // paths in SshdSettings are meant to be ones safeForSshdConfig accepts.
  const auto line = [](std::string_view keyword, const std::string& value) {
    return std::string(keyword) + " " + value + "\n";
  };
  std::string text = "# Written by vorn-local at each start; changes are lost.\n";
  text += line("ListenAddress", settings.listenAddress);
  text += line("Port", std::to_string(settings.port));
  text += line("HostKey", settings.hostKey.string());
  text += line("PidFile", settings.pidFile.string());
  text += line("AuthorizedKeysFile", settings.authorizedKeys.string());
  text += line("AuthorizedKeysCommand", "none");
  text += line("AuthorizedPrincipalsFile", "none");
  text += line("PubkeyAuthentication", "yes");
  text += line("PasswordAuthentication", "no");
  text += line("KbdInteractiveAuthentication", "no");
  text += line("HostbasedAuthentication", "no");
  text += line("PermitRootLogin", "prohibit-password");
  // With PermitRootLogin prohibit-password above, only root may log in, and only by key.
  text += line("AllowUsers", "root");
  // Our files may lie under a world-writable folder such as /tmp.
  text += line("StrictModes", "no");
  text += line("UsePAM", "no");
  // DisableForwarding already turns off every kind of forwarding; the per-kind lines below state
  // each kind as well.
  text += line("DisableForwarding", "yes");
  text += line("AllowTcpForwarding", "no");
  text += line("AllowStreamLocalForwarding", "no");
  text += line("X11Forwarding", "no");
  text += line("AllowAgentForwarding", "no");
  text += line("PermitTunnel", "no");
  text += line("PermitUserEnvironment", "no");
  text += line("PermitUserRC", "no");
  text += line("PrintMotd", "no");
  text += line("LogLevel", "ERROR");
  return text;
}

std::string forcedCommand(const std::filesystem::path& workingDirectory) {
  // The `--` stops a folder whose name starts with '-' from being read as an option to cd.
  // ${SSH_ORIGINAL_COMMAND+set} is "set" even for an empty command, so `ssh host ""` runs sh -c ""
  // rather than a login shell; `ssh host ls` runs /bin/sh -c "ls". Each branch uses exec, so the
  // session's exit status is that of the command or shell.
  return "cd -- " + base::shellescape(workingDirectory.string()) +
         " || exit 1; "
         "if [ \"${SSH_ORIGINAL_COMMAND+set}\" = set ]; then "
         "exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"; fi; "
         "exec \"${SHELL:-/bin/sh}\" -l";
}

std::string expiryTime(std::int64_t unixSeconds) {
  const std::time_t at = static_cast<std::time_t>(unixSeconds);
  // gmtime_r fills utc as UTC, whatever the process's time zone is.
  std::tm utc{};
  ::gmtime_r(&at, &utc);
  char text[32];
  // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1. The 13 characters and the
  // NUL fit easily in 32 bytes.
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min);
  return text;
}

std::string authorizedKeyLine(const std::filesystem::path& workingDirectory,
                              std::string_view publicKey, std::int64_t expiresAtUnixSeconds) {
  return authorizedKeyLineWithCommand(forcedCommand(workingDirectory), publicKey,
                                      expiresAtUnixSeconds);
}

std::string authorizedKeyLineWithCommand(std::string_view command, std::string_view publicKey,
                                         std::int64_t expiresAtUnixSeconds) {
  // restrict turns off every optional feature and pty turns terminals back on. The options, a
  // single space and the key follow in that order. For example, the command echo "x" becomes
  // command="echo \"x\"" before the key.
  return "restrict,pty,from=\"127.0.0.1\",expiry-time=\"" + expiryTime(expiresAtUnixSeconds) +
         "\",command=" + optionQuote(command) + " " + std::string(publicKey);
}

std::string sandboxForcedCommand(const SandboxLogin& login) {
  // With enterProgram P, init 42, one cgroup file C and the entry FOO=1, the result is exec P
  // sandbox-enter --pid 42 --cgroup C --env FOO=1, with P, C and FOO=1 each passed through
  // base::shellescape. All cgroups come first, in vector order, then the environment.
  std::string command = "exec " + base::shellescape(login.enterProgram.string()) +
                        " sandbox-enter --pid " + std::to_string(login.init);
  for (const auto& procs : login.cgroupProcs) {
    command += " --cgroup " + base::shellescape(procs.string());
  }
  for (const auto& entry : login.environment) command += " --env " + base::shellescape(entry);
  return command;
}

bool isSshdWithConfig(std::string_view cmdline, const std::filesystem::path& config) {
  std::vector<std::string_view> words;
  // Splits at NUL or blank, which covers both argument lists and titles. Empty words from a
  // trailing NUL or doubled separators are dropped. "/usr/sbin/sshd\0-D\0-f\0/x/c\0" gives
  // /usr/sbin/sshd, -D, -f and /x/c.
  while (!cmdline.empty()) {
    const std::size_t end = std::min(cmdline.find_first_of(std::string_view("\0 ", 2)),
                                     cmdline.size());
    if (end > 0) words.push_back(cmdline.substr(0, end));
    // The +1 steps over the separator; the min stops the last word from stepping past the end.
    cmdline.remove_prefix(std::min(end + 1, cmdline.size()));
  }
  if (words.empty()) return false;
  const std::string_view first = words.front();
  const std::size_t slash = first.rfind('/');
  // "/usr/sbin/sshd" gives "sshd". A title such as "sshd: /usr/sbin/sshd -D -f /x/c" passes by its
  // first word "sshd:".
  const std::string_view program = slash == std::string_view::npos ? first : first.substr(slash + 1);
  if (program != "sshd" && first != "sshd:") return false;
  // i + 1 < size makes sure "-f" has a word after it; the path must match config exactly.
  for (std::size_t i = 1; i + 1 < words.size(); ++i) {
    if (words[i] == "-f" && words[i + 1] == config.string()) return true;
  }
  return false;
}

std::string keyComment(std::string_view jobID) {
  std::string comment = "vorn-job:";
  for (const char c : jobID) {
    // For example "job 7/a" becomes "job_7_a" after the prefix. Each byte of a multibyte character
    // becomes its own '_', and an empty id leaves only the prefix.
    const bool plain = isAlnum(c) || c == '-' || c == '_' || c == '.';
    comment += plain ? c : '_';
  }
  return comment;
}

}  // namespace local
