/*
 * Builds each job's root filesystem as an overlay mount and the bubblewrap command line that runs
 * a job inside it. Sandbox::open checks the host, mounts a tmpfs mask that hides the image's
 * homes, /tmp, password hashes and SSH host keys, and proves the setup with a trial job. After
 * that, acquire hands out one root per job and release gives it back. Workspace mounts are counted
 * by users under mutex_ and unmounted after keepMounted of idleness. A tidying thread, under
 * tidyMutex_, keeps spare scratch roots ready and unmounts released ones; where both locks are
 * held, mutex_ is taken before tidyMutex_.
 */
#include "local/sandbox/sandbox.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/file_descriptor.hpp"
#include "base/os_error.hpp"
#include "base/run_program.hpp"

namespace fs = std::filesystem;

namespace local {
namespace {

// The overlayfs extended attribute that makes a folder in a layer hide everything of that name in
// the layers beneath it; it is set to "y".
constexpr char kOpaque[] = "trusted.overlay.opaque";
// The mask's own tmpfs: a few folders and two small files.
constexpr char kMaskOptions[] = "mode=0755,size=4m,nr_inodes=4096";

base::Error osError(std::string_view what, const fs::path& path, int error) {
  return base::pathError(what, path.string(), error);
}

// An existing path counts as made and keeps whatever mode it has; only a new folder gets `mode`,
// less the umask.
base::Result<void> makeFolder(const fs::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return base::fail(osError("mkdir", path, errno));
  }
  return {};
}

// Makes `path` in the mask with the mode and owner of the image's folder of
// the same name (the topmost layer's folder is what jobs see), or root's
// 0755 when the image has none.
base::Result<void> mirrorFolder(const fs::path& path, const fs::path& inImage) {
  struct stat info {};
  // When the image lacks the folder, or holds a non-folder there, the mask folder keeps the
  // service's owner and the mode makeFolder gave it.
  const bool known = ::stat(inImage.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  if (auto made = makeFolder(path, 0755); !made) return made;
  if (known) {
    if (::chown(path.c_str(), info.st_uid, info.st_gid) != 0 ||
        ::chmod(path.c_str(), info.st_mode & 07777) != 0) {
      return base::fail(osError("set the owner of", path, errno));
    }
  }
  return {};
}

base::Result<void> makeOpaque(const fs::path& path) {
  // The one-byte value is written without a terminator; a trusted.* name needs CAP_SYS_ADMIN,
  // which open requires by insisting on root.
  if (::setxattr(path.c_str(), kOpaque, "y", 1, 0) != 0) {
    return base::fail(osError("mark opaque", path, errno));
  }
  return {};
}

// A whiteout: the overlay shows nothing at this name.
base::Result<void> makeWhiteout(const fs::path& path) {
  // A character device numbered 0/0 is how overlayfs marks a whiteout in a layer; an entry already
  // at that name is accepted as it is.
  if (::mknod(path.c_str(), S_IFCHR | 0000, ::makedev(0, 0)) != 0 && errno != EEXIST) {
    return base::fail(osError("mknod", path, errno));
  }
  return {};
}

// Writes the image's file `inImage` into the mask as `text`, with its mode
// and owner.
base::Result<void> writeLike(const fs::path& path, const fs::path& inImage,
                             std::string_view text) {
  struct stat info {};
  // The original is stat'ed first, so a missing one fails before anything is created in the mask.
  if (::stat(inImage.c_str(), &info) != 0) return base::fail(osError("stat", inImage, errno));
  base::FileDescriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return base::fail(osError("create", path, errno));
  if (const int error = base::writeAll(file.get(), text); error != 0) {
    return base::fail(osError("write", path, error));
  }
  if (::fchown(file.get(), info.st_uid, info.st_gid) != 0 ||
      ::fchmod(file.get(), info.st_mode & 07777) != 0) {
    return base::fail(osError("set the owner of", path, errno));
  }
  return {};
}

bool isHostnameLabel(std::string_view name) {
  // One DNS label: 1 to 63 ASCII letters, digits and hyphens, with no hyphen at either end. For
  // example "ws-1" passes, while "-ws" and "my.ws" do not.
  if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The lazy unmount cuts the root from the tree at once even while processes still use it. The
// rmdir then removes the mount point, and its failure is ignored.
void detach(const fs::path& merged) {
  ::umount2(merged.c_str(), MNT_DETACH);
  ::rmdir(merged.c_str());
}

}  // namespace

base::Result<void> enterPrivateMountNamespace() {
  // A mount namespace of its own, so the mask and the overlays mounted afterwards are not added to
  // the host's namespace.
  if (::unshare(CLONE_NEWNS) != 0) {
    return base::fail("cannot make a mount namespace: " + base::errnoText(errno));
  }
  // Mounts of the machine still reach us; ours reach nobody.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    return base::fail("cannot make the service's mounts private: " + base::errnoText(errno));
  }
  return {};
}

// The capabilities a job keeps. command turns them into bwrap's --cap-add list, and
// keepJobCapabilities trims the bounding set to them. The list is built once, on first use.
const std::vector<Capability>& sandboxCapabilities() {
  static const std::vector<Capability> capabilities = {
      {"CAP_CHOWN", CAP_CHOWN},
      {"CAP_DAC_OVERRIDE", CAP_DAC_OVERRIDE},
      {"CAP_FOWNER", CAP_FOWNER},
      {"CAP_FSETID", CAP_FSETID},
      {"CAP_KILL", CAP_KILL},
      {"CAP_SETGID", CAP_SETGID},
      {"CAP_SETUID", CAP_SETUID},
      {"CAP_SETFCAP", CAP_SETFCAP},
      {"CAP_SYS_CHROOT", CAP_SYS_CHROOT},
      {"CAP_NET_BIND_SERVICE", CAP_NET_BIND_SERVICE},
      {"CAP_AUDIT_WRITE", CAP_AUDIT_WRITE}};
  return capabilities;
}

// The whole environment a sandboxed job starts with: a fixed PATH, HOME=/root to match bwrap's
// --chdir, a UTF-8 C locale and the job id; the workspace variable is added only for a non-empty
// id.
std::vector<std::string> sandboxEnvironment(std::string_view jobId, std::string_view workspaceId) {
  std::vector<std::string> environment = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root",
      "LANG=C.UTF-8", "VORN_JOB_ID=" + std::string(jobId)};
  if (!workspaceId.empty()) environment.push_back("VORN_WORKSPACE_ID=" + std::string(workspaceId));
  return environment;
}

