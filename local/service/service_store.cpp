/*
 * StoreState fulfils the ServiceStore interface by handing every record operation straight to the
 * SQLite Store, returning its results and errors unchanged, empty optionals included. Only
 * workspaceExists looks at the disk, and the sandboxed flag fixed at construction picks which
 * StateFolder path it checks.
 */
#include "local/service/service_store.hpp"

#include <filesystem>

#include "local/store/state_folder.hpp"
#include "local/store/store.hpp"

namespace local {

base::Result<std::optional<JobRecord>> StoreState::job(std::string_view id) {
  return store_.job(id);
}
// The limit goes through as given: no default or cap is applied at this layer.
base::Result<std::vector<JobRecord>> StoreState::listJobs(std::int64_t limit) {
  return store_.listJobs(limit);
}
base::Result<std::vector<LogRecord>> StoreState::logs(std::string_view jobId) {
  return store_.logs(jobId);
}
// The bool comes straight from Store; callers read false as no such job.
base::Result<bool> StoreState::setStartupCommand(std::string_view id, std::string_view command) {
  return store_.setStartupCommand(id, command);
}
base::Result<void> StoreState::setUrlAccess(std::string_view id, std::string_view subdomain,
                                            std::int64_t port) {
  return store_.setUrlAccess(id, subdomain, port);
}
base::Result<std::optional<JobRecord>> StoreState::jobBySubdomain(std::string_view subdomain) {
  return store_.jobBySubdomain(subdomain);
}
base::Result<std::optional<FileRecord>> StoreState::file(std::string_view id) {
  return store_.file(id);
}
base::Result<void> StoreState::insertFile(const FileRecord& file) {
  return store_.insertFile(file);
}
base::Result<void> StoreState::insertCron(const CronRecord& cron) {
  return store_.insertCron(cron);
}
base::Result<std::vector<CronRecord>> StoreState::listCrons() { return store_.listCrons(); }
base::Result<std::optional<CronRecord>> StoreState::cron(std::string_view id) {
  return store_.cron(id);
}
base::Result<bool> StoreState::deleteCron(std::string_view id) { return store_.deleteCron(id); }
base::Result<bool> StoreState::setCronEnabled(std::string_view id, bool enabled,
                                              std::optional<std::int64_t> nextRunUs) {
  return store_.setCronEnabled(id, enabled, nextRunUs);
}
bool StoreState::workspaceExists(std::string_view id) {
  // A path that is missing, or not a folder, gives false; other OS errors throw filesystem_error,
  // since no error_code overload is used.
  return std::filesystem::is_directory(sandboxed_ ? folder_.layer(id) : folder_.workspace(id));
}

}  // namespace local
