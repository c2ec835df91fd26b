// vorn-manpages: writes the manual pages of vorn and of vorn-local, built
// from their own command trees, into two folders. Run by the build; not
// installed.
//
//   vorn-manpages <vorn folder> <vorn-local folder> <version> <date>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/settings.hpp"
#include "cli/manpage.hpp"
#include "cmd/vorn-local/tree.hpp"
#include "cmd/vorn/tree.hpp"

namespace {

namespace fs = std::filesystem;

// Extra text for vorn's manual pages: source line, date, sections, examples and See Also.
// writePages hands it to cli::manualPages together with vorn's command tree.
cli::ManualSettings vornSettings(const std::string& version, const std::string& date) {
  cli::ManualSettings settings;
  // Both page sets name "vorn " plus the version as their source, vorn-local's included.
  settings.source = "vorn " + version;
  settings.date = date;
  // The VORN_API_URL entry embeds api::kDefaultApiUrl, the same constant readEnvironment falls
  // back to, so the page shows that default. The order written for VORN_TOKEN and VORN_API_TOKEN
  // is the one readEnvironment follows.
  settings.sections = {
      {"Environment",
       "An option on the command line wins over the environment; an empty variable counts as "
       "unset. Nothing is read from files.",
       {
           {"VORN_API_URL", "The service URL when --api is not given (built-in default " +
                                std::string(api::kDefaultApiUrl) + ")."},
           {"VORN_TOKEN", "The API token when --token is not given."},
           {"VORN_API_TOKEN", "The API token when neither --token nor VORN_TOKEN is given."},
           {"HTTPS_PROXY, HTTP_PROXY, NO_PROXY",
            "Proxies for the requests to the service; never used for localhost or a loopback "
            "address."},
       }},
      {"Exit Status",
       "",
       {
           {"0", "The command did its work; a job ended \"completed\" with exit code 0."},
           {"the job's exit code",
            "run, exec and ssh with a command: the job ended with a non-zero code (1 to 255; any "
            "other value gives 1), whether \"completed\" or \"error\"; a command run over SSH on a "
            "running VM: its own status (255 when ssh fails)."},
           {"1",
            "vorn's own failure: a bad command line, no token, an error answer from the service, "
            "no answer, output that could not be written, a job ended \"error\" with code 0."},
       }},
  };
  // Each example list is keyed by a command's full name, "vorn logs" rather than "logs".
  settings.examples = {
      {"vorn logs", {"vorn logs abc123-job-id"}},
      {"vorn status", {"vorn status abc123-job-id"}},
  };
  settings.seeAlso = {"vorn-local(1)", "ssh(1)"};
  return settings;
}

// Same shape for vorn-local; its XDG_DATA_HOME entry explains the literal
// "$XDG_DATA_HOME/vorn-local" that main passes as the state default.
cli::ManualSettings localSettings(const std::string& version, const std::string& date) {
  cli::ManualSettings settings;
  settings.source = "vorn " + version;
  settings.date = date;
  // The exit codes listed here repeat those in the stop and status help texts of vorn-local's
  // tree.
  settings.sections = {
      {"Environment",
       "",
       {
           {"VORN_LOCAL_TOKEN",
            "The bearer token clients must send, when --token-file is not given. Jobs see "
            "neither it nor VORN_TOKEN and VORN_API_TOKEN; the rest of the service's environment "
            "they inherit."},
           {"XDG_DATA_HOME",
            "The default state folder is $XDG_DATA_HOME/vorn-local when this is an absolute "
            "path, else $HOME/.local/share/vorn-local."},
       }},
      {"Files",
       "STATE is the state folder (--state), which must be open to its owner only (mode 0700).",
       {
           {"STATE/token", "The bearer token made at the first start, when no other is given."},
           {"STATE/vorn-local.db", "The jobs, their logs, uploaded files' records and cron jobs."},
           {"STATE/service.lock", "Held by the running service for its whole life."},
           {"STATE/service.info", "The running service's pid and URL."},
           {"vorn-local.service",
            "The systemd unit of the packaged service: vorn-local serve as root with its state "
            "in /var/lib/vorn-local. Enable it with: systemctl enable --now vorn-local"},
       }},
      {"Exit Status",
       "",
       {
           {"0", "serve: stopped by SIGINT or SIGTERM; stop: the service stopped; status: a "
                 "service runs."},
           {"1",
            "A failure: a bad command line, a state folder in use by another service or open to "
            "other users, a service that did not end in time."},
           {"3", "stop and status: no service runs on the state folder."},
       }},
  };
  settings.examples = {
      {"vorn-local stop", {"vorn-local stop", "vorn-local stop --state /var/lib/vorn-local"}},
      {"vorn-local status", {"vorn-local status", "vorn-local status --state /var/lib/vorn-local"}},
  };
  settings.seeAlso = {"vorn(1)", "sshd(8)", "systemctl(1)"};
  return settings;
}

// Writes one file per page into `folder` and returns false at the first page it cannot write;
// pages already written stay on disk.
bool writePages(cli::Command& root, const cli::ManualSettings& settings, const fs::path& folder) {
  std::error_code error;
  // The error_code overload keeps a folder that cannot be made from throwing; that case then shows
  // as the first file that fails to write, and an existing folder is no error at all.
  fs::create_directories(folder, error);
  for (const cli::ManualPage& page : cli::manualPages(root, settings)) {
    // Each page becomes "<name>.1", a section 1 manual page.
    const fs::path path = folder / (page.name + ".1");
    // trunc replaces a page left by an earlier run; binary keeps the text's bytes as they are.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << page.text;
    // A stream that failed to open is already in a failed state, so this one check reports an
    // unopenable file as well as a failed write.
    if (!out.flush()) {
      std::fprintf(stderr, "vorn-manpages: cannot write %s\n", path.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

// Exits with 2 for a wrong argument count, 1 when a page could not be written, and 0 when both
// sets are complete.
int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: vorn-manpages <vorn folder> <vorn-local folder> <version> <date>\n");
    return 2;
  }
  const fs::path clientFolder = argv[1];
  const fs::path serviceFolder = argv[2];
  const std::string version = argv[3];
  const std::string date = argv[4];

  // Defaults as a fresh environment gives them: pages must not depend on
  // whoever builds them.
  const auto client = vorn::buildRootCmd({std::string(api::kDefaultApiUrl), ""});
  // The pages need runnable commands, not what they run.
  const auto notHere = [](const cli::Invocation&) -> base::Result<int> {
    return base::fail("not runnable in vorn-manpages");
  };
  // The state default is passed as the literal "$XDG_DATA_HOME/vorn-local" so the page shows the
  // rule, not the folder of whoever builds it.
  const auto service = vornlocal::buildRootCmd(
      "$XDG_DATA_HOME/vorn-local",
      {[](const cli::Invocation&) -> base::Result<void> {
         // Serve needs its own lambda: its handler type returns base::Result<void>, so notHere,
         // which returns an int result, does not fit it.
         return base::fail("not runnable in vorn-manpages");
       },
       notHere, notHere, notHere});
  // && stops at the first failure, so vorn-local's pages are not written when vorn's could not be.
  return writePages(*client, vornSettings(version, date), clientFolder) &&
                 writePages(*service, localSettings(version, date), serviceFolder)
             ? 0
             : 1;
}
