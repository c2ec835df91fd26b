#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/settings.hpp"
#include "base/error.hpp"
#include "cron/cron.hpp"
#include "jobs/run_request.hpp"

namespace vorn {

// `ssh` with a command runs it as `exec` does, with this timeout in seconds.
inline constexpr std::int64_t kSshCommandTimeout = 60;

using RunRequest = jobs::RunRequest;
using CronAddRequest = cron::CronAddRequest;

// The operations behind the commands; each returns the command's error. Those
// that run something give the exit status vorn ends with: the job's or the
// remote command's own.
base::Result<int> handleRun(const api::Settings& settings, const RunRequest& request);
base::Result<int> handleExec(const api::Settings& settings, const std::string& workspace,
                             const std::string& script, std::int64_t timeout);
base::Result<int> handleSshInteractive(const api::Settings& settings, const std::string& workspace);
base::Result<void> handleList(const api::Settings& settings, std::int64_t limit);
base::Result<void> handleLogs(const api::Settings& settings, const std::string& jobID);
base::Result<void> handleStatus(const api::Settings& settings, const std::string& jobID);
base::Result<void> handleUrl(const api::Settings& settings, const std::string& jobID,
                             std::int64_t port, const std::string& startupCommand);
base::Result<void> handleCronAdd(const api::Settings& settings, const CronAddRequest& request);
base::Result<void> handleCronList(const api::Settings& settings);
base::Result<void> handleCronRemove(const api::Settings& settings, const std::string& id);
base::Result<void> handleCronToggle(const api::Settings& settings, const std::string& id,
                                    bool enabled);

}  // namespace vorn
