#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "local/model/records.hpp"
#include "local/store/state_folder.hpp"

namespace local {

// Moves the calling process into a mount namespace of its own, in which
// mounts from the rest of the machine still appear but none of its own
// leave: the overlays of jobs are seen by nobody else and vanish with the
// service however it ends. Call before the process has a second thread.
base::Result<void> enterPrivateMountNamespace();

// What jobs see and how they are started, for the sandbox of a service.
struct SandboxOptions {
  // The read-only root image under every job's own layer.
  std::filesystem::path rootImage = "/";
  std::filesystem::path bwrap = "/usr/bin/bwrap";
  // How long a workspace's root stays mounted after its last job ended.
  std::chrono::seconds keepMounted{60};
  // Scratch roots over the image kept mounted ahead, so that a job without
  // a workspace does not wait for its mount.
  std::size_t spareRoots = 2;
};

// A capability by its name as bwrap takes it and its number.
struct Capability {
  const char* name;
  int number;
};

// The capabilities root keeps inside a sandbox (all others are dropped):
// enough to install packages and own files, never to mount, load modules,
// make device nodes or reach beyond the sandbox's processes.
const std::vector<Capability>& sandboxCapabilities();

// A sandboxed job's whole environment: PATH, HOME=/root, LANG, and the
// job's own VORN_JOB_ID and VORN_WORKSPACE_ID (when it has a workspace).
std::vector<std::string> sandboxEnvironment(std::string_view jobId, std::string_view workspaceId);

// The text of an /etc/shadow with every password made unusable ("*"), the
// rest of each line kept: jobs see the users, never the hashes.
std::string lockedShadow(std::string_view shadow);

// The mount options of an overlay; the layers' paths must fit
// (fitsOverlayOption).
std::string overlayOptions(const std::vector<std::filesystem::path>& lowers,
                           const std::filesystem::path& upper, const std::filesystem::path& work);

// Whether a path can stand in overlay mount options, which take ',' and
// ':' as separators (and '\\' as escape).
bool fitsOverlayOption(const std::filesystem::path& path);

// The sandbox's host name for a job of `workspaceId` (empty: none): the
// workspace's name when it is a valid host name, else "vorn".
std::string sandboxHostname(std::string_view workspaceId);

// An uploaded file for a job's home: its contents and its name there.
struct HomeFile {
  std::filesystem::path source;
  std::string name;
};

// Makes /root in the job's root mounted at `merged` when the job removed
// it, and writes the files there, resolving every link inside that root:
// whatever a job made of its /root, nothing outside the root is written.
base::Result<void> prepareHome(const std::filesystem::path& merged,
                               const std::vector<HomeFile>& files);

// One job's root: an overlay mounted at `merged`, kept while jobs use it.
struct JobRoot {
  enum class Kind {
    Workspace,    // the workspace's own layer, kept mounted between its jobs
    ForkToSave,   // a copy of the base's layer; becomes the workspace's at the end
    Scratch,      // a fresh layer over the base (or the image), discarded at the end
  };
  Kind kind = Kind::Scratch;
  std::string name;                // the workspace (Workspace, ForkToSave) or the job's id
  std::filesystem::path merged;    // where the root is mounted
  std::filesystem::path layer;     // the folder of its upper and work folders
  std::string readsWorkspace;      // the base whose root is a lower layer (Scratch), if any
};

// The overlays that jobs run in, and the bwrap command that puts a job in
// one. A job's `/` is an overlay: lower the root image under a mask that
// hides the host's homes, /tmp, password hashes, SSH host keys and the state
// folder; upper the workspace's layer in the state folder. A workspace's
// root stays mounted between its jobs; Admission keeps a workspace that a
// job changes from being read or changed by another at once, so one layer
// is never the upper of two mounts.
class Sandbox {
 public:
  // Checks that this machine can sandbox (root, overlayfs, bwrap, the image
  // holds /bin/sh), prepares <state>/sandbox (the mask on a tmpfs of its
  // own, folders for mounts and scratch layers, left scratch layers removed)
  // and starts a trial job in a trial root. Fails saying why the machine
  // cannot; call after enterPrivateMountNamespace.
  static base::Result<std::unique_ptr<Sandbox>> open(const StateFolder& folder,
                                                     SandboxOptions options);
  // Unmounts every root and the mask.
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Mounts (or takes the mounted) root for a job: the workspace's layer;
  // with a base, a copy of the base's layer that becomes the workspace's
  // at the end, or without a workspace a scratch layer over the base's
  // root; with neither, a scratch layer over the image.
  base::Result<std::shared_ptr<JobRoot>> acquire(const JobRecord& job);
  // The job has ended: a workspace root stays mounted for a while, a
  // forked one becomes the workspace's layer, a scratch one is removed.
  // Fails when a forked layer cannot be saved (it is removed then).
  base::Result<void> release(const std::shared_ptr<JobRoot>& root);

  // The bwrap program and arguments that run a command as root of the
  // sandbox in `root`, in /root, with fresh PID, IPC and UTS namespaces;
  // bwrap writes its child's pid to `infoFd` and waits for a byte on
  // `blockFd` before the command starts. The command follows.
  std::vector<std::string> command(const JobRoot& root, const std::string& hostname, int infoFd,
                                   int blockFd) const;

  // For the start report: "bubblewrap in overlays over /".
  std::string describe() const;

 private:
  struct Mounted {
    std::filesystem::path merged;
    std::size_t users = 0;
    std::chrono::steady_clock::time_point idleSince;
  };

  Sandbox(const StateFolder& folder, SandboxOptions options);
  base::Result<void> prepareMask();
  std::filesystem::path layerOf(std::string_view workspace) const;
  // The workspace's root mounted (callers hold mutex_).
  base::Result<std::filesystem::path> mountWorkspace(const std::string& workspace);
  void unmountWorkspace(const std::string& workspace);
  // Unmounts workspace roots idle longer than keepMounted.
  void unmountIdle();
  base::Result<void> mountOverlay(const std::vector<std::filesystem::path>& lowers,
                                  const std::filesystem::path& layer,
                                  const std::filesystem::path& merged) const;

  const StateFolder& folder_;
  SandboxOptions options_;
  std::filesystem::path top_;   // <state>/sandbox
  std::filesystem::path mask_;  // <state>/sandbox/mask (a tmpfs)
  // Keeps spareRoots scratch roots mounted and removes released scratch
  // roots, off the jobs' way; runs until the destructor.
  void tidy();
  // Mounts one spare scratch root; false when that fails.
  bool mountSpare();

  std::mutex mutex_;
  std::map<std::string, Mounted> workspaces_;

  // Guarded by tidyMutex_: spare roots (merged folder, layer), released
  // scratch roots to remove, and the tidying thread's stop.
  struct Scratch {
    std::filesystem::path merged;
    std::filesystem::path layer;
  };
  std::mutex tidyMutex_;
  std::condition_variable tidyWork_;
  std::vector<Scratch> spares_;
  std::vector<Scratch> released_;
  std::size_t sparesMade_ = 0;
  bool spareFailed_ = false;
  bool stopping_ = false;
  std::thread tidier_;
};

}  // namespace local
