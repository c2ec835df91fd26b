/*
 * Each operation builds its own api::Client from the settings for the single call and hands it to
 * the module that does the work, returning that module's result as it stands. Run checks its
 * options first, and interactive ssh turns any success into 0.
 */
#include "cmd/vorn/handlers.hpp"

#include "api/client.hpp"
#include "cron/cron.hpp"
#include "inspect/inspect.hpp"
#include "jobs/submit.hpp"
#include "jobs/url_access.hpp"
#include "remote/exec.hpp"

namespace vorn {

base::Result<int> handleRun(const api::Settings& settings, const RunRequest& request) {
  // The request is checked before a client is constructed, so a bad combination of run options
  // fails without one being made.
  if (auto checked = jobs::checkRunOptions(request); !checked) {
    return base::fail(std::move(checked.error()));
  }
  api::Client client(settings);
  return jobs::runJobWithFiles(client, request);
}
base::Result<int> handleExec(const api::Settings& settings, const std::string& workspace,
                             const std::string& script, std::int64_t timeout) {
  api::Client client(settings);
  return remote::execInWorkspace(client, workspace, script, timeout);
}
base::Result<int> handleSshInteractive(const api::Settings& settings,
                                       const std::string& workspace) {
  api::Client client(settings);
  // Whatever sshToVM yields on success is dropped: a finished interactive session ends vorn with
  // status 0, and only a failure is passed on.
  if (auto done = remote::sshToVM(client, workspace); !done) {
    return base::fail(std::move(done.error()));
  }
  return 0;
}
base::Result<void> handleList(const api::Settings& settings, std::int64_t limit) {
  api::Client client(settings);
  return inspect::listJobs(client, limit);
}
base::Result<void> handleLogs(const api::Settings& settings, const std::string& jobID) {
  api::Client client(settings);
  return inspect::showLogs(client, jobID);
}
base::Result<void> handleStatus(const api::Settings& settings, const std::string& jobID) {
  api::Client client(settings);
  return inspect::showStatus(client, jobID);
}
base::Result<void> handleUrl(const api::Settings& settings, const std::string& jobID,
                             std::int64_t port, const std::string& startupCommand) {
  api::Client client(settings);
  return jobs::enableURL(client, jobID, port, startupCommand);
}
base::Result<void> handleCronAdd(const api::Settings& settings, const CronAddRequest& request) {
  api::Client client(settings);
  return cron::addCronJob(client, request);
}
base::Result<void> handleCronList(const api::Settings& settings) {
  api::Client client(settings);
  return cron::listCronJobs(client);
}
base::Result<void> handleCronRemove(const api::Settings& settings, const std::string& id) {
  api::Client client(settings);
  return cron::removeCronJob(client, id);
}
base::Result<void> handleCronToggle(const api::Settings& settings, const std::string& id,
                                    bool enabled) {
  api::Client client(settings);
  return cron::toggleCronJob(client, id, enabled);
}

}  // namespace vorn
