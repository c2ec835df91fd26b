#include "local/run/job_engine.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "base/os_error.hpp"
#include "base/output.hpp"
#include "base/random.hpp"
#include "local/run/job_cgroup.hpp"
#include "local/run/job_process.hpp"
#include "local/sandbox/sandbox.hpp"
#include "base/listening_sockets.hpp"
#include "local/run/outcome.hpp"
#include "local/ssh/ssh_server.hpp"

namespace fs = std::filesystem;

namespace local {
namespace {

// Pauses between the tries to record a job's end.
constexpr std::chrono::milliseconds kEndRetryPauses[] = {std::chrono::milliseconds(100),
                                                         std::chrono::milliseconds(1000)};

WorkspaceUse workspaceUseOf(const JobRecord& job) {
  return WorkspaceUse{job.workspaceId, job.baseWorkspaceId};
}

}  // namespace

JobEngine::JobEngine(Store& store, const StateFolder& folder, const ServiceClock& clock,
                     SshServer* ssh, std::string sshUnavailable, EngineOptions options)
    : store_(store),
      folder_(folder),
      clock_(clock),
      ssh_(ssh),
      sshUnavailable_(std::move(sshUnavailable)),
      options_(std::move(options)),
      admission_(options_.maxRunning) {}

JobEngine::~JobEngine() { shutdown(); }

base::Result<void> JobEngine::start() {
  std::lock_guard lock(mutex_);
  try {
    while (workers_.size() < options_.maxRunning) workers_.emplace_back([this] { work(); });
  } catch (const std::system_error& error) {
    // The workers made so far run jobs all the same.
    if (workers_.empty())
      return base::fail(std::string("cannot start the job workers: ") + error.what());
  }
  return {};
}

void JobEngine::setFinishedListener(std::function<void(const JobRecord&)> listener) {
  std::lock_guard lock(mutex_);
  finished_ = std::move(listener);
}

void JobEngine::setChangeListener(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mutex_);
  changeListener_ = std::move(listener);
}

void JobEngine::announceChange(const std::string& jobId) {
  std::function<void(const std::string&)> listener;
  {
    std::lock_guard lock(mutex_);
    listener = changeListener_;
  }
  if (listener) listener(jobId);
}

base::Result<std::string> JobEngine::submit(const JobRequest& request) {
  auto id = base::newUuid();
  if (!id) return base::fail(std::move(id.error()));
  JobRecord job;
  job.id = std::move(*id);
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
    if (workers_.empty()) return base::fail("the service runs no job workers");
    if (auto inserted = store_.insertJob(job); !inserted) return base::fail(inserted.error());
    // Logged before a worker can see the job, so it comes before "job started".
    log(job.id, "info", "system", "job accepted");
    admission_.enqueue(job.id, workspaceUseOf(job));
    waiting_.emplace(job.id, job);
  }
  // One job more: one idle worker is enough. Waking them all would cost
  // each submit a pass of every idle worker over the mutex.
  changed_.notify_one();
  return job.id;
}

void JobEngine::work() {
  ::pthread_setname_np(::pthread_self(), "vorn-job");
  // A job's start and end give way to the threads that answer clients.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()),
                std::min(::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid())) + 5, 19));
  std::unique_lock lock(mutex_);
  for (;;) {
    std::optional<std::string> next;
    changed_.wait(lock, [&] {
      if (closing_) return true;
      next = admission_.next();
      return next.has_value();
    });
    if (closing_) {
      if (next) admission_.finished(*next);
      return;
    }
    auto found = waiting_.find(*next);
    JobRecord job = std::move(found->second);
    waiting_.erase(found);
    active_[job.id].cronId = job.cronId;
    lock.unlock();
    // Another job may be admissible too (an end can free a slot and a
    // workspace at once): pass the wake on to one more idle worker.
    changed_.notify_one();
    runJob(std::move(job));
    lock.lock();
  }
}

void JobEngine::log(const std::string& jobId, std::string_view level, std::string_view source,
                    std::string_view message) {
  // A lifecycle line that cannot be stored is told on the service's own
  // standard error; the job goes on and its end is stored on its own.
  if (auto stored = store_.appendLog(jobId, LogRecord{clock_.nowUs(), std::string(level),
                                                      std::string(source), std::string(message)});
      !stored) {
    base::printErr("vorn-local: job " + jobId + ": cannot store the log line \"" +
                   std::string(message) + "\": " + stored.error().message() + "\n");
  }
}

void JobEngine::note(const std::string& jobId, const std::string& message) {
  log(jobId, "info", "system", message);
}

