#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "local/model/records.hpp"

namespace local {

class Store;
class StateFolder;

// What the service's operations read and write of the state: the database's
// records and which workspaces exist. The real one is StoreState; tests use
// a fake.
class ServiceStore {
 public:
  virtual ~ServiceStore() = default;

  virtual base::Result<std::optional<JobRecord>> job(std::string_view id) = 0;
  // Newest first, at most `limit`, without output.
  virtual base::Result<std::vector<JobRecord>> listJobs(std::int64_t limit) = 0;
  virtual base::Result<std::vector<LogRecord>> logs(std::string_view jobId) = 0;
  // False when there is no such job.
  virtual base::Result<bool> setStartupCommand(std::string_view id, std::string_view command) = 0;
  virtual base::Result<void> setUrlAccess(std::string_view id, std::string_view subdomain,
                                          std::int64_t port) = 0;
  virtual base::Result<std::optional<JobRecord>> jobBySubdomain(std::string_view subdomain) = 0;

  virtual base::Result<std::optional<FileRecord>> file(std::string_view id) = 0;
  virtual base::Result<void> insertFile(const FileRecord& file) = 0;

  virtual base::Result<void> insertCron(const CronRecord& cron) = 0;
  virtual base::Result<std::vector<CronRecord>> listCrons() = 0;
  virtual base::Result<std::optional<CronRecord>> cron(std::string_view id) = 0;
  // False when there is no such cron job.
  virtual base::Result<bool> deleteCron(std::string_view id) = 0;
  virtual base::Result<bool> setCronEnabled(std::string_view id, bool enabled,
                                            std::optional<std::int64_t> nextRunUs) = 0;

  // Whether a workspace of this (valid) name has been made.
  virtual bool workspaceExists(std::string_view id) = 0;
};

// The service's state in the SQLite store and the state folder.
class StoreState final : public ServiceStore {
 public:
  // `sandboxed`: workspaces are layers of the sandbox (StateFolder::layer),
  // else folders (StateFolder::workspace).
  StoreState(Store& store, const StateFolder& folder, bool sandboxed = false)
      : store_(store), folder_(folder), sandboxed_(sandboxed) {}

  base::Result<std::optional<JobRecord>> job(std::string_view id) override;
  base::Result<std::vector<JobRecord>> listJobs(std::int64_t limit) override;
  base::Result<std::vector<LogRecord>> logs(std::string_view jobId) override;
  base::Result<bool> setStartupCommand(std::string_view id, std::string_view command) override;
  base::Result<void> setUrlAccess(std::string_view id, std::string_view subdomain,
                                  std::int64_t port) override;
  base::Result<std::optional<JobRecord>> jobBySubdomain(std::string_view subdomain) override;
  base::Result<std::optional<FileRecord>> file(std::string_view id) override;
  base::Result<void> insertFile(const FileRecord& file) override;
  base::Result<void> insertCron(const CronRecord& cron) override;
  base::Result<std::vector<CronRecord>> listCrons() override;
  base::Result<std::optional<CronRecord>> cron(std::string_view id) override;
  base::Result<bool> deleteCron(std::string_view id) override;
  base::Result<bool> setCronEnabled(std::string_view id, bool enabled,
                                    std::optional<std::int64_t> nextRunUs) override;
  bool workspaceExists(std::string_view id) override;

 private:
  Store& store_;
  const StateFolder& folder_;
  bool sandboxed_;
};

}  // namespace local
