/*
 * Assembles vorn's command tree: global --api, --token and --verbose on the root, and under it
 * run, exec, ssh, list, logs, status, url and a cron group with add, list, remove, enable and
 * disable. Each subcommand's handler reads its words and options from the cli::Invocation and
 * turns the global ones into api::Settings through settingsOf. It then calls the matching handle*
 * operation. readEnvironment supplies the defaults of the two global text options, so the
 * environment is read once before parsing and the command line overrides it. Handlers look options
 * up by string name, which must match the name registered on the command or the root.
 */
#include "cmd/vorn/tree.hpp"

#include "api/url.hpp"
#include "base/text.hpp"
#include "cmd/vorn/env.hpp"
#include "cmd/vorn/handlers.hpp"

namespace vorn {
namespace {

using cli::ArgRule;
using cli::Command;

constexpr const char* kRootLong =
    "Vorn - Nobrel CLI for ephemeral VMs with persistent filesystems.\n\n"
    "VMs boot in milliseconds and persist all filesystem changes\n"
    "(including apt install, config files, etc.) across runs.\n\n"
    "Examples:\n"
    "  vorn run \"echo hello\"                # Run a command\n"
    "  vorn run -w my-project \"npm test\"    # Run with persistent workspace\n"
    "  vorn ssh my-project                  # SSH into workspace\n"
    "  vorn exec my-project \"ls -la\"        # Execute command in workspace\n"
    "  vorn list                            # List recent jobs";

// The examples here use -w, -p, --url, --base, --ephemeral, --persistent and --startup-command;
// renaming any of these in runCmd leaves this text stale.
constexpr const char* kRunLong =
    "Run a command in an ephemeral VM with optional persistent workspace.\n\n"
    "The command runs in a chroot environment where all filesystem changes\n"
    "(including apt install, config changes, etc.) persist to S3.\n\n"
    "For persistent jobs with auto-wake, use --persistent with --startup-command\n"
    "to specify what runs when the VM wakes from sleep.\n\n"
    "Use --ephemeral for truly one-off VMs without any S3 syncing (faster boot).\n"
    "Use --base to load a workspace read-only (changes discarded unless -w is also set).\n\n"
    "Examples:\n"
    "  vorn run \"echo hello world\"\n"
    "  vorn run --ephemeral \"echo hello world\"                  # No S3 sync, truly ephemeral\n"
    "  vorn run -w my-project \"apt-get update && apt-get install -y nodejs\"\n"
    "  vorn run -w my-project \"npm test\"\n"
    "  vorn run --base golden \"npm test\"                        # Mount golden read-only, "
    "discard changes\n"
    "  vorn run --base golden -w fork-1 \"npm test\"              # Load golden, save changes to "
    "fork-1\n"
    "  vorn run -w webapp -p --url \"python3 -m http.server 8080\"  # Persistent with URL access\n"
    "  vorn run -w webapp --persistent --startup-command \"npm start\" \"npm install && npm "
    "start\"";

constexpr const char* kExecLong =
    "Execute a command in a VM with an existing workspace.\n\n"
    "If a VM is already running with this workspace, the command runs on it\n"
    "via SSH (no new job created). Otherwise, a new job is started.\n\n"
    "Examples:\n"
    "  vorn exec my-project \"ls -la\"\n"
    "  vorn exec my-project \"cat /etc/os-release\"\n"
    "  vorn exec my-project \"node --version\"";

// The promise to run a command "like 'vorn exec'" is kept by sshCmd calling handleExec with
// kSshCommandTimeout.
constexpr const char* kSshLong =
    "SSH into a VM with the specified workspace.\n\n"
    "If a command is provided, it runs the command and exits (like 'vorn exec').\n"
    "If no command is given, opens an interactive SSH session.\n\n"
    "If a VM is already running with this workspace, connects to it directly.\n"
    "Otherwise, starts a new persistent VM.\n\n"
    "Examples:\n"
    "  vorn ssh my-project                          # Interactive shell\n"
    "  vorn ssh my-project \"echo hello\"             # Run command\n"
    "  vorn ssh my-project \"cat /etc/os-release\"    # Run command";

constexpr const char* kUrlLong =
    "Enable external URL access for a persistent job.\n\n"
    "This registers the job with the HTTP proxy and returns an accessible URL.\n"
    "Optionally set a startup command that runs when the VM wakes from sleep.\n\n"
    "Examples:\n"
    "  vorn url abc123-job-id\n"
    "  vorn url abc123-job-id --port 3000\n"
    "  vorn url abc123-job-id --startup \"python3 -m http.server 8080\"\n"
    "  vorn url abc123-job-id --startup \"npm start\" --port 3000";

constexpr const char* kCronLong =
    "Manage scheduled cron jobs that run on a recurring schedule.\n\n"
    "Examples:\n"
    "  vorn cron add --name \"daily-backup\" --schedule \"0 0 * * *\" 'tar czf backup.tar.gz "
    "data/'\n"
    "  vorn cron list\n"
    "  vorn cron remove <id>\n"
    "  vorn cron enable <id>\n"
    "  vorn cron disable <id>";

std::unique_ptr<Command> runCmd() {
  auto cmd = std::make_unique<Command>("run [script]", "Run a command or script in a VM", kRunLong);
  // At least one word is required; all positional words are joined by base::joinWords into the
  // single script the job runs.
  cmd->setArgRule(ArgRule::atLeast(1));
  cmd->addOption(cli::textOption("workspace", 'w', "", "Workspace ID for persistent storage"));
  cmd->addOption(cli::textOption(
      "base", 0, "",
      "Base workspace to mount read-only (use with -w to save changes to a new workspace)"));
  // 300 s here, against 60 s for exec and for ssh with a command.
  cmd->addOption(cli::integerOption("timeout", 't', 300, "Timeout in seconds"));
  // The only switch in this tree that defaults to on.
  cmd->addOption(cli::switchOption("wait", 0, true, "Wait for completion"));
  cmd->addOption(cli::switchOption("persistent", 'p', false, "Keep VM alive for URL access"));
  cmd->addOption(
      cli::switchOption("ephemeral", 'e', false, "Truly ephemeral VM without S3 syncing (faster)"));
  cmd->addOption(
      cli::textOption("startup-command", 0, "", "Command to run when VM wakes from sleep"));
  // Not checked against --persistent here; handleRun passes the whole request through
  // jobs::checkRunOptions before anything else.
  cmd->addOption(
      cli::switchOption("url", 0, false, "Enable public URL access (requires --persistent)"));
  // 8080, the same default as the url command's --port.
  cmd->addOption(cli::integerOption("port", 0, 8080, "Port to expose for URL access"));
  cmd->addOption(cli::textListOption("file", 'f', "Upload file(s) to VM (repeatable)"))
      .completeFiles = true;
  // Every option registered above is copied into the RunRequest by its string name, so each name
  // here must match its registration.
  cmd->setHandler([](const cli::Invocation& inv) {
    RunRequest options;
    options.script = base::joinWords(inv.args());
    options.workspace = inv.text("workspace");
    options.baseWorkspace = inv.text("base");
    options.timeout = inv.integer("timeout");
    options.wait = inv.on("wait");
    options.persistent = inv.on("persistent");
    options.ephemeral = inv.on("ephemeral");
    options.startupCommand = inv.text("startup-command");
    options.enableURL = inv.on("url");
    options.urlPort = inv.integer("port");
    options.files = inv.list("file");
    return handleRun(settingsOf(inv), options);
  });
  return cmd;
}

std::unique_ptr<Command> execCmd() {
  auto cmd = std::make_unique<Command>("exec [workspace] [command]",
                                       "Execute a command in an existing workspace", kExecLong);
  // Two words at least: the first is the workspace and the rest, from index 1, are joined into the
  // command. The rule is what lets the handler read args()[0].
  cmd->setArgRule(ArgRule::atLeast(2));
  // 60 s by default, equal to kSshCommandTimeout, which ssh uses since it has no --timeout of its
  // own.
  cmd->addOption(cli::integerOption("timeout", 't', 60, "Timeout in seconds"));
  cmd->setHandler([](const cli::Invocation& inv) {
    return handleExec(settingsOf(inv), inv.args()[0], base::joinWords(inv.args(), 1),
                      inv.integer("timeout"));
  });
  return cmd;
}

std::unique_ptr<Command> sshCmd() {
  auto cmd = std::make_unique<Command>("ssh [workspace] [command]",
                                       "SSH into a VM (or run a command)", kSshLong);
  cmd->setArgRule(ArgRule::atLeast(1));
  cmd->setHandler([](const cli::Invocation& inv) {
    const auto& args = inv.args();
    // One word opens an interactive session. With two or more, the words after the workspace run
    // as a command through handleExec, as exec does, with the fixed timeout.
    if (args.size() == 1) return handleSshInteractive(settingsOf(inv), args[0]);
    return handleExec(settingsOf(inv), args[0], base::joinWords(args, 1), kSshCommandTimeout);
  });
  return cmd;
}

std::unique_ptr<Command> listCmd() {
  auto cmd = std::make_unique<Command>("list", "List recent jobs");
  // Short letters are registered per command: -n is --limit here and --name under cron add.
  cmd->addOption(cli::integerOption("limit", 'n', 10, "Number of jobs to show"));
  cmd->setHandler(
      [](const cli::Invocation& inv) { return handleList(settingsOf(inv), inv.integer("limit")); });
  return cmd;
}

std::unique_ptr<Command> logsCmd() {
  auto cmd = std::make_unique<Command>("logs [job-id]", "View logs for a job");
  // Exactly one word, the job ID, which the handler reads as args()[0].
  cmd->setArgRule(ArgRule::exactly(1));
  cmd->setHandler(
      [](const cli::Invocation& inv) { return handleLogs(settingsOf(inv), inv.args()[0]); });
  return cmd;
}

std::unique_ptr<Command> statusCmd() {
  auto cmd = std::make_unique<Command>("status [job-id]", "Get status of a job");
  cmd->setArgRule(ArgRule::exactly(1));
  cmd->setHandler(
      [](const cli::Invocation& inv) { return handleStatus(settingsOf(inv), inv.args()[0]); });
  return cmd;
}

std::unique_ptr<Command> urlCmd() {
  auto cmd =
      std::make_unique<Command>("url [job-id]", "Enable URL access for a persistent job", kUrlLong);
  cmd->setArgRule(ArgRule::exactly(1));
  // -p means --port here, while under run it means --persistent.
  cmd->addOption(cli::integerOption("port", 'p', 8080, "Port to expose"));
  cmd->addOption(cli::textOption("startup", 's', "", "Command to run when VM wakes from sleep"));
  cmd->setHandler([](const cli::Invocation& inv) {
    return handleUrl(settingsOf(inv), inv.args()[0], inv.integer("port"), inv.text("startup"));
  });
  return cmd;
}

std::unique_ptr<Command> cronAddCmd() {
  auto cmd = std::make_unique<Command>("add [script]", "Create a new cron job");
  cmd->setArgRule(ArgRule::atLeast(1));
  // --name and --schedule default to empty text; this handler passes them to handleCronAdd as
  // given, empty or not.
  cmd->addOption(cli::textOption("name", 'n', "", "Cron job name (required)"));
  cmd->addOption(cli::textOption("schedule", 's', "", "Cron expression (required)"));
  cmd->addOption(cli::textOption("workspace", 'w', "", "Workspace ID"));
  cmd->addOption(cli::switchOption("persistent", 'p', false, "Keep VM alive"));
  cmd->setHandler([](const cli::Invocation& inv) {
    CronAddRequest options;
    options.name = inv.text("name");
    options.schedule = inv.text("schedule");
    options.workspace = inv.text("workspace");
    options.persistent = inv.on("persistent");
    // As with run, all positional words are joined into the script.
    options.script = base::joinWords(inv.args());
    return handleCronAdd(settingsOf(inv), options);
  });
  return cmd;
}

std::unique_ptr<Command> cronListCmd() {
  auto cmd = std::make_unique<Command>("list", "List cron jobs");
  // This "list" sits under cron, so it is separate from the top-level list of jobs.
  cmd->setHandler([](const cli::Invocation& inv) { return handleCronList(settingsOf(inv)); });
  return cmd;
}

std::unique_ptr<Command> cronRemoveCmd() {
  auto cmd = std::make_unique<Command>("remove [id]", "Delete a cron job");
  cmd->setArgRule(ArgRule::exactly(1));
  cmd->setHandler(
      [](const cli::Invocation& inv) { return handleCronRemove(settingsOf(inv), inv.args()[0]); });
  return cmd;
}

// Shared by enable and disable; `enabled` is captured by value, so each built command keeps its
// own flag.
std::unique_ptr<Command> cronToggleCmd(const char* use, const char* shortText, bool enabled) {
  auto cmd = std::make_unique<Command>(use, shortText);
  cmd->setArgRule(ArgRule::exactly(1));
  cmd->setHandler([enabled](const cli::Invocation& inv) {
    return handleCronToggle(settingsOf(inv), inv.args()[0], enabled);
  });
  return cmd;
}

std::unique_ptr<Command> cronCmd() {
  auto cmd = std::make_unique<Command>("cron", "Manage scheduled cron jobs", kCronLong);
  cmd->addCommand(cronAddCmd());
  cmd->addCommand(cronListCmd());
  cmd->addCommand(cronRemoveCmd());
  cmd->addCommand(cronToggleCmd("enable [id]", "Enable a cron job", true));
  cmd->addCommand(cronToggleCmd("disable [id]", "Disable a cron job", false));
  return cmd;
}

}  // namespace

// The URL comes from VORN_API_URL, else api::kDefaultApiUrl; the token comes from VORN_TOKEN, then
// VORN_API_TOKEN, else empty. With VORN_TOKEN set to "" and VORN_API_TOKEN to "abc", the token is
// "abc", since an empty variable counts as unset.
EnvironmentDefaults readEnvironment() {
  return {getEnvOrDefault("VORN_API_URL", std::string(api::kDefaultApiUrl)),
          getEnvWithFallback("VORN_TOKEN", "VORN_API_TOKEN", "")};
}

std::unique_ptr<cli::Command> buildRootCmd(const EnvironmentDefaults& defaults) {
  auto root = std::make_unique<Command>(
      "vorn", "Nobrel CLI - Ephemeral VMs with persistent storage", kRootLong);
  // --api and --token are registered on the root, yet every handler reads them through settingsOf
  // from its own invocation.
  cli::Option& api = root->addOption(cli::textOption("api", 0, defaults.apiURL, "API URL"));
  api.shownDefault = api::maskUrlPassword(defaults.apiURL);  // help never shows a password
  cli::Option& token = root->addOption(
      cli::textOption("token", 0, defaults.apiToken, "API token (env: VORN_TOKEN)"));
  token.hideDefault = true;  // a token from the environment is never printed
  root->addOption(cli::switchOption("verbose", 'v', false, "Verbose output"));

  root->addCommand(runCmd());
  root->addCommand(execCmd());
  root->addCommand(sshCmd());
  root->addCommand(listCmd());
  root->addCommand(logsCmd());
  root->addCommand(statusCmd());
  root->addCommand(urlCmd());
  root->addCommand(cronCmd());
  return root;
}

// The braces fill api::Settings in member order (URL, token, verbose), so reordering that struct's
// members would need this line changed.
api::Settings settingsOf(const cli::Invocation& invocation) {
  return {invocation.text("api"), invocation.text("token"), invocation.on("verbose")};
}

}  // namespace vorn
