#pragma once

#include <sys/types.h>

// The texts the service's sshd runs on, as functions of their inputs only:
// its sshd_config and the authorized-keys line that binds a job's key to the
// job's folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
#include <string_view>

namespace local {

// What sshd_config names.
struct SshdSettings {
  std::string listenAddress;  // "127.0.0.1"
  int port = 0;
  // Absolute paths that safeForSshdConfig accepts.
  std::filesystem::path hostKey;
  std::filesystem::path pidFile;
  std::filesystem::path authorizedKeys;
};

// Whether `path` can go into sshd_config as it is: sshd splits its
// arguments at white space and reads quotes and % in some of them, so only
// letters, digits and / . _ - + @ : , = are taken.
bool safeForSshdConfig(std::string_view path);

// The whole sshd_config: listening on one address and port, the given host
// key, pid file and authorized-keys file (no other source of keys), root
// logging in by key only, no forwarding of any kind, no PAM, no user
// environment or rc files.
std::string sshdConfigText(const SshdSettings& settings);

// The command forced on a job's key, for root's login shell to run with -c:
// it changes into `workingDirectory` (or fails with 1), then runs the
// client's command under /bin/sh -c, or without one an interactive login
// shell.
std::string forcedCommand(const std::filesystem::path& workingDirectory);

// Where a login into a sandboxed job lands: the program that enters the
// sandbox (vorn-local, whose "sandbox-enter" does it), the sandbox's first
// process, the cgroup.procs files the session joins first, and the
// session's whole environment ("NAME=value").
struct SandboxLogin {
  std::filesystem::path enterProgram;
  pid_t init = -1;
  std::vector<std::filesystem::path> cgroupProcs;
  std::vector<std::string> environment;
};

// The command forced on a sandboxed job's key: `enterProgram sandbox-enter`
// with the login's pid, cgroups and environment, every word shell-quoted.
std::string sandboxForcedCommand(const SandboxLogin& login);

// `unixSeconds` as sshd's expiry-time takes it: "YYYYMMDDHHMMZ", UTC, the
// seconds dropped (so the key expires up to a minute early, never late).
std::string expiryTime(std::int64_t unixSeconds);

// The authorized-keys line for `publicKey` ("ssh-ed25519 <base64>
// <comment>"): restricted (no forwarding), a pty allowed, logins from
// 127.0.0.1 only, refused by sshd from `expiresAtUnixSeconds` on,
// forcedCommand(workingDirectory) as its command. The folder must not hold a
// line break or NUL.
std::string authorizedKeyLine(const std::filesystem::path& workingDirectory,
                              std::string_view publicKey, std::int64_t expiresAtUnixSeconds);
// The same line with `command` forced (a text without line break or NUL).
std::string authorizedKeyLineWithCommand(std::string_view command, std::string_view publicKey,
                                         std::int64_t expiresAtUnixSeconds);

// Whether `cmdline` (the bytes of /proc/<pid>/cmdline) is that of an sshd
// started with `-f config`: either its arguments as started (NUL-separated,
// the first naming sshd), or the title the running sshd gives itself ("sshd:
// /usr/sbin/sshd -D -e -f <config> [listener] ..."). `config` is a path
// safeForSshdConfig accepts, so it holds no blank.
bool isSshdWithConfig(std::string_view cmdline, const std::filesystem::path& config);

// The comment of a job's key: "vorn-job:" and the job's id, with anything
// but letters, digits and - _ . made '_'.
std::string keyComment(std::string_view jobID);

}  // namespace local