std::string JobEngine::unfinishedJobOfCron(const std::string& cronId) {
  std::lock_guard lock(mutex_);
  for (const auto& [id, job] : waiting_) {
    if (job.cronId == cronId) return id;
  }
  for (const auto& [id, active] : active_) {
    if (active.cronId == cronId) return id;
  }
  return {};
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

std::string JobEngine::preparePlain(const JobRecord& job, ProcessSpec& spec,
                                    std::optional<fs::path>& folder, bool& temporary) {
  auto prepared = prepareFolder(job, temporary);
  if (!prepared) return "cannot prepare the job's folder: " + prepared.error().message();
  folder = *prepared;
  for (const auto& fileId : job.fileIds) {
    auto file = store_.file(fileId);
    if (!file || !*file) return "uploaded file " + fileId + " is gone";
    if (auto placed = placeFile(folder_.uploadedFile(fileId), *folder, (*file)->name); !placed) {
      return "cannot place uploaded file " + (*file)->name + ": " + placed.error().message();
    }
  }
  spec.workingDirectory = *folder;
  spec.environment = options_.environment;
  spec.environment.push_back("VORN_JOB_ID=" + job.id);
  if (!job.workspaceId.empty()) spec.environment.push_back("VORN_WORKSPACE_ID=" + job.workspaceId);
  return {};
}

std::string JobEngine::prepareSandboxed(const JobRecord& job, ProcessSpec& spec,
                                        std::shared_ptr<JobRoot>& root,
                                        std::unique_ptr<JobCgroup>& cgroup) {
  std::vector<HomeFile> files;
  for (const auto& fileId : job.fileIds) {
    auto file = store_.file(fileId);
    if (!file || !*file) return "uploaded file " + fileId + " is gone";
    files.push_back(HomeFile{folder_.uploadedFile(fileId), (*file)->name});
  }
  auto acquired = options_.sandbox->acquire(job);
  if (!acquired) return "cannot prepare the job's root: " + acquired.error().message();
  root = *acquired;
  if (auto placed = prepareHome(root->merged, files); !placed) return placed.error().message();
  if (options_.cgroups != nullptr) {
    auto made = options_.cgroups->create(job.id);
    if (!made) return "cannot make the job's cgroup: " + made.error().message();
    cgroup = std::move(*made);
  }
  spec.workingDirectory = "/";
  spec.environment = sandboxEnvironment(job.id, job.workspaceId);
  spec.sandbox = options_.sandbox->command(*root, sandboxHostname(job.workspaceId),
                                           kSandboxInfoFd, kSandboxBlockFd);
  if (cgroup) {
    JobCgroup* group = cgroup.get();
    spec.enclose = [group](pid_t outer, pid_t inner) -> base::Result<void> {
      for (const pid_t pid : {outer, inner}) {
        if (auto added = group->add(pid); !added) return added;
      }
      return {};
    };
  }
  return {};
}

void JobEngine::runJob(JobRecord job) {
  // A job's start and end run with few others at once: a burst of starts
  // then keeps a few threads busy, not a thousand that crowd out the
  // threads serving the API and stall them on every lock they share.
  Bookkeeping starting(bookkeeping_);
  ProcessSpec spec;
  spec.script = job.script;
  spec.timeout = std::chrono::seconds(job.timeoutSeconds);
  spec.outputLimit = options_.outputLimit;
  spec.persistent = job.persistent;
  spec.niceness = options_.jobNiceness;
  spec.cpuGroup = options_.cpuGroup;
  bool temporary = false;
  std::optional<fs::path> folder;
  std::shared_ptr<JobRoot> root;
  std::unique_ptr<JobCgroup> cgroup;
  std::string failure = options_.sandbox != nullptr
                            ? prepareSandboxed(job, spec, root, cgroup)
                            : preparePlain(job, spec, folder, temporary);
  std::unique_ptr<JobProcess> process;
  if (failure.empty()) {
    bool closing = false;
    {
      std::lock_guard lock(mutex_);
      closing = closing_;
    }
    // Started without the engine's lock: a start takes a while when many
    // jobs start at once, and submits must not wait for it.
    if (closing) {
      failure = "job stopped: the service shut down before it started";
    } else if (auto started = JobProcess::start(spec); !started) {
      failure = started.error().message();
    } else {
      process = std::move(*started);
      std::lock_guard lock(mutex_);
      Active& active = active_[job.id];
      active.process = process.get();
      active.workingFolder = folder.value_or(fs::path());
      active.workspaceId = job.workspaceId;
      active.cgroup = cgroup.get();
      // A shutdown that began meanwhile did not see this process: stop it
      // as the shutdown stops the others.
      if (closing_) process->stop();
    }
  }

  if (process) {
    job.startedUs = clock_.nowUs();
    job.status = JobStatus::Running;
    if (auto marked = store_.markRunning(job.id, job.startedUs); !marked) {
      base::printErr("vorn-local: job " + job.id +
                     ": cannot record its start: " + marked.error().message() + "\n");
    }
    log(job.id, "info", "system", "job started");
    announceChange(job.id);
    starting.release();
    ProcessOutcome ended = process->wait([&](int exitCode) {
      log(job.id, "info", "system",
          "script ended with exit code " + std::to_string(exitCode) +
              "; the persistent job keeps running until its timeout");
    });
    {
      std::lock_guard lock(mutex_);
      active_[job.id].process = nullptr;
      active_[job.id].cgroup = nullptr;
    }
    starting.acquire();
    process.reset();
    const JobOutcome outcome = outcomeOf(ended, job.persistent, job.timeoutSeconds);
    job.status = outcome.status;
    job.exitCode = outcome.exitCode;
    // Moved, not copied: a job's output may be as large as its limit.
    job.stdoutText = std::move(ended.stdoutText);
    job.stderrText = std::move(ended.stderrText);
    failure = outcome.message;
  } else {
    job.status = JobStatus::Error;
    job.exitCode = kNoExitCode;
  }
  {
    std::lock_guard lock(mutex_);
    if (const auto found = active_.find(job.id); found != active_.end()) {
      found->second.cgroup = nullptr;
    }
  }
  // Whatever the job left, setsid children included, ends before its root
  // is released or its status told.
  cgroup.reset();
  if (root) finishRoot(job, root);
  if (folder) finishFolder(job, *folder, temporary);
  end(job, failure, job.status == JobStatus::Error);
  if (ssh_ != nullptr) ssh_->revokeAccess(job.id);

  std::function<void(const JobRecord&)> listener;
  {
    std::lock_guard lock(mutex_);
    listener = finished_;
  }
  if (listener) listener(job);
  announceChange(job.id);
  {
    std::lock_guard lock(mutex_);
    active_.erase(job.id);
    admission_.finished(job.id);
  }
  changed_.notify_one();
}

void JobEngine::finishRoot(JobRecord& job, const std::shared_ptr<JobRoot>& root) {
  if (auto released = options_.sandbox->release(root); !released) {
    log(job.id, "error", "system",
        "cannot save workspace " + job.workspaceId + ": " + released.error().message());
  }
}

void JobEngine::end(JobRecord& job, const std::string& closingLine, bool failed) {
  job.finishedUs = clock_.nowUs();
  // Status, output and closing line go in together: the client reads the
  // log as soon as it sees the job ended. On a full disk the store keeps a
  // smaller form; a failure of even that is retried, then told.
  const LogRecord closing{job.finishedUs, failed ? "error" : "info", "system", closingLine};
  base::Result<void> stored = store_.finishJob(job, closing);
  for (const auto pause : kEndRetryPauses) {
    if (stored) return;
    std::this_thread::sleep_for(pause);
    stored = store_.finishJob(job, closing);
  }
  if (!stored) {
    base::printErr("vorn-local: job " + job.id +
                   ": cannot record its end: " + stored.error().message() + "\n");
  }
}

void JobEngine::finishFolder(JobRecord& job, const fs::path& folder, bool temporary) {
  if (!temporary) return;
  if (!job.baseWorkspaceId.empty() && !job.workspaceId.empty()) {
    // The workspace is this job's alone while it runs (Admission), so
    // nothing else has it open.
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

bool JobEngine::listensOn(const std::string& jobId, int port) {
  pid_t group = -1;
  {
    std::lock_guard lock(mutex_);
    const auto found = active_.find(jobId);
    if (found == active_.end() || found->second.process == nullptr) return false;
    group = found->second.process->processGroup();
  }
  return base::processGroupListensOn(group, port);
}

base::Result<SshGrant> JobEngine::grantSsh(const std::string& jobId) {
  SshGrant grant;
  if (ssh_ == nullptr) {
    grant.unavailable = sshUnavailable_;
    return grant;
  }
  fs::path workingFolder;
  SandboxLogin login;
  {
    std::lock_guard lock(mutex_);
    const auto found = active_.find(jobId);
    if (found == active_.end() || found->second.process == nullptr) {
      return base::fail("job is not running");
    }
    workingFolder = found->second.workingFolder;
    login.init = found->second.process->sandboxInit();
    if (found->second.cgroup != nullptr) login.cgroupProcs = found->second.cgroup->procsFiles();
    login.environment = sandboxEnvironment(jobId, found->second.workspaceId);
  }
  base::Result<std::string> key;
  if (options_.sandbox != nullptr) {
    // A sandbox that failed to start has no first process to enter.
    if (login.init <= 0) return base::fail("job is not running");
    login.enterProgram = options_.enterProgram;
    key = ssh_->grantSandboxAccess(jobId, login);
  } else {
    key = ssh_->grantAccess(jobId, workingFolder);
  }
  if (!key) return base::fail(key.error());
  grant.host = ssh_->host();
  grant.port = ssh_->port();
  grant.privateKey = std::move(*key);
  return grant;
}

void JobEngine::shutdown() {
  std::map<std::string, JobRecord> neverStarted;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (auto& [id, active] : active_) {
      if (active.process != nullptr) active.process->stop();
    }
    neverStarted.swap(waiting_);
    for (const auto& [id, job] : neverStarted) admission_.cancel(id);
    workers.swap(workers_);
  }
  changed_.notify_all();
  for (std::thread& worker : workers) worker.join();
  for (auto& [id, job] : neverStarted) {
    job.status = JobStatus::Error;
    job.exitCode = kNoExitCode;
    end(job, "job stopped: the service shut down before it started", true);
  }
}

}  // namespace local
