#pragma once

// vorn-local's operations over a state held in memory, with a fixed set of
// records to find: the real JobService and CronService, a fake store and a
// fake job runner. Each fuzz input gets a fresh one.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "local/http/api_routes.hpp"
#include "local/run/job_runner.hpp"
#include "local/service/service_store.hpp"

namespace fuzz {

class MemoryStore final : public local::ServiceStore {
 public:
  MemoryStore() {
    local::JobRecord running;
    running.id = "job-1";
    running.status = local::JobStatus::Running;
    running.workspaceId = "ws";
    running.script = "sleep 100";
    running.persistent = true;
    running.timeoutSeconds = 300;
    running.subdomain = "abc123";
    running.urlPort = 8080;
    jobs_[running.id] = running;
    local::JobRecord ended = running;
    ended.id = "job-2";
    ended.status = local::JobStatus::Completed;
    ended.persistent = false;
    ended.stdoutText = "out\n";
    ended.subdomain.clear();
    jobs_[ended.id] = ended;
    local::CronRecord cron;
    cron.id = "cron-1";
    cron.name = "nightly";
    cron.expression = "0 2 * * *";
    cron.script = "true";
    crons_[cron.id] = cron;
    local::FileRecord file;
    file.id = "file-1";
    file.name = "a.txt";
    files_[file.id] = file;
  }

  base::Result<std::optional<local::JobRecord>> job(std::string_view id) override {
    return find(jobs_, id);
  }
  base::Result<std::vector<local::JobRecord>> listJobs(std::int64_t limit) override {
    std::vector<local::JobRecord> list;
    for (const auto& [id, job] : jobs_) {
      if (static_cast<std::int64_t>(list.size()) >= limit) break;
      list.push_back(job);
    }
    return list;
  }
  base::Result<std::vector<local::LogRecord>> logs(std::string_view jobId) override {
    if (!jobs_.contains(std::string(jobId))) return std::vector<local::LogRecord>{};
    return std::vector<local::LogRecord>{{1, "info", "stdout", "line"}};
  }
  base::Result<bool> setStartupCommand(std::string_view id, std::string_view command) override {
    auto found = jobs_.find(std::string(id));
    if (found == jobs_.end()) return false;
    found->second.startupCommand = command;
    return true;
  }
  base::Result<void> setUrlAccess(std::string_view id, std::string_view subdomain,
                                  std::int64_t port) override {
    auto found = jobs_.find(std::string(id));
    if (found != jobs_.end()) {
      found->second.subdomain = subdomain;
      found->second.urlPort = port;
    }
    return {};
  }
  base::Result<std::optional<local::JobRecord>> jobBySubdomain(std::string_view subdomain) override {
    for (const auto& [id, job] : jobs_) {
      if (!job.subdomain.empty() && job.subdomain == subdomain) return job;
    }
    return std::nullopt;
  }
  base::Result<std::optional<local::FileRecord>> file(std::string_view id) override {
    return find(files_, id);
  }
  base::Result<void> insertFile(const local::FileRecord& file) override {
    files_[file.id] = file;
    return {};
  }
  base::Result<void> insertCron(const local::CronRecord& cron) override {
    crons_[cron.id] = cron;
    return {};
  }
  base::Result<std::vector<local::CronRecord>> listCrons() override {
    std::vector<local::CronRecord> list;
    for (const auto& [id, cron] : crons_) list.push_back(cron);
    return list;
  }
  base::Result<std::optional<local::CronRecord>> cron(std::string_view id) override {
    return find(crons_, id);
  }
  base::Result<bool> deleteCron(std::string_view id) override {
    return crons_.erase(std::string(id)) > 0;
  }
  base::Result<bool> setCronEnabled(std::string_view id, bool enabled,
                                    std::optional<std::int64_t> nextRunUs) override {
    auto found = crons_.find(std::string(id));
    if (found == crons_.end()) return false;
    found->second.enabled = enabled;
    found->second.nextRunUs = nextRunUs;
    return true;
  }
  bool workspaceExists(std::string_view id) override { return id == "ws"; }

  // A job the runner submitted.
  void addJob(local::JobRecord job) { jobs_[job.id] = std::move(job); }

 private:
  template <typename Record>
  static std::optional<Record> find(const std::map<std::string, Record>& map, std::string_view id) {
    const auto found = map.find(std::string(id));
    if (found == map.end()) return std::nullopt;
    return found->second;
  }

  std::map<std::string, local::JobRecord> jobs_;
  std::map<std::string, local::CronRecord> crons_;
  std::map<std::string, local::FileRecord> files_;
};

class RecordingRunner final : public local::JobRunner {
 public:
  explicit RecordingRunner(MemoryStore& store) : store_(store) {}

  base::Result<std::string> submit(const local::JobRequest& request) override {
    local::JobRecord job;
    job.id = "job-new-" + std::to_string(++submitted_);
    job.workspaceId = request.workspaceId;
    job.script = request.script;
    job.persistent = request.persistent;
    job.timeoutSeconds = request.timeoutSeconds;
    job.fileIds = request.fileIds;
    store_.addJob(job);
    return job.id;
  }
  bool running(const std::string& jobId) override { return jobId == "job-1"; }
  bool listensOn(const std::string& jobId, int port) override {
    return jobId == "job-1" && port == 8080;
  }
  base::Result<local::SshGrant> grantSsh(const std::string&) override {
    return local::SshGrant{"127.0.0.1", 2222, "KEY", ""};
  }
  void note(const std::string&, const std::string&) override {}
  std::string unfinishedJobOfCron(const std::string&) override { return {}; }

 private:
  MemoryStore& store_;
  int submitted_ = 0;
};

// The API's context over a fresh memory state.
struct FakeService {
  MemoryStore store;
  RecordingRunner runner{store};
  local::ServiceClock clock;
  local::JobService jobs{store, runner, clock};
  local::CronService crons{store, clock, [] {}};
  local::ApiContext api{jobs, crons, 8377};
};

}  // namespace fuzz
