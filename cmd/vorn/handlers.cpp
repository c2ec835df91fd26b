#include "cmd/vorn/handlers.hpp"

#include "api/client.hpp"
#include "cron/cron.hpp"
#include "inspect/inspect.hpp"
#include "jobs/submit.hpp"
#include "jobs/url_access.hpp"
#include "remote/exec.hpp"

namespace vorn {

base::Result<void> handleRun(const api::Settings& settings, const RunRequest& request) {
  if (auto checked = jobs::checkRunOptions(request); !checked) return checked;
  api::Client client(settings);
  return jobs::runJobWithFiles(client, request);
}
base::Result<void> handleExec(const api::Settings& settings, const std::string& workspace,
                              const std::string& script, std::int64_t timeout) {
  api::Client client(settings);
  return remote::execInWorkspace(client, workspace, script, timeout);
}
base::Result<void> handleSshInteractive(const api::Settings& settings,
                                        const std::string& workspace) {
  api::Client client(settings);
  return remote::sshToVM(client, workspace);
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