// Replaces the second field of each line with "*" and keeps the rest. "root:abc:1:0:::" becomes
// "root:*:1:0:::", "bob:h" becomes "bob:*", and a line without ':' is copied unchanged.
std::string lockedShadow(std::string_view shadow) {
  std::string locked;
  while (!shadow.empty()) {
    const std::size_t end = std::min(shadow.find('\n'), shadow.size());
    const std::string_view line = shadow.substr(0, end);
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) {
      locked += line;
    } else {
      const std::size_t second = line.find(':', first + 1);
      locked += line.substr(0, first + 1);
      locked += '*';
      if (second != std::string_view::npos) locked += line.substr(second);
    }
    // A newline is written only where the input had one, so a text without a trailing newline
    // stays that way and empty lines stay empty.
    if (end < shadow.size()) locked += '\n';
    shadow.remove_prefix(std::min(end + 1, shadow.size()));
  }
  return locked;
}

// The first lower is the topmost, so with {mask, image} the mask's entries hide the image's, e.g.
// "lowerdir=/s/mask:/img,upperdir=/l/upper,workdir=/l/work".
std::string overlayOptions(const std::vector<fs::path>& lowers, const fs::path& upper,
                           const fs::path& work) {
  std::string options = "lowerdir=";
  for (std::size_t i = 0; i < lowers.size(); ++i) {
    if (i > 0) options += ':';
    options += lowers[i].string();
  }
  return options + ",upperdir=" + upper.string() + ",workdir=" + work.string();
}

// Overlay mount data separates options with ',' and lower layers with ':', and uses '\\' as an
// escape, so a path holding any of them would be read wrongly.
bool fitsOverlayOption(const fs::path& path) {
  return path.string().find_first_of(",:\\") == std::string::npos;
}

std::string sandboxHostname(std::string_view workspaceId) {
  // The fixed name is used whenever the id is not one valid label, including for jobs without a
  // workspace (empty id).
  return isHostnameLabel(workspaceId) ? std::string(workspaceId) : "vorn";
}

