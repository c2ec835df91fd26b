/*
 * Builds the vorn-local command tree: a root command holding serve, stop, status and a hidden
 * sandbox-enter, each given its handler from the Handlers bundle. Option defaults come from the
 * constants below, from the state folder the caller passes, and from a default-constructed
 * local::ServerLimits. As a result, the HTTP limits a plain `serve` uses match the server's own
 * defaults. The long help strings go to the commands as their third constructor argument;
 * sandbox-enter gets none. Nothing runs here: the tree is only assembled and handed to the caller,
 * which owns it.
 */
#include "cmd/vorn-local/tree.hpp"

#include <cstdint>

#include "local/http/api_server.hpp"

namespace vornlocal {
namespace {

// Default of serve's --port; the option's own text makes 0 mean a free port picked at start
// instead.
constexpr std::int64_t kDefaultPort = 8377;
constexpr std::int64_t kDefaultMaxRunning = 16;
// Default of --retain-days; 0 in that option keeps ended jobs and unused uploads for good.
constexpr std::int64_t kDefaultRetainDays = 30;
// Jobs yield the CPU to the service's own threads when both want it.
constexpr std::int64_t kDefaultJobNice = 5;
// Enough for any build; a fork bomb ends with its job.
constexpr std::int64_t kDefaultMaxProcesses = 4096;

// Serve's long help states the token lookup order (--token-file, then VORN_LOCAL_TOKEN, then
// STATE/token), the sandbox layout and the fallback without one. It only describes that behaviour,
// so it has to be edited whenever the behaviour changes.
constexpr const char* kServeLong =
    "Serve the job API on 127.0.0.1 and run jobs on this machine.\n\n"
    "Every request must carry the bearer token: the one in the file given with\n"
    "--token-file (one line, readable by its owner only), else the one in\n"
    "VORN_LOCAL_TOKEN, else the one kept in the state folder's file \"token\"\n"
    "(made at the first start, readable by its owner only). The token is never\n"
    "taken from the command line, where other users could read it.\n\n"
    "Where the machine allows it (root, overlayfs, namespaces, bubblewrap), each\n"
    "job runs as root of a sandbox of its own: its own PID, mount, IPC and UTS\n"
    "namespaces and cgroup, in /root, with a / that is an overlay over the root\n"
    "image (--rootfs, else the host's /) and the workspace's layer, kept in the\n"
    "state folder: whatever a job changes anywhere stays in its workspace. A job\n"
    "without a workspace gets a layer that is removed at its end. The network is\n"
    "the host's.\n\n"
    "With --no-sandbox, or where the machine cannot sandbox, jobs run as the\n"
    "service's user under /bin/sh in their working folder: the workspace's\n"
    "folder in the state folder, a copy of the base workspace, or a temporary\n"
    "folder. The start report and vorn-local status say which, and why.\n"
    "A job given URL access is reached at http://<subdomain>.localhost:<port>.\n\n"
    "Examples:\n"
    "  vorn-local serve\n"
    "  vorn-local serve --port 9000 --state /srv/vorn-local\n\n"
    "One service at a time runs on a state folder: a second one is refused.\n"
    "SIGINT or SIGTERM (vorn-local stop) stops it.";

// The exit statuses 0, 3 and 1 given here are repeated in the Exit Status section that
// vorn-manpages writes for vorn-local, so both texts have to change together.
constexpr const char* kStopLong =
    "Stop the vorn-local that runs on the state folder: send it SIGTERM and wait\n"
    "until it has ended (at most 15 seconds).\n\n"
    "Exit status: 0 when it stopped, 3 when none runs, 1 when it did not end\n"
    "in time or could not be told to.";

// Same status codes as stop's help; here too 3 means no service runs, not a failure.
constexpr const char* kStatusLong =
    "Say whether a vorn-local runs on the state folder, with its pid and URL.\n\n"
    "Exit status: 0 when one runs, 3 when none runs, 1 when that cannot be told.";

}  // namespace

// `handlers` is taken by value so that each of its four members can be moved into exactly one
// command below; none of them is used again afterwards.
std::unique_ptr<cli::Command> buildRootCmd(const std::string& stateDefault, Handlers handlers) {
  auto root = std::make_unique<cli::Command>(
      "vorn-local", "A local job service for vorn: runs jobs on this machine");
  auto serveCmd = std::make_unique<cli::Command>(
      "serve", "Serve the job API on 127.0.0.1 and run jobs on this machine", kServeLong);
  // Serve takes no positional words: everything it needs comes from options.
  serveCmd->setArgRule(cli::ArgRule::exactly(0));
  // Only --port has a short letter; every other option in this tree passes 0 in that place.
  serveCmd->addOption(cli::integerOption("port", 'p', kDefaultPort,
                                         "port to listen on (127.0.0.1 only; 0 picks a free one)"));
  // The same stateDefault is the default of --state on serve, stop and status, so the three
  // commands find the same folder when none is named.
  serveCmd->addOption(cli::textOption("state", 0, stateDefault,
                                      "state folder: database, workspaces, uploads, token"));
  // addOption returns a reference to the option it stored, kept here only to switch on file
  // completion afterwards.
  cli::Option& tokenFile = serveCmd->addOption(
      cli::textOption("token-file", 0, "",
                      "file holding the bearer token clients must send (else VORN_LOCAL_TOKEN)"));
  tokenFile.completeFiles = true;
  // Only to say what replaced it.
  serveCmd->addOption(cli::textOption("token", 0, "", "")).hidden = true;
  // 1024 MiB, so the default upload bound is 1 GiB.
  serveCmd->addOption(
      cli::integerOption("max-upload-mb", 0, 1024, "largest upload accepted, in MiB"));
  // 10240 KiB, that is 10 MiB kept for each output stream of a job.
  serveCmd->addOption(
      cli::integerOption("output-limit-kb", 0, 10240, "output kept per stream of a job, in KiB"));
  serveCmd->addOption(
      cli::integerOption("ssh-port", 0, 0, "port of the service's own sshd (0 picks a free one)"));
  serveCmd->addOption(cli::switchOption("no-ssh", 0, false, "do not start sshd"));
  serveCmd->addOption(
      cli::integerOption("retain-days", 0, kDefaultRetainDays,
                         "days ended jobs and unused uploads are kept (0: keep everything)"));
  serveCmd->addOption(cli::integerOption("max-running", 0, kDefaultMaxRunning,
                                         "jobs running at once; more wait as \"pending\""));
  serveCmd->addOption(
      cli::switchOption("no-sandbox", 0, false, "run jobs on the host, without a sandbox"));
  // The default "/" makes the host's own root the image under each sandboxed job's layer.
  cli::Option& rootfs = serveCmd->addOption(
      cli::textOption("rootfs", 0, "/", "root image under every job's own layer (sandbox only)"));
  rootfs.completeFiles = true;
  serveCmd->addOption(cli::integerOption("max-processes", 0, kDefaultMaxProcesses,
                                         "processes a sandboxed job may have at once"));
  serveCmd->addOption(cli::integerOption("memory-limit-mb", 0, 0,
                                         "memory a sandboxed job may use, in MiB (0: no limit)"));
  serveCmd->addOption(cli::integerOption("job-nice", 0, kDefaultJobNice,
                                         "nice value added to jobs, so the API stays responsive"));
  // Read only for the defaults of the options below; values the user gives are not written back
  // into it.
  const local::ServerLimits limits;
  // The option takes the raw count of each duration, so the "-ms" in these names is only right
  // while these durations count milliseconds.
  serveCmd->addOption(cli::integerOption("header-timeout-ms", 0, limits.headerTimeout.count(),
                                         "time a client has to send a request's header"));
  serveCmd->addOption(cli::integerOption("body-timeout-ms", 0, limits.bodyTimeout.count(),
                                         "longest pause while a body is sent or received"));
  serveCmd->addOption(cli::integerOption("idle-timeout-ms", 0, limits.idleTimeout.count(),
                                         "time an idle kept-open connection stays open"));
  // Bytes are divided by 1024 to give the default in KiB, the unit the option's name states; a
  // limit of 65536 bytes would show as 64.
  serveCmd->addOption(cli::integerOption("max-header-kb", 0,
                                         static_cast<std::int64_t>(limits.maxHeaderBytes / 1024),
                                         "largest request header, in KiB"));
  serveCmd->addOption(cli::integerOption("max-headers", 0,
                                         static_cast<std::int64_t>(limits.maxHeaderCount),
                                         "most header fields in a request"));
  // As with the header limit, the JSON body limit is shown and taken in KiB; uploads fall under
  // --max-upload-mb instead.
  serveCmd->addOption(cli::integerOption("max-json-kb", 0,
                                         static_cast<std::int64_t>(limits.maxJsonBytes / 1024),
                                         "largest request body but uploads, in KiB"));
  serveCmd->addOption(cli::integerOption("max-connections", 0,
                                         static_cast<std::int64_t>(limits.maxConnections),
                                         "connections open at once"));
  serveCmd->addOption(cli::integerOption(
      "max-connections-per-client", 0, static_cast<std::int64_t>(limits.maxConnectionsPerClient),
      "connections open at once from one client address"));
  // How long a status request for a young job may wait for its end (tests
  // lengthen it to see the wait whatever the machine's load).
  serveCmd
      ->addOption(cli::integerOption("status-hold-ms", 0, limits.statusHold.count(),
                                     "longest wait of a status request for a new job's end"))
      .hidden = true;
  // Hidden from help like --status-hold-ms; empty by default, and given as RFC 3339 text when set.
  cli::Option& clockStart = serveCmd->addOption(cli::textOption(
      "clock-start", 0, "", "start the service's clock at this RFC 3339 time (for tests)"));
  clockStart.hidden = true;
  // Serve's handler is the plain kind, for which vorn-manpages supplies a function returning
  // base::Result<void>. Stop, status and sandbox-enter take handlers returning an int result.
  serveCmd->setHandler(std::move(handlers.serve));
  root->addCommand(std::move(serveCmd));

  auto stopCmd = std::make_unique<cli::Command>(
      "stop", "Stop the vorn-local that runs on a state folder", kStopLong);
  // Stop, like status, takes no positional words; the only thing it can be pointed at is a state
  // folder.
  stopCmd->setArgRule(cli::ArgRule::exactly(0));
  stopCmd->addOption(cli::textOption("state", 0, stateDefault,
                                     "state folder of the service to stop"));
  stopCmd->setHandler(std::move(handlers.stop));
  root->addCommand(std::move(stopCmd));

  auto statusCmd = std::make_unique<cli::Command>(
      "status", "Say whether a vorn-local runs on a state folder", kStatusLong);
  statusCmd->setArgRule(cli::ArgRule::exactly(0));
  statusCmd->addOption(cli::textOption("state", 0, stateDefault,
                                       "state folder of the service"));
  statusCmd->setHandler(std::move(handlers.status));
  root->addCommand(std::move(statusCmd));

  // What the service's sshd runs for a login into a sandboxed job.
  auto enterCmd = std::make_unique<cli::Command>(
      "sandbox-enter", "Enter a running job's sandbox (the service's SSH logins run it)");
  // Commands are hidden through setHidden, whereas options are hidden by setting their `hidden`
  // field.
  enterCmd->setHidden(true);
  enterCmd->setArgRule(cli::ArgRule::exactly(0));
  // --pid is a single integer; --cgroup and --env below are list options, so each may be given
  // several times with one value apiece.
  enterCmd->addOption(cli::integerOption("pid", 0, 0, "the sandbox's first process"));
  enterCmd->addOption(cli::textListOption("cgroup", 0, "a cgroup.procs file of the job"));
  enterCmd->addOption(cli::textListOption("env", 0, "NAME=value for the session"));
  enterCmd->setHandler(std::move(handlers.enter));
  root->addCommand(std::move(enterCmd));
  // The caller takes ownership of the whole tree; each subcommand is owned by its parent through
  // the unique_ptr passed to addCommand.
  return root;
}

}  // namespace vornlocal
