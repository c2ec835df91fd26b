#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "api/records.hpp"
#include "base/error.hpp"
#include "jobs/clock.hpp"
#include "remote/launcher.hpp"

namespace remote {

// Pages asked of list-jobs by the lookup.
inline constexpr int kLookupPageSize = 100;
// The VM `vorn ssh` starts for an interactive shell.
inline constexpr char kSessionScript[] = "echo 'SSH session ready' && sleep 3600";
inline constexpr std::int64_t kSessionTimeout = 3600;
inline constexpr int kReadinessTries = 30;

// The first job of the service's first list page whose workspace is exactly
// `workspace` and whose status is exactly "running" or "pending", freshly
// fetched (whatever its status now is); a match whose record cannot be
// fetched is passed over. nullopt when none. Fails with "API token required"
// without a token and with the request's own error when the list cannot be
// requested; an unreadable or error answer counts as an empty list, and a
// match whose record the service does not give (an error answer) is passed
// over like one that cannot be fetched.
base::Result<std::optional<api::Job>> findRunningJob(api::Client& client,
                                                     const std::string& workspace);

// `vorn exec` and `vorn ssh` with a command: runs `command` over SSH on the
// workspace's running VM, or else submits it as a new job with `timeout`
// and waits for it. Gives the exit status vorn ends with: the remote
// command's, or the new job's (as `vorn run` gives it).
base::Result<int> execInWorkspace(api::Client& client, const std::string& workspace,
                                  const std::string& command, std::int64_t timeout,
                                  Launcher& launcher = systemLauncher(),
                                  jobs::Clock& clock = jobs::systemClock());

// `vorn ssh` without a command: an interactive shell on the workspace's
// running VM, or on a persistent VM started for it (waiting up to 30 tries,
// one second apart, for it to run).
base::Result<void> sshToVM(api::Client& client, const std::string& workspace,
                           Launcher& launcher = systemLauncher(),
                           jobs::Clock& clock = jobs::systemClock());

}  // namespace remote