Sandbox::Sandbox(const StateFolder& folder, SandboxOptions options)
    : folder_(folder),
      options_(std::move(options)),
      top_(folder.root() / "sandbox"),
      mask_(top_ / "mask") {}

base::Result<std::unique_ptr<Sandbox>> Sandbox::open(const StateFolder& folder,
                                                     SandboxOptions options) {
  // Root is needed for the mounts, the trusted.* attributes and the chown calls below.
  if (::geteuid() != 0) return base::fail("vorn-local does not run as root");
  // /proc/filesystems lists the type as "nodev\toverlay", hence the tab and newline around the
  // name.
  if (base::readSmallFile("/proc/filesystems").find("\toverlay\n") == std::string::npos) {
    return base::fail("the kernel has no overlayfs");
  }
  if (::access(options.bwrap.c_str(), X_OK) != 0) {
    return base::fail("bubblewrap is not installed (" + options.bwrap.string() + ")");
  }
  const fs::path image = options.rootImage;
  if (::access((image / "bin/sh").c_str(), X_OK) != 0) {
    return base::fail("the root image " + image.string() + " has no /bin/sh");
  }
  // Both paths end up in overlay option strings: the state folder holds the mask and the layers,
  // and the image is a lower layer.
  for (const fs::path& path : {folder.root(), image}) {
    if (!fitsOverlayOption(path)) {
      return base::fail("the path " + path.string() + " holds ',', ':' or '\\', which overlay "
                        "mounts cannot take");
    }
  }
  std::unique_ptr<Sandbox> sandbox(new Sandbox(folder, std::move(options)));
  // These folders are made 0700; ones that already exist keep their mode. The mask folder is then
  // covered by the tmpfs mounted below.
  for (const fs::path& path : {sandbox->top_, sandbox->top_ / "roots", sandbox->top_ / "scratch",
                               folder.root() / "layers", sandbox->mask_}) {
    if (auto made = makeFolder(path, 0700); !made) return base::fail(made.error());
  }
  // Scratch layers a killed service left behind; its mounts went with it.
  std::error_code ignored;
  // Errors listing these folders are ignored and just leave nothing to do. Scratch layers hold
  // files and need removeTree; roots holds only mount points, and rmdir leaves any of them that is
  // not empty.
  for (const auto& entry : fs::directory_iterator(sandbox->top_ / "scratch", ignored)) {
    removeTree(entry.path());
  }
  for (const auto& entry : fs::directory_iterator(sandbox->top_ / "roots", ignored)) {
    ::rmdir(entry.path().c_str());
  }
  // The tmpfs covers whatever the mask folder held before, and kMaskOptions caps it at 4 MiB and
  // 4096 inodes.
  if (::mount("vorn-mask", sandbox->mask_.c_str(), "tmpfs", MS_NODEV | MS_NOSUID | MS_NOEXEC,
              kMaskOptions) != 0) {
    return base::fail(osError("mount a tmpfs on", sandbox->mask_, errno));
  }
  // prepareMask fills the tmpfs just mounted, so it must come after the mount.
  if (auto masked = sandbox->prepareMask(); !masked) return base::fail(masked.error());

  // A trial job in a trial root: what fails here would fail every job.
  const fs::path trialLayer = sandbox->top_ / "scratch" / "trial";
  const fs::path trialRoot = sandbox->top_ / "roots" / "trial";
  // The same lower layers as every plain scratch root: the mask above the image.
  if (auto mounted = sandbox->mountOverlay({sandbox->mask_, image}, trialLayer, trialRoot);
      !mounted) {
    removeTree(trialLayer);
    return base::fail(mounted.error());
  }
  JobRoot trial;
  trial.merged = trialRoot;
  // command puts the bwrap path first, and runProgram takes that path apart, so it is erased.
  // Passing -1 for both descriptors leaves out --info-fd and --block-fd.
  std::vector<std::string> args = sandbox->command(trial, "vorn", -1, -1);
  args.erase(args.begin());
  args.insert(args.end(), {"/bin/sh", "-c", "exit 0"});
  auto ran = base::runProgram(sandbox->options_.bwrap, args);
  // The trial root is unmounted and its layer removed whether or not the trial ran, before its
  // result is looked at.
  detach(trialRoot);
  removeTree(trialLayer);
  if (!ran) return base::fail("a trial job failed: " + ran.error().message());
  // A raw pointer is captured: the destructor joins the thread before the Sandbox is freed.
  Sandbox* self = sandbox.get();
  try {
    // When the thread cannot be made, tidier_ stays unjoinable. release then unmounts scratch
    // roots itself, and acquire never finds a spare.
    sandbox->tidier_ = std::thread([self] { self->tidy(); });
  } catch (const std::system_error&) {
    // Without the thread, jobs mount their roots and remove them themselves.
  }
  return sandbox;
}

