// vorn-local: runs the job service's API on this machine, so vorn can run
// real jobs without an account.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/os_error.hpp"
#include "base/output.hpp"
#include "base/spawn.hpp"
#include "cli/runner.hpp"
#include "cmd/vorn-local/tree.hpp"
#include "local/cron/schedule.hpp"
#include "local/cron/scheduler.hpp"
#include "local/http/api_server.hpp"
#include "local/run/cpu_group.hpp"
#include "local/run/job_cgroup.hpp"
#include "local/run/job_engine.hpp"
#include "local/sandbox/enter.hpp"
#include "local/sandbox/sandbox.hpp"
#include "local/ssh/ssh_server.hpp"
#include "local/store/retention.hpp"
#include "local/store/state_folder.hpp"
#include "local/store/store.hpp"

extern char** environ;

namespace {

// All jobs together weigh against the service as a task of this cpu.shares
// (an ordinary task: 1024), when the machine lets them share one cgroup.
constexpr int kJobCpuShares = 64;
// The exit status of `stop` and `status` when no service runs, as systemctl
// answers for a unit that is not active.
constexpr int kNotRunning = 3;
// How long `stop` waits for the service to end after SIGTERM.
constexpr auto kStopWait = std::chrono::seconds(15);

// SIGINT and SIGTERM are blocked from main's first moment until serve has
// its handler; other commands restore the mask the process started with.
sigset_t stopSignals;
sigset_t startMask;

// The write end of the pipe that turns SIGINT and SIGTERM into a stop.
int stopPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(stopPipe[1], &byte, 1);
  errno = saved;
}

// The service's own environment minus the secrets meant for it or for vorn.
std::vector<std::string> jobEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (name == "VORN_LOCAL_TOKEN" || name == "VORN_TOKEN" || name == "VORN_API_TOKEN") continue;
    entries.push_back(text);
  }
  return entries;
}

// The limits of connections and requests, from the options; each must be at
// least 1.
base::Result<local::ServerLimits> serverLimits(const cli::Invocation& invocation) {
  local::ServerLimits limits;
  struct Setting {
    const char* option;
    std::int64_t scale;
    std::function<void(std::int64_t)> apply;
  };
  using std::chrono::milliseconds;
  const Setting settings[] = {
      {"header-timeout-ms", 1, [&](std::int64_t v) { limits.headerTimeout = milliseconds(v); }},
      {"body-timeout-ms", 1, [&](std::int64_t v) { limits.bodyTimeout = milliseconds(v); }},
      {"idle-timeout-ms", 1, [&](std::int64_t v) { limits.idleTimeout = milliseconds(v); }},
      {"max-header-kb", 1024,
       [&](std::int64_t v) { limits.maxHeaderBytes = static_cast<std::size_t>(v); }},
      {"max-headers", 1,
       [&](std::int64_t v) { limits.maxHeaderCount = static_cast<std::size_t>(v); }},
      {"max-json-kb", 1024,
       [&](std::int64_t v) { limits.maxJsonBytes = static_cast<std::uint64_t>(v); }},
      {"max-connections", 1,
       [&](std::int64_t v) { limits.maxConnections = static_cast<std::size_t>(v); }},
      {"max-connections-per-client", 1,
       [&](std::int64_t v) { limits.maxConnectionsPerClient = static_cast<std::size_t>(v); }},
      {"status-hold-ms", 1, [&](std::int64_t v) { limits.statusHold = milliseconds(v); }},
  };
  for (const Setting& setting : settings) {
    const std::int64_t value = invocation.integer(setting.option);
    if (value < 1 || value > (std::int64_t{1} << 40) / setting.scale) {
      return base::fail(std::string("--") + setting.option + " must be a positive number");
    }
    setting.apply(value * setting.scale);
  }
  return limits;
}

