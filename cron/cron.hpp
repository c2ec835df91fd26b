#pragma once

#include <string>

#include "api/client.hpp"
#include "base/error.hpp"

namespace cron {

// The values of one `vorn cron add`.
struct CronAddRequest {
  std::string name;
  std::string schedule;
  std::string workspace;
  bool persistent = false;
  std::string script;  // the arguments joined with single spaces
};

// `vorn cron add`: checks token, name and schedule, creates the cron job
// and prints its report.
base::Result<void> addCronJob(api::Client& client, const CronAddRequest& request);

// `vorn cron list`: a table of the cron jobs, or "No cron jobs found".
base::Result<void> listCronJobs(api::Client& client);

// `vorn cron remove`.
base::Result<void> removeCronJob(api::Client& client, const std::string& id);

// `vorn cron enable` (true) and `vorn cron disable` (false).
base::Result<void> toggleCronJob(api::Client& client, const std::string& id, bool enabled);

}  // namespace cron