// stopping_ is set under tidyMutex_ so the tidier's wait predicate sees it. Joining first leaves
// spares_ and released_ to this thread alone. Workspace roots are detached but their layers kept,
// and the mask goes last, after every overlay that used it.
Sandbox::~Sandbox() {
  {
    std::lock_guard lock(tidyMutex_);
    stopping_ = true;
  }
  tidyWork_.notify_all();
  if (tidier_.joinable()) tidier_.join();
  for (const Scratch& scratch : spares_) {
    detach(scratch.merged);
    removeTree(scratch.layer);
  }
  for (const Scratch& scratch : released_) {
    detach(scratch.merged);
    removeTree(scratch.layer);
  }
  for (const auto& [name, mounted] : workspaces_) detach(mounted.merged);
  ::umount2(mask_.c_str(), MNT_DETACH);
}

// Everything made here sits in the topmost lower layer of every root, so an opaque folder or
// whiteout made here wins over what the image holds at that name.
base::Result<void> Sandbox::prepareMask() {
  const fs::path& image = options_.rootImage;
  // Jobs keep their own homes and /tmp in their layer; the image's stay
  // hidden.
  for (const char* name : {"root", "home", "tmp"}) {
    if (auto made = mirrorFolder(mask_ / name, image / name); !made) return made;
    if (auto opaque = makeOpaque(mask_ / name); !opaque) return opaque;
  }
  // The state folder, where the image holds it: an empty folder.
  const fs::path state = folder_.root().lexically_relative(image);
  if (!state.empty() && *state.begin() != ".." && *state.begin() != "root" &&
      *state.begin() != "home" && *state.begin() != "tmp") {
    fs::path inMask = mask_;
    fs::path inImage = image;
    // Each ancestor is mirrored with the image's owner and mode, so the path looks unchanged to
    // jobs. For example, state /img/var/lib/x under image /img mirrors var, var/lib and var/lib/x,
    // and only x is made opaque.
    for (const fs::path& part : state) {
      inMask /= part;
      inImage /= part;
      if (auto made = mirrorFolder(inMask, inImage); !made) return made;
    }
    if (auto opaque = makeOpaque(inMask); !opaque) return opaque;
  }
  // Password hashes and the SSH host keys of the image are not the jobs'.
  if (auto made = mirrorFolder(mask_ / "etc", image / "etc"); !made) return made;
  for (const char* name : {"shadow", "gshadow"}) {
    const fs::path original = image / "etc" / name;
    // A file absent from the image is skipped, so the mask adds none.
    if (::access(original.c_str(), F_OK) != 0) continue;
    if (auto written = writeLike(mask_ / "etc" / name, original,
                                 lockedShadow(base::readSmallFile(original)));
        !written) {
      return written;
    }
  }
  std::error_code ignored;
  bool sshFolder = false;
  // A missing etc/ssh yields no entries. The folder is mirrored only once a host key is found, and
  // only names like ssh_host_ed25519_key are whited out; the matching .pub files still show.
  for (const auto& entry : fs::directory_iterator(image / "etc/ssh", ignored)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("ssh_host_") || !name.ends_with("_key")) continue;
    if (!sshFolder) {
      if (auto made = mirrorFolder(mask_ / "etc/ssh", image / "etc/ssh"); !made) return made;
      sshFolder = true;
    }
    if (auto hidden = makeWhiteout(mask_ / "etc/ssh" / name); !hidden) return hidden;
  }
  return {};
}

fs::path Sandbox::layerOf(std::string_view workspace) const {
  return folder_.layer(workspace);
}

