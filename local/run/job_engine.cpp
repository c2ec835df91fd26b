#include "local/run/job_engine.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "base/os_error.hpp"
#include "local/model/ids.hpp"
#include "local/run/job_process.hpp"
#include "local/ssh/ssh_server.hpp"

namespace fs = std::filesystem;

namespace local {
namespace {

// A job killed at its time limit reports 124, as timeout(1) does.
constexpr std::int64_t kTimedOutExitCode = 124;
// A job that never ran its script to an end has no exit status of its own.
constexpr std::int64_t kNoExitCode = -1;

}  // namespace

JobEngine::JobEngine(Store& store, const StateFolder& folder, const ServiceClock& clock,
                     SshServer* ssh, std::string sshUnavailable, EngineOptions options)
    : store_(store),
      folder_(folder),
      clock_(clock),
      ssh_(ssh),
      sshUnavailable_(std::move(sshUnavailable)),
      options_(std::move(options)) {}

JobEngine::~JobEngine() { shutdown(); }

void JobEngine::setFinishedListener(std::function<void(const JobRecord&)> listener) {
  std::lock_guard lock(mutex_);
  finished_ = std::move(listener);
}

base::Result<std::string> JobEngine::submit(const JobRequest& request) {
  JobRecord job;
  job.id = newUuid();
  job.status = JobStatus::Pending;
  job.workspaceId = request.workspaceId;
  job.baseWorkspaceId = request.baseWorkspaceId;
  job.script = request.script;
  job.startupCommand = request.startupCommand;
  job.persistent = request.persistent;
  job.timeoutSeconds = request.timeoutSeconds;
  job.fileIds = request.fileIds;
  job.cronId = request.cronId;
  job.createdUs = clock_.nowUs();
  {
    std::lock_guard lock(mutex_);
    if (closing_) return base::fail("the service is shutting down");
    if (auto inserted = store_.insertJob(job); !inserted) return base::fail(inserted.error());
    active_.emplace(job.id, Active{});
    ++threads_;
  }
  log(job.id, "info", "system", "job accepted");
  std::thread([this, job]() mutable { runJob(std::move(job)); }).detach();
  return job.id;
}

void JobEngine::log(const std::string& jobId, std::string_view level, std::string_view source,
                    std::string_view message) {
  // A log line that cannot be stored is lost; the job goes on.
  (void)store_.appendLog(jobId, LogRecord{clock_.nowUs(), std::string(level), std::string(source),
                                          std::string(message)});
}

base::Result<fs::path> JobEngine::prepareFolder(const JobRecord& job, bool& temporary) {
  temporary = job.workspaceId.empty() || !job.baseWorkspaceId.empty();
  if (!temporary) {
    const fs::path workspace = folder_.workspace(job.workspaceId);
    if (::mkdir(workspace.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::fail(base::pathError("mkdir", workspace.string(), errno));
    }
    return workspace;
  }
  const fs::path run = folder_.runFolder(job.id);
  if (!job.baseWorkspaceId.empty() && fs::is_directory(folder_.workspace(job.baseWorkspaceId))) {
    if (auto copied = copyTree(folder_.workspace(job.baseWorkspaceId), run); !copied) {
      removeTree(run);
      return base::fail(copied.error());
    }
    ::chmod(run.c_str(), 0700);
    return run;
  }
  if (::mkdir(run.c_str(), 0700) != 0) {
    return base::fail(base::pathError("mkdir", run.string(), errno));
  }
  return run;
}

void JobEngine::runJob(JobRecord job) {
  bool temporary = false;
  std::unique_ptr<JobProcess> process;
  auto folder = prepareFolder(job, temporary);
  std::string failure;
  if (!folder) {
    failure = "cannot prepare the job's folder: " + folder.error().message();
  } else {
    for (const auto& fileId : job.fileIds) {
      auto file = store_.file(fileId);
      if (!file || !*file) {
        failure = "uploaded file " + fileId + " is gone";
        break;
      }
      if (auto placed = placeFile(folder_.uploadedFile(fileId), *folder, (*file)->name); !placed) {
        failure = "cannot place uploaded file " + (*file)->name + ": " + placed.error().message();
        break;
      }
    }
  }
  if (failure.empty()) {
    ProcessSpec spec;
    spec.script = job.script;
    spec.workingDirectory = *folder;
    spec.environment = options_.environment;
    spec.environment.push_back("VORN_JOB_ID=" + job.id);
    if (!job.workspaceId.empty())
      spec.environment.push_back("VORN_WORKSPACE_ID=" + job.workspaceId);
    spec.timeout = std::chrono::seconds(job.timeoutSeconds);
    spec.outputLimit = options_.outputLimit;
    spec.persistent = job.persistent;
    std::lock_guard lock(mutex_);
    if (closing_) {
      failure = "the service shut down before the job started";
    } else if (auto started = JobProcess::start(spec); !started) {
      failure = started.error().message();
    } else {
      process = std::move(*started);
      Active& active = active_[job.id];
      active.process = process.get();
      active.workingFolder = *folder;
    }
  }

  if (process) {
    job.startedUs = clock_.nowUs();
    (void)store_.markRunning(job.id, job.startedUs);
    log(job.id, "info", "system", "job started");
    const ProcessOutcome outcome = process->wait([&](int exitCode) {
      log(job.id, "info", "system",
          "script ended with exit code " + std::to_string(exitCode) +
              "; the persistent job keeps running until its timeout");
    });
    {
      std::lock_guard lock(mutex_);
      active_[job.id].process = nullptr;
    }
    job.stdoutText = outcome.stdoutText;
    job.stderrText = outcome.stderrText;
    job.exitCode = outcome.scriptEnded ? outcome.exitCode : kNoExitCode;
    std::string ending;
    switch (outcome.end) {
      case ProcessOutcome::End::Exited:
        job.status = JobStatus::Completed;
        ending = "job completed with exit code " + std::to_string(job.exitCode);
        break;
      case ProcessOutcome::End::TimedOut:
        if (job.persistent) {
          job.status = JobStatus::Completed;
          if (!outcome.scriptEnded) job.exitCode = 0;
          ending =
              "persistent job ended after its " + std::to_string(job.timeoutSeconds) + " seconds";
        } else {
          job.status = JobStatus::Error;
          job.exitCode = kTimedOutExitCode;
          ending = "job timed out after " + std::to_string(job.timeoutSeconds) +
                   " seconds and was killed";
        }
        break;
      case ProcessOutcome::End::Stopped:
        job.status = JobStatus::Error;
        if (!outcome.scriptEnded) job.exitCode = kNoExitCode;
        ending = "job stopped: the service shut down";
        break;
    }
    finish(job, *folder, temporary);
    // The client reads the log once it sees the job ended, so every line is
    // stored before the final status.
    if (!job.stdoutText.empty()) log(job.id, "info", "stdout", job.stdoutText);
    if (!job.stderrText.empty()) log(job.id, "info", "stderr", job.stderrText);
    log(job.id, job.status == JobStatus::Error ? "error" : "info", "system", ending);
  } else {
    job.status = JobStatus::Error;
    job.exitCode = kNoExitCode;
    if (folder) finish(job, *folder, temporary);
    log(job.id, "error", "system", failure);
  }
  job.finishedUs = clock_.nowUs();
  (void)store_.finishJob(job);
  if (ssh_ != nullptr) ssh_->revokeAccess(job.id);

  std::function<void(const JobRecord&)> listener;
  {
    std::lock_guard lock(mutex_);
    listener = finished_;
  }
  if (listener) listener(job);
  // The last touch of the engine: shutdown() may return, and the engine go,
  // as soon as the lock is released.
  std::lock_guard lock(mutex_);
  active_.erase(job.id);
  --threads_;
  idle_.notify_all();
}

void JobEngine::finish(JobRecord& job, const fs::path& folder, bool temporary) {
  if (!temporary) return;
  if (!job.baseWorkspaceId.empty() && !job.workspaceId.empty()) {
    if (auto saved = replaceTree(folder, folder_.workspace(job.workspaceId)); !saved) {
      log(job.id, "error", "system",
          "cannot save workspace " + job.workspaceId + ": " + saved.error().message());
      removeTree(folder);
    }
    return;
  }
  removeTree(folder);
}

bool JobEngine::running(const std::string& jobId) {
  std::lock_guard lock(mutex_);
  const auto found = active_.find(jobId);
  return found != active_.end() && found->second.process != nullptr;
}

base::Result<SshGrant> JobEngine::grantSsh(const std::string& jobId) {
  SshGrant grant;
  if (ssh_ == nullptr) {
    grant.unavailable = sshUnavailable_;
    return grant;
  }
  fs::path workingFolder;
  {
    std::lock_guard lock(mutex_);
    const auto found = active_.find(jobId);
    if (found == active_.end() || found->second.process == nullptr) {
      return base::fail("job is not running");
    }
    workingFolder = found->second.workingFolder;
  }
  auto key = ssh_->grantAccess(jobId, workingFolder);
  if (!key) return base::fail(key.error());
  grant.host = ssh_->host();
  grant.port = ssh_->port();
  grant.privateKey = std::move(*key);
  return grant;
}

void JobEngine::shutdown() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  for (auto& [id, active] : active_) {
    if (active.process != nullptr) active.process->stop();
  }
  idle_.wait(lock, [this] { return threads_ == 0; });
}

}  // namespace local
