#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace local {

// An SSH login into a running job's sandbox.
struct EnterRequest {
  pid_t init = -1;                                 // the sandbox's first process
  std::vector<std::filesystem::path> cgroupProcs;  // the job's cgroup.procs files
  std::vector<std::string> environment;            // the session's, "NAME=value"
  std::optional<std::string> command;              // none: an interactive login shell
  std::string term;                                // the client's TERM, if any
};

// Joins the job's cgroups (after checking that `init` is in them), enters
// the namespaces of `init` (mount, UTS, IPC, PID, cgroup), changes to
// /root, keeps only the capabilities a job has, and runs the command under
// /bin/sh -c, or a login shell (bash where the sandbox has it). Once that
// has started, the process ends with the session's exit status (128 +
// signal when killed) and this never returns; it fails before it starts
// anything when the job's sandbox is gone or cannot be entered.
base::Result<int> enterSandbox(const EnterRequest& request);

}  // namespace local