// The work folder must be on the same filesystem as upper, which keeping both inside `layer`
// gives. On a failed mount only the mount point is removed; the caller removes the layer.
base::Result<void> Sandbox::mountOverlay(const std::vector<fs::path>& lowers,
                                         const fs::path& layer, const fs::path& merged) const {
  for (const fs::path& path : {layer, layer / "upper", layer / "work"}) {
    if (auto made = makeFolder(path, path == layer ? 0700 : 0755); !made) return made;
  }
  if (auto made = makeFolder(merged, 0755); !made) return made;
  const std::string data = overlayOptions(lowers, layer / "upper", layer / "work");
  // Device files in a layer open nothing: a job cannot reach the host's
  // disks through a node it made.
  if (::mount("vorn-root", merged.c_str(), "overlay", MS_NODEV, data.c_str()) != 0) {
    const int error = errno;
    ::rmdir(merged.c_str());
    return base::fail(osError("mount an overlay on", merged, error));
  }
  return {};
}

// A workspace already in workspaces_ returns its existing mount point, so each is mounted once, at
// roots/w-<id>. The entry is added only after a successful mount, and callers hold mutex_ and
// count users themselves.
base::Result<fs::path> Sandbox::mountWorkspace(const std::string& workspace) {
  auto found = workspaces_.find(workspace);
  if (found != workspaces_.end()) return found->second.merged;
  const fs::path merged = top_ / "roots" / ("w-" + workspace);
  if (auto mounted = mountOverlay({mask_, options_.rootImage}, layerOf(workspace), merged);
      !mounted) {
    return base::fail(mounted.error());
  }
  workspaces_[workspace].merged = merged;
  return merged;
}

// Unmounts whether or not the workspace still has users.
void Sandbox::unmountWorkspace(const std::string& workspace) {
  const auto found = workspaces_.find(workspace);
  if (found == workspaces_.end()) return;
  detach(found->second.merged);
  workspaces_.erase(found);
}

// Caller holds mutex_. A workspace goes only with no users and after keepMounted of idleness. With
// keepMounted at 60 s, one released at t=0 is unmounted by the first acquire or release at or
// after t=60.
void Sandbox::unmountIdle() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = workspaces_.begin(); it != workspaces_.end();) {
    if (it->second.users == 0 && now - it->second.idleSince >= options_.keepMounted) {
      detach(it->second.merged);
      it = workspaces_.erase(it);
    } else {
      ++it;
    }
  }
}

// The number is taken under tidyMutex_, so no two spares share a name, even after a failure. The
// mount runs without the lock so acquire is not held up, and a failed one removes its layer and
// returns false.
bool Sandbox::mountSpare() {
  std::size_t number = 0;
  {
    std::lock_guard lock(tidyMutex_);
    number = sparesMade_++;
  }
  const std::string name = "spare-" + std::to_string(number);
  Scratch scratch{top_ / "roots" / name, top_ / "scratch" / name};
  if (!mountOverlay({mask_, options_.rootImage}, scratch.layer, scratch.merged)) {
    removeTree(scratch.layer);
    return false;
  }
  std::lock_guard lock(tidyMutex_);
  spares_.push_back(std::move(scratch));
  return true;
}

// Released roots are handled before new spares. Spares are made until spareRoots are ready or one
// mount fails, and the lock is dropped around each unmount and mount.
void Sandbox::tidy() {
  std::unique_lock lock(tidyMutex_);
  for (;;) {
    tidyWork_.wait(lock, [&] {
      return stopping_ || !released_.empty() ||
             (!spareFailed_ && spares_.size() < options_.spareRoots);
    });
    if (stopping_) return;
    if (!released_.empty()) {
      const Scratch scratch = std::move(released_.back());
      released_.pop_back();
      lock.unlock();
      detach(scratch.merged);
      removeTree(scratch.layer);
      lock.lock();
      continue;
    }
    lock.unlock();
    const bool made = mountSpare();
    lock.lock();
    // A mount that fails now is tried again with the next job.
    if (!made) spareFailed_ = true;
  }
}

