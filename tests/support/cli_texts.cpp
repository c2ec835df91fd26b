/*
 * Builds the exact text the CLI is expected to print, so that tests can compare its output byte
 * for byte. Two tables keyed by command path hold each command's usage block and the text printed
 * above it. lookUp() finds an entry by a linear scan, and the three public functions build help
 * output and failure output from those entries. Usage blocks carry a @API@ marker, which
 * expectedUsage() replaces with the quoted default of --api: either the one the caller passes or
 * the built-in URL in quotes. Every public function goes through that substitution.
 */
#include "tests/support/cli_texts.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace vorn::test {
namespace {

using TextEntry = std::pair<std::string_view, std::string_view>;

// Usage blocks; @API@ stands for the quoted default of --api.
constexpr TextEntry kUsages[] = {
    // clang-format off
  {"",
    "Usage:\n"
    "  vorn [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  cron        Manage scheduled cron jobs\n"
    "  exec        Execute a command in an existing workspace\n"
    "  help        Help about any command\n"
    "  list        List recent jobs\n"
    "  logs        View logs for a job\n"
    "  run         Run a command or script in a VM\n"
    "  ssh         SSH into a VM (or run a command)\n"
    "  status      Get status of a job\n"
    "  url         Enable URL access for a persistent job\n"
    "\n"
    "Flags:\n"
    "      --api string     API URL (default @API@)\n"
    "  -h, --help           help for vorn\n"
    "      --token string   API token (env: VORN_TOKEN)\n"
    "  -v, --verbose        Verbose output\n"
    "\n"
    "Use \"vorn [command] --help\" for more information about a command.\n"},
  {"run",
    "Usage:\n"
    "  vorn run [script] [flags]\n"
    "\n"
    "Flags:\n"
    "      --base string              Base workspace to mount read-only (use with -w to save changes to a new workspace)\n"
    "  -e, --ephemeral                Truly ephemeral VM without S3 syncing (faster)\n"
    "  -f, --file stringArray         Upload file(s) to VM (repeatable)\n"
    "  -h, --help                     help for run\n"
    "  -p, --persistent               Keep VM alive for URL access\n"
    "      --port int                 Port to expose for URL access (default 8080)\n"
    "      --startup-command string   Command to run when VM wakes from sleep\n"
    "  -t, --timeout int              Timeout in seconds (default 300)\n"
    "      --url                      Enable public URL access (requires --persistent)\n"
    "      --wait                     Wait for completion (default true)\n"
    "  -w, --workspace string         Workspace ID for persistent storage\n"
    "\n"
    "Global Flags:\n"
    "      --api string     API URL (default @API@)\n"
    "      --token string   API token (env: VORN_TOKEN)\n"
    "  -v, --verbose        Verbose output\n"},
  {"exec",
    "Usage:\n"
    "  vorn exec [workspace] [command] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help          help for exec\n"
    "  -t, --timeout int   Timeout in seconds (default 60)\n"
    "\n"
    "Global Flags:\n"
    "      --api string     API URL (default @API@)\n"
    "      --token string   API token (env: VORN_TOKEN)\n"
    "  -v, --verbose        Verbose output\n"},
  {"ssh",
    "Usage:\n"
    "  vorn ssh [workspace] [command] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for ssh\n"
    "\n"
    "Global Flags:\n"
    "      --api string     API URL (default @API@)\n"
    "      --token string   API token (env: VORN_TOKEN)\n"
    "  -v, --verbose        Verbose output\n"},
  {"list",
    "Usage:\n"
    "  vorn list [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help        help for list\n"
    "  -n, --limit int   Number of jobs to show (default 10)\n"
    "\n"
    "Global Flags:\n"
    "      --api string     API URL (default @API@)\n"
    "      --token string   API token (env: VORN_TOKEN)\n"
    "  -v, --verbose        Verbose output\n"},
  {"logs",
    "Usage:\n"
    "  vorn logs [job-id] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for logs\n"
    "\n"
    "Global Flags:\n"
    "      --api string     API URL (default @API@)\n"
    "      --token string   API token (env: VORN_TOKEN)\n"
    "  -v, --verbose        Verbose output\n"},
  {"status",
    "Usage:\n"
    "  vorn status [job-id] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for status\n"
    "\n"
    "Global Flags:\n"
    "      --api string     API URL (default @API@)\n"
    "      --token string   API token (env: VORN_TOKEN)\n"
    "  -v, --verbose        Verbose output\n"},
  {"url",
    "Usage:\n"
    "  vorn url [job-id] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help             help for url\n"
    "  -p, --port int         Port to expose (default 8080)\n"
    "  -s, --startup string   Command to run when VM wakes from sleep\n"
    "\n"
    "Global Flags:\n"
    "      --api string     API URL (default @API@)\n"
    "      --token string   API token (env: VORN_TOKEN)\n"
    "  -v, --verbose        Verbose output\n"},
  {"cron",
    "Usage:\n"
    "  vorn cron [command]\n"
    "\n"
    "Available Commands:\n"
    "  add         Create a new cron job\n"
    "  disable     Disable a cron job\n"
    "  enable      Enable a cron job\n"
    "  list        List cron jobs\n"
    "  remove      Delete a cron job\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for cron\n"
    "\n"
    "Global Flags:\n"
    "      --api string     API URL (default @API@)\n"
    "      --token string   API token (env: VORN_TOKEN)\n"
    "  -v, --verbose        Verbose output\n"
    "\n"
    "Use \"vorn cron [command] --help\" for more information about a command.\n"},
  {"cron add",
    "Usage:\n"
    "  vorn cron add [script] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help               help for add\n"
    "  -n, --name string        Cron job name (required)\n"
    "  -p, --persistent         Keep VM alive\n"
    "  -s, --schedule string    Cron expression (required)\n"
    "  -w, --workspace string   Workspace ID\n"
    "\n"
    "Global Flags:\n"
    "      --api string     API URL (default @API@)\n"
    "      --token string   API token (env: VORN_TOKEN)\n"
    "  -v, --verbose        Verbose output\n"},
  {"cron list",
    "Usage:\n"
    "  vorn cron list [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for list\n"
    "\n"
    "Global Flags:\n"
    "      --api string     API URL (default @API@)\n"
    "      --token string   API token (env: VORN_TOKEN)\n"
    "  -v, --verbose        Verbose output\n"},
  {"cron remove",
    "Usage:\n"
    "  vorn cron remove [id] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for remove\n"
    "\n"
    "Global Flags:\n"
    "      --api string     API URL (default @API@)\n"
    "      --token string   API token (env: VORN_TOKEN)\n"
    "  -v, --verbose        Verbose output\n"},
  {"cron enable",
    "Usage:\n"
    "  vorn cron enable [id] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for enable\n"
    "\n"
    "Global Flags:\n"
    "      --api string     API URL (default @API@)\n"
    "      --token string   API token (env: VORN_TOKEN)\n"
    "  -v, --verbose        Verbose output\n"},
  {"cron disable",
    "Usage:\n"
    "  vorn cron disable [id] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for disable\n"
    "\n"
    "Global Flags:\n"
    "      --api string     API URL (default @API@)\n"
    "      --token string   API token (env: VORN_TOKEN)\n"
    "  -v, --verbose        Verbose output\n"},
  {"help",
    "Usage:\n"
    "  vorn help [command] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for help\n"
    "\n"
    "Global Flags:\n"
    "      --api string     API URL (default @API@)\n"
    "      --token string   API token (env: VORN_TOKEN)\n"
    "  -v, --verbose        Verbose output\n"},
  {"completion",
    "Usage:\n"
    "  vorn completion [command]\n"
    "\n"
    "Available Commands:\n"
    "  bash        Generate the autocompletion script for bash\n"
    "  fish        Generate the autocompletion script for fish\n"
    "  powershell  Generate the autocompletion script for powershell\n"
    "  zsh         Generate the autocompletion script for zsh\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for completion\n"
    "\n"
    "Global Flags:\n"
    "      --api string     API URL (default @API@)\n"
    "      --token string   API token (env: VORN_TOKEN)\n"
    "  -v, --verbose        Verbose output\n"
    "\n"
    "Use \"vorn completion [command] --help\" for more information about a command.\n"},
  {"completion bash",
    "Usage:\n"
    "  vorn completion bash\n"
    "\n"
    "Flags:\n"
    "  -h, --help              help for bash\n"
    "      --no-descriptions   disable completion descriptions\n"
    "\n"
    "Global Flags:\n"
    "      --api string     API URL (default @API@)\n"
    "      --token string   API token (env: VORN_TOKEN)\n"
    "  -v, --verbose        Verbose output\n"},
  {"completion zsh",
    "Usage:\n"
    "  vorn completion zsh\n"
    "\n"
    "Flags:\n"
    "  -h, --help              help for zsh\n"
    "      --no-descriptions   disable completion descriptions\n"
    "\n"
    "Global Flags:\n"
    "      --api string     API URL (default @API@)\n"
    "      --token string   API token (env: VORN_TOKEN)\n"
    "  -v, --verbose        Verbose output\n"},
  {"completion fish",
    "Usage:\n"
    "  vorn completion fish\n"
    "\n"
    "Flags:\n"
    "  -h, --help              help for fish\n"
    "      --no-descriptions   disable completion descriptions\n"
    "\n"
    "Global Flags:\n"
    "      --api string     API URL (default @API@)\n"
    "      --token string   API token (env: VORN_TOKEN)\n"
    "  -v, --verbose        Verbose output\n"},
  {"completion powershell",
    "Usage:\n"
    "  vorn completion powershell\n"
    "\n"
    "Flags:\n"
    "  -h, --help              help for powershell\n"
    "      --no-descriptions   disable completion descriptions\n"
    "\n"
    "Global Flags:\n"
    "      --api string     API URL (default @API@)\n"
    "      --token string   API token (env: VORN_TOKEN)\n"
    "  -v, --verbose        Verbose output\n"},
};
// clang-format on

constexpr std::string_view kRootLong =
    "Vorn - Nobrel CLI for ephemeral VMs with persistent filesystems.\n"
    "\n"
    "VMs boot in milliseconds and persist all filesystem changes\n"
    "(including apt install, config files, etc.) across runs.\n"
    "\n"
    "Examples:\n"
    "  vorn run \"echo hello\"                # Run a command\n"
    "  vorn run -w my-project \"npm test\"    # Run with persistent workspace\n"
    "  vorn ssh my-project                  # SSH into workspace\n"
    "  vorn exec my-project \"ls -la\"        # Execute command in workspace\n"
    "  vorn list                            # List recent jobs";

// Long help for run, printed above its usage block. Like the other long texts, it ends without a
// newline, because expectedHelp() adds the line break and the blank line itself. The compiler
// joins adjacent literals, so the --base golden example lines still form one output line each,
// even though each is split across two literals. Only an explicit newline character ends a line.
constexpr std::string_view kRunLong =
    "Run a command in an ephemeral VM with optional persistent workspace.\n"
    "\n"
    "The command runs in a chroot environment where all filesystem changes\n"
    "(including apt install, config changes, etc.) persist to S3.\n"
    "\n"
    "For persistent jobs with auto-wake, use --persistent with --startup-command\n"
    "to specify what runs when the VM wakes from sleep.\n"
    "\n"
    "Use --ephemeral for truly one-off VMs without any S3 syncing (faster boot).\n"
    "Use --base to load a workspace read-only (changes discarded unless -w is also set).\n"
    "\n"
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

// Long help for exec. The escaped double quotes around each example command print as plain quotes.
// The last line has no newline, so that expectedHelp() can append the separator.
constexpr std::string_view kExecLong =
    "Execute a command in a VM with an existing workspace.\n"
    "\n"
    "If a VM is already running with this workspace, the command runs on it\n"
    "via SSH (no new job created). Otherwise, a new job is started.\n"
    "\n"
    "Examples:\n"
    "  vorn exec my-project \"ls -la\"\n"
    "  vorn exec my-project \"cat /etc/os-release\"\n"
    "  vorn exec my-project \"node --version\"";

// Long help for ssh. The comparison is exact, so the run of spaces before each # in the examples
// must match the CLI's columns character for character.
constexpr std::string_view kSshLong =
    "SSH into a VM with the specified workspace.\n"
    "\n"
    "If a command is provided, it runs the command and exits (like 'vorn exec').\n"
    "If no command is given, opens an interactive SSH session.\n"
    "\n"
    "If a VM is already running with this workspace, connects to it directly.\n"
    "Otherwise, starts a new persistent VM.\n"
    "\n"
    "Examples:\n"
    "  vorn ssh my-project                          # Interactive shell\n"
    "  vorn ssh my-project \"echo hello\"             # Run command\n"
    "  vorn ssh my-project \"cat /etc/os-release\"    # Run command";

// Long help for url. Like every entry in kAbout, it is compared verbatim. A changed word or space
// in the CLI's text must be mirrored here, or every check built from expectedHelp("url") fails.
constexpr std::string_view kUrlLong =
    "Enable external URL access for a persistent job.\n"
    "\n"
    "This registers the job with the HTTP proxy and returns an accessible URL.\n"
    "Optionally set a startup command that runs when the VM wakes from sleep.\n"
    "\n"
    "Examples:\n"
    "  vorn url abc123-job-id\n"
    "  vorn url abc123-job-id --port 3000\n"
    "  vorn url abc123-job-id --startup \"python3 -m http.server 8080\"\n"
    "  vorn url abc123-job-id --startup \"npm start\" --port 3000";

// Long help for cron. The example mixes double quotes, escaped in the literal, with single quotes,
// which need no escaping; both appear unchanged in the output. The example line is split across
// two literals only for width.
constexpr std::string_view kCronLong =
    "Manage scheduled cron jobs that run on a recurring schedule.\n"
    "\n"
    "Examples:\n"
    "  vorn cron add --name \"daily-backup\" --schedule \"0 0 * * *\" 'tar czf backup.tar.gz "
    "data/'\n"
    "  vorn cron list\n"
    "  vorn cron remove <id>\n"
    "  vorn cron enable <id>\n"
    "  vorn cron disable <id>";

// The text above each command's usage block: the long text, else the short
// text (trailing white space removed).
constexpr TextEntry kAbout[] = {
    {"", kRootLong},
    {"run", kRunLong},
    {"exec", kExecLong},
    {"ssh", kSshLong},
    {"list", "List recent jobs"},
    {"logs", "View logs for a job"},
    {"status", "Get status of a job"},
    {"url", kUrlLong},
    {"cron", kCronLong},
    {"cron add", "Create a new cron job"},
    {"cron list", "List cron jobs"},
    {"cron remove", "Delete a cron job"},
    {"cron enable", "Enable a cron job"},
    {"cron disable", "Disable a cron job"},
    {"help",
     "Help provides help for any command in the application.\n"
     "Simply type vorn help [path to command] for full details."},
    {"completion",
     "Generate the autocompletion script for vorn for the specified shell.\n"
     "See each sub-command's help for details on how to use the generated script."},
};

// Finds the text stored under `path` in either table. Taking the array by reference keeps its size
// N in the type, so the range-for covers exactly the table's entries and one template serves both
// kUsages and kAbout.
template <size_t N>
std::string_view lookUp(const TextEntry (&table)[N], std::string_view path) {
  // Scans in table order, and the first key equal to `path` wins, so a duplicate key would hide
  // any later entry. The match is exact: "cron  add" with two spaces, or a path with a trailing
  // space, finds nothing.
  for (const auto& [key, text] : table) {
    if (key == path) return text;
  }
  // A missing path is a mistake in the test, not in the CLI. ADD_FAILURE records a non-fatal
  // failure naming the path and lets the test go on, so the caller's later comparison still runs
  // and shows what was actually printed.
  ADD_FAILURE() << "no expected text for the command \"" << path << "\"";
  // Returns an empty view as the fallback. Otherwise the returned views point into string literals
  // with static storage, so they stay valid after the call.
  return {};
}

}  // namespace