base::Result<void> serve(const cli::Invocation& invocation) {
  // SIGINT and SIGTERM stop the service cleanly from its first moment on:
  // main blocked them, so one that came before the handler existed is
  // pending and runs it now; one that comes while the service starts takes
  // effect once it serves.
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) return base::fail("pipe: " + std::string(strerror(errno)));
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);

  const std::int64_t port = invocation.integer("port");
  if (port < 0 || port > 65535) return base::fail("--port must be between 0 and 65535");
  const std::int64_t maxUploadMb = invocation.integer("max-upload-mb");
  if (maxUploadMb < 1) return base::fail("--max-upload-mb must be at least 1");
  const std::int64_t outputLimitKb = invocation.integer("output-limit-kb");
  if (outputLimitKb < 1) return base::fail("--output-limit-kb must be at least 1");
  const std::int64_t retainDays = invocation.integer("retain-days");
  if (retainDays < 0) return base::fail("--retain-days must be 0 (keep everything) or more");
  const std::int64_t jobNice = invocation.integer("job-nice");
  if (jobNice < 0 || jobNice > 19) return base::fail("--job-nice must be between 0 and 19");
  const std::int64_t maxRunning = invocation.integer("max-running");
  if (maxRunning < 1 || maxRunning > 1024) {
    return base::fail("--max-running must be between 1 and 1024");
  }
  const auto limits = serverLimits(invocation);
  if (!limits) return std::unexpected(limits.error());
  if (invocation.changed("token")) {
    return base::fail(
        "--token is no longer accepted, since other users can read the command line: put the "
        "token in a file for --token-file, or in VORN_LOCAL_TOKEN");
  }

  const std::int64_t maxProcesses = invocation.integer("max-processes");
  if (maxProcesses < 0 || maxProcesses > 4'000'000) {
    return base::fail("--max-processes must be between 0 (no limit) and 4000000");
  }
  const std::int64_t memoryLimitMb = invocation.integer("memory-limit-mb");
  if (memoryLimitMb < 0 || memoryLimitMb > (std::int64_t{1} << 30)) {
    return base::fail("--memory-limit-mb must be 0 (no limit) or a number of MiB");
  }
  const std::filesystem::path rootImage = invocation.text("rootfs");
  if (!rootImage.is_absolute()) return base::fail("--rootfs must be an absolute path");
  // Why jobs run without a sandbox; empty while they may have one. The
  // service's mounts go in a namespace of their own before it has threads.
  std::string noSandbox;
  if (invocation.on("no-sandbox")) {
    noSandbox = "started with --no-sandbox";
  } else if (::geteuid() != 0) {
    noSandbox = "vorn-local does not run as root";
  } else if (auto own = local::enterPrivateMountNamespace(); !own) {
    noSandbox = own.error().message();
  }

  std::int64_t clockOffsetUs = 0;
  if (const std::string& start = invocation.text("clock-start"); !start.empty()) {
    const auto at = local::parseRfc3339(start);
    if (!at) return base::fail("--clock-start: not an RFC 3339 time: " + start);
    clockOffsetUs = *at * 1'000'000 - local::ServiceClock::systemNowUs();
  }
  const local::ServiceClock clock(clockOffsetUs);

  // Before anything in the folder changes: a second service on it is
  // refused and leaves the first one's jobs, uploads and sshd alone.
  auto lock = local::ServiceLock::acquire(invocation.text("state"));
  if (!lock) return base::fail(lock.error());
  auto folder = local::StateFolder::prepare(invocation.text("state"));
  if (!folder) return base::fail(folder.error());

  const char* envToken = std::getenv("VORN_LOCAL_TOKEN");
  auto serviceToken = local::serviceToken(*folder, invocation.text("token-file"),
                                          envToken != nullptr ? envToken : "");
  if (!serviceToken) return base::fail(serviceToken.error());
  const std::string& token = serviceToken->value;
  const std::string& tokenHint = serviceToken->hint;

  // What jobs of a killed service left running ends before they are
  // marked as ended.
  const std::filesystem::path cgroupRecords = folder->root() / "sandbox" / "cgroups";
  local::JobCgroups::killLeftovers(cgroupRecords);
  auto store = local::Store::open(folder->database());
  if (!store) return base::fail(store.error());
  const auto interrupted =
      (*store)->failUnfinishedJobs(clock.nowUs(), "the service stopped while the job was running");
  if (!interrupted) return base::fail(interrupted.error());
  folder->clearRunFolders();

  std::unique_ptr<local::SshServer> ssh;
  std::string sshUnavailable;
  if (invocation.on("no-ssh")) {
    sshUnavailable = "the service was started with --no-ssh";
  } else {
    local::SshServerOptions options;
    options.folder = folder->sshFolder();
    options.port = static_cast<int>(invocation.integer("ssh-port"));
    auto started = local::SshServer::start(options);
    if (started) {
      ssh = std::move(*started);
    } else {
      sshUnavailable = started.error().message();
    }
  }

  // Without a writable cgroup v1 cpu hierarchy jobs run in the service's
  // cgroup, niced (--job-nice) and with their session group niced.
  auto cpuGroup = local::JobCpuGroup::open(kJobCpuShares);

  std::unique_ptr<local::Sandbox> sandbox;
  std::unique_ptr<local::JobCgroups> cgroups;
  std::string sandboxLine;
  if (noSandbox.empty()) {
    local::SandboxOptions sandboxOptions;
    sandboxOptions.rootImage = rootImage;
    auto opened = local::Sandbox::open(*folder, sandboxOptions);
    if (opened) {
      sandbox = std::move(*opened);
    } else {
      noSandbox = opened.error().message();
    }
  }
  if (sandbox) {
    local::JobCgroupLimits cgroupLimits;
    cgroupLimits.maxProcesses = maxProcesses;
    cgroupLimits.memoryBytes = memoryLimitMb * 1024 * 1024;
    auto opened = local::JobCgroups::open(cgroupLimits, cgroupRecords);
    if (opened) {
      cgroups = std::move(*opened);
      sandboxLine = sandbox->describe() + "; " + cgroups->describe();
    } else if (memoryLimitMb > 0 || invocation.changed("max-processes")) {
      return base::fail("cannot limit jobs: " + opened.error().message());
    } else {
      sandboxLine = sandbox->describe() + "; no cgroup per job (" + opened.error().message() + ")";
    }
  } else {
    if (memoryLimitMb > 0) return base::fail("--memory-limit-mb needs the sandbox: " + noSandbox);
    sandboxLine = "none, jobs run on the host as the service's user (" + noSandbox + ")";
  }

  local::EngineOptions engineOptions;
  engineOptions.sandbox = sandbox.get();
  engineOptions.cgroups = cgroups.get();
  {
    std::error_code ignored;
    engineOptions.enterProgram = std::filesystem::read_symlink("/proc/self/exe", ignored);
  }
  engineOptions.cpuGroup = cpuGroup ? cpuGroup->get() : nullptr;
  engineOptions.outputLimit = static_cast<std::size_t>(outputLimitKb) * 1024;
  engineOptions.environment = jobEnvironment();
  engineOptions.maxRunning = static_cast<std::size_t>(maxRunning);
  engineOptions.jobNiceness = static_cast<int>(jobNice);
  local::JobEngine engine(**store, *folder, clock, ssh.get(), sshUnavailable, engineOptions);
  if (auto started = engine.start(); !started) return base::fail(started.error());
  local::Scheduler scheduler(**store, engine, clock);
  engine.setFinishedListener(
      [&scheduler](const local::JobRecord& job) { scheduler.jobFinished(job); });
  scheduler.setHousekeeping(
      [&store, &folder, retainDays](std::int64_t nowUs) {
        if (auto removed = local::applyRetention(**store, *folder, nowUs, retainDays); !removed) {
          base::printErr("vorn-local: cannot remove old jobs and uploads: " +
                         removed.error().message() + "\n");
        }
      },
      std::chrono::hours(1));
  local::StoreState state(**store, *folder, sandbox != nullptr);
  local::JobService jobs(state, engine, clock);
  local::CronService crons(state, clock, [&scheduler] { scheduler.wake(); });

  local::ServerOptions serverOptions;
  serverOptions.token = token;
  serverOptions.maxUploadBytes = maxUploadMb * 1024 * 1024;
  serverOptions.port = static_cast<int>(port);
  serverOptions.limits = *limits;
  local::ApiServer server(jobs, crons, state, engine, *folder, clock, serverOptions);
  engine.setChangeListener([&server](const std::string& jobId) { server.jobChanged(jobId); });
  auto bound = server.bind();
  if (!bound) return base::fail(bound.error());

  const std::string url = "http://127.0.0.1:" + std::to_string(*bound);
  if (auto recorded = lock->record(url, sandboxLine); !recorded) {
    return base::fail(recorded.error());
  }

  // A stop asked for before the server listens is kept in the pipe; the
  // watcher asks the server to stop until it has.
  std::atomic<bool> serving{true};
  std::thread watcher([&server, &serving] {
    char byte = 0;
    while (::read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    while (serving) {
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  // Printed last, once everything runs; its first line stays first, since
  // whoever starts the service reads the port there.
  std::string report = "vorn-local serves the job API on " + url + "\n";
  report += "State: " + folder->root().string() + "\n";
  if (ssh) {
    report += "SSH: sshd on " + ssh->host() + ":" + std::to_string(ssh->port()) + "\n";
  } else {
    report += "SSH: not available (" + sshUnavailable + ")\n";
  }
  report += "Sandbox: " + sandboxLine + "\n";
  if (!interrupted->empty()) {
    report += "Marked " + std::to_string(interrupted->size()) +
              " job(s) that were running when the service stopped as \"error\"\n";
  }
  report += "\nPoint vorn at it:\n  export VORN_API_URL=" + url +
            "\n  export VORN_TOKEN=" + tokenHint + "\n";
  base::printOut(report);

  auto served = server.serve();
  serving = false;
  // Wake the watcher if the server stopped on its own.
  onStopSignal(0);
  watcher.join();
  base::printOut("vorn-local: stopping\n");
  engine.shutdown();
  return served;
}

// "vorn-local is not running" and the folder, as stop and status say it.
std::string notRunningText(const std::filesystem::path& folder) {
  return "vorn-local is not running\nState: " + folder.string() + "\n";
}

base::Result<int> status(const cli::Invocation& invocation) {
  ::pthread_sigmask(SIG_SETMASK, &startMask, nullptr);
  const std::filesystem::path folder = local::absoluteStateFolder(invocation.text("state"));
  auto running = local::runningService(folder);
  if (!running) return base::fail(running.error());
  if (running->pid == 0) {
    base::printOut(notRunningText(folder));
    return kNotRunning;
  }
  const std::string url = running->url.empty() ? "none yet (it is starting)" : running->url;
  std::string text = "vorn-local is running (pid " + std::to_string(running->pid) + ")\nURL: " +
                     url + "\nState: " + folder.string() + "\n";
  if (!running->sandbox.empty()) text += "Sandbox: " + running->sandbox + "\n";
  base::printOut(text);
  return 0;
}

base::Result<int> stop(const cli::Invocation& invocation) {
  ::pthread_sigmask(SIG_SETMASK, &startMask, nullptr);
  const std::filesystem::path folder = local::absoluteStateFolder(invocation.text("state"));
  auto running = local::runningService(folder);
  if (!running) return base::fail(running.error());
  const pid_t pid = running->pid;
  if (pid == 0) {
    base::printOut(notRunningText(folder));
    return kNotRunning;
  }
  if (::kill(pid, SIGTERM) != 0) {
    return base::fail("cannot stop vorn-local (pid " + std::to_string(pid) +
                      "): " + base::errnoText(errno));
  }
  // The lock, freed as the service ends, says when it has gone.
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while ((running = local::runningService(folder)) && running->pid == pid) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::fail("vorn-local (pid " + std::to_string(pid) + ") still runs " +
                        std::to_string(kStopWait.count()) + " seconds after SIGTERM");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!running) return base::fail(running.error());
  base::printOut("vorn-local stopped (pid " + std::to_string(pid) + ")\n");
  return 0;
}

base::Result<int> enter(const cli::Invocation& invocation) {
  // What the session runs starts with the signals as they came.
  ::pthread_sigmask(SIG_SETMASK, &startMask, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  local::EnterRequest request;
  request.init = static_cast<pid_t>(invocation.integer("pid"));
  for (const std::string& procs : invocation.list("cgroup")) request.cgroupProcs.emplace_back(procs);
  request.environment = invocation.list("env");
  if (const char* command = std::getenv("SSH_ORIGINAL_COMMAND"); command != nullptr) {
    request.command = command;
  }
  if (const char* term = std::getenv("TERM"); term != nullptr) request.term = term;
  return local::enterSandbox(request);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: a SIGINT or SIGTERM that comes before serve has
  // its handler waits for it instead of killing the process.
  stopSignals = base::signalSet({SIGINT, SIGTERM});
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, &startMask);

  // A client that goes away mid-answer must not end the service.
  ::signal(SIGPIPE, SIG_IGN);

  auto root = vornlocal::buildRootCmd(local::defaultStateFolder().string(),
                                       {serve, stop, status, enter});
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return cli::execute(*root, args);
}