// A workspace job without a base shares the workspace's mounted root. A plain scratch job takes a
// spare if one is ready. A scratch job whose base has a layer gets the base's mounted root as its
// only lower, and a fork-to-save job gets a copy of the base's upper. The copy and the mount run
// outside mutex_.
base::Result<std::shared_ptr<JobRoot>> Sandbox::acquire(const JobRecord& job) {
  auto root = std::make_shared<JobRoot>();
  std::vector<fs::path> lowers = {mask_, options_.rootImage};
  {
    std::lock_guard lock(mutex_);
    unmountIdle();
    if (!job.workspaceId.empty() && job.baseWorkspaceId.empty()) {
      auto merged = mountWorkspace(job.workspaceId);
      if (!merged) return base::fail(merged.error());
      ++workspaces_[job.workspaceId].users;
      root->kind = JobRoot::Kind::Workspace;
      root->name = job.workspaceId;
      root->merged = *merged;
      root->layer = layerOf(job.workspaceId);
      return root;
    }
    root->kind = job.workspaceId.empty() ? JobRoot::Kind::Scratch : JobRoot::Kind::ForkToSave;
    root->name = job.workspaceId.empty() ? job.id : job.workspaceId;
    // Clearing spareFailed_ and waking the tidier makes it replace the spare taken, or retry after
    // a failed mount.
    if (job.baseWorkspaceId.empty() && root->kind == JobRoot::Kind::Scratch) {
      std::lock_guard tidyLock(tidyMutex_);
      spareFailed_ = false;
      if (!spares_.empty()) {
        root->merged = std::move(spares_.back().merged);
        root->layer = std::move(spares_.back().layer);
        spares_.pop_back();
        tidyWork_.notify_one();
        return root;
      }
      tidyWork_.notify_one();
    }
    // Fresh per-job names, used when no spare was ready or the job has a base.
    root->merged = top_ / "roots" / ("j-" + job.id);
    root->layer = top_ / "scratch" / job.id;
    const bool baseHasLayer =
        !job.baseWorkspaceId.empty() && fs::is_directory(layerOf(job.baseWorkspaceId) / "upper");
    if (root->kind == JobRoot::Kind::Scratch && baseHasLayer) {
      // The base's root, mounted as it is, is the one lower layer: jobs
      // reading it never change it (they write to their own layer) and no
      // job changes it meanwhile.
      auto merged = mountWorkspace(job.baseWorkspaceId);
      if (!merged) return base::fail(merged.error());
      ++workspaces_[job.baseWorkspaceId].users;
      root->readsWorkspace = job.baseWorkspaceId;
      lowers = {*merged};
    }
  }
  // made starts as success, so a fork whose base has no layer just mounts an empty layer over mask
  // and image.
  base::Result<void> made;
  if (root->kind == JobRoot::Kind::ForkToSave &&
      fs::is_directory(layerOf(job.baseWorkspaceId) / "upper")) {
    // A copy of the base's layer with its whiteouts and attributes, so
    // that the result stands alone whatever the base becomes.
    made = makeFolder(root->layer, 0700);
    if (made) {
      // cp -a copies the base's upper to layer/upper, which does not exist yet. It keeps the
      // whiteout nodes, owners, modes and extended attributes such as the opaque mark.
      auto copied = base::runProgram(
          "/bin/cp", {"-a", "--", (layerOf(job.baseWorkspaceId) / "upper").string(),
                      (root->layer / "upper").string()});
      if (!copied) made = base::fail("copy workspace " + job.baseWorkspaceId + ": " +
                                     copied.error().message());
    }
  }
  if (made) made = mountOverlay(lowers, root->layer, root->merged);
  // The layer is removed and the base's user count given back; mountOverlay has already removed
  // any mount point it made.
  if (!made) {
    removeTree(root->layer);
    std::lock_guard lock(mutex_);
    if (!root->readsWorkspace.empty()) --workspaces_[root->readsWorkspace].users;
    return base::fail(made.error());
  }
  return root;
}