// Returns an owned string because the placeholder substitution changes the text; callers may keep
// it or concatenate it freely.
std::string expectedUsage(std::string_view path, std::string_view apiDefaultQuoted) {
  // An empty argument means the caller relies on the default, so the built-in URL is wrapped in
  // double quotes to match how the usage line shows its default. A non-empty argument is inserted
  // as given, so it must already include its own quotes.
  const std::string api = apiDefaultQuoted.empty() ? "\"" + std::string(kBuiltInApiUrl) + "\""
                                                   : std::string(apiDefaultQuoted);
  // Copies the table text into a std::string so that the replacement below can edit it. An unknown
  // path yields an empty string, after lookUp() has already recorded the failure.
  std::string text(lookUp(kUsages, path));
  // Each block in kUsages holds the marker exactly once, in its --api line, so replacing only the
  // first occurrence is enough; 5 is the length of "@API@". If the marker were absent, npos would
  // skip the replace and the text would be returned as stored.
  if (const size_t at = text.find("@API@"); at != std::string::npos) text.replace(at, 5, api);
  return text;
}

// Takes the same path and quoted default as expectedUsage() and passes them straight through, so
// the usage part gets the identical --api substitution.
std::string expectedHelp(std::string_view path, std::string_view apiDefaultQuoted) {
  // The about text comes first, then two newlines, then the usage block. The about texts end
  // without a newline, so the first newline ends their last line and the second forms the blank
  // separating line. For a path with no kAbout entry, such as "completion bash", lookUp() fails
  // the test and the result begins with the two newlines.
  return std::string(lookUp(kAbout, path)) + "\n\n" + expectedUsage(path, apiDefaultQuoted);
}

// Builds the expected standard error of a failed command: an "Error: " line carrying `message`,
// followed by the command's usage block.
std::string expectedFailure(std::string_view path, std::string_view message,
                            std::string_view apiDefaultQuoted) {
  // The usage block already ends with a newline, so the final newline adds one blank line. For
  // example, the message "unknown flag" on "list" gives "Error: unknown flag", a newline, the list
  // usage block, and then an empty last line.
  return "Error: " + std::string(message) + "\n" + expectedUsage(path, apiDefaultQuoted) + "\n";
}

}  // namespace vorn::test