// mutex_ is held for the whole call, so user counts and unmounts stay consistent with acquire.
base::Result<void> Sandbox::release(const std::shared_ptr<JobRoot>& root) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  const auto doneWith = [&](const std::string& workspace) {
    const auto found = workspaces_.find(workspace);
    if (found == workspaces_.end()) return;
    // users never drops below zero, and idleSince restarts the keepMounted clock.
    if (found->second.users > 0) --found->second.users;
    found->second.idleSince = now;
  };
  base::Result<void> result;
  switch (root->kind) {
    case JobRoot::Kind::Workspace:
      doneWith(root->name);
      break;
    case JobRoot::Kind::Scratch: {
      // Unmounting and removing a layer take a while: the tidying thread
      // does it, when there is one. A base read through this root is free
      // once it is unmounted.
      std::lock_guard tidyLock(tidyMutex_);
      // A root that reads a base is detached here rather than by the tidier, which holds no
      // mutex_, so doneWith can run right after the unmount.
      if (tidier_.joinable() && root->readsWorkspace.empty()) {
        released_.push_back(Scratch{root->merged, root->layer});
        tidyWork_.notify_one();
      } else {
        detach(root->merged);
        removeTree(root->layer);
        if (!root->readsWorkspace.empty()) doneWith(root->readsWorkspace);
      }
      break;
    }
    // The job's layer replaces the workspace's saved one. If replaceTree fails, the job's changes
    // are discarded and the error returned.
    case JobRoot::Kind::ForkToSave:
      detach(root->merged);
      // The workspace's old root may still be mounted, idle.
      unmountWorkspace(root->name);
      if (auto saved = replaceTree(root->layer, layerOf(root->name)); !saved) {
        removeTree(root->layer);
        result = base::fail(saved.error());
      }
      break;
  }
  // With keepMounted at zero, a workspace whose last user just left is unmounted here at once.
  unmountIdle();
  return result;
}

// The merged root becomes /, with a fresh /proc, /dev and /run, the host's /sys read-only, and new
// PID, IPC, UTS and, where supported, cgroup namespaces. The network is not unshared. The closing
// "--" leaves the program to run for the caller to append.
std::vector<std::string> Sandbox::command(const JobRoot& root, const std::string& hostname,
                                          int infoFd, int blockFd) const {
  std::vector<std::string> args = {
      options_.bwrap.string(),
      "--bind", root.merged.string(), "/",
      "--proc", "/proc",
      "--dev", "/dev",
      "--ro-bind", "/sys", "/sys",
      "--tmpfs", "/run",
      "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-cgroup-try",
      "--hostname", hostname,
      "--chdir", "/root"};
  // bwrap run by root keeps every capability unless told otherwise; it
  // sets no_new_privs, so no exec gains one back.
  args.insert(args.end(), {"--cap-drop", "ALL"});
  for (const Capability& capability : sandboxCapabilities()) {
    args.insert(args.end(), {"--cap-add", capability.name});
  }
  if (infoFd >= 0) args.insert(args.end(), {"--info-fd", std::to_string(infoFd)});
  if (blockFd >= 0) args.insert(args.end(), {"--block-fd", std::to_string(blockFd)});
  args.emplace_back("--");
  return args;
}

base::Result<void> prepareHome(const fs::path& merged, const std::vector<HomeFile>& files) {
  // The O_PATH handle on the merged root is the anchor for resolving the job's /root inside it.
  base::FileDescriptor root(::open(merged.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return base::fail(osError("open", merged, errno));
  // /root is the job's to change: it may be gone, or a link anywhere in
  // the job's root, never beyond it.
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  // RESOLVE_IN_ROOT resolves a symlink at /root as if merged were /, and RESOLVE_NO_MAGICLINKS
  // refuses /proc-style magic links.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  const auto openHome = [&] {
    return static_cast<int>(::syscall(SYS_openat2, root.get(), "root", &how, sizeof how));
  };
  base::FileDescriptor home(openHome());
  // A missing /root is made 0700 and opened again. A dangling link also gives ENOENT; mkdirat then
  // fails with EEXIST, which is let through, so the second open fails and is reported.
  if (home.get() < 0 && errno == ENOENT) {
    if (::mkdirat(root.get(), "root", 0700) != 0 && errno != EEXIST) {
      return base::fail(osError("mkdir", merged / "root", errno));
    }
    home = base::FileDescriptor(openHome());
  }
  if (home.get() < 0) return base::fail(osError("open", merged / "root", errno));
  for (const HomeFile& file : files) {
    // The first file that cannot be placed stops the loop; files placed before it stay.
    if (auto placed = placeFileAt(file.source, home.get(), file.name, "/root"); !placed) {
      return base::fail(base::wrapError("cannot place uploaded file " + file.name,
                                        placed.error()));
    }
  }
  return {};
}

std::string Sandbox::describe() const {
  return "bubblewrap; each job's / is an overlay over " + options_.rootImage.string() +
         " with a layer per workspace";
}

}  // namespace local
