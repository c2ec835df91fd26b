#include "local/store/state_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/file_descriptor.hpp"
#include "base/os_error.hpp"
#include "base/random.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;

namespace local {
namespace {

// Group and others may do nothing with the state folder or the token file.
constexpr mode_t kOthersAccess = S_IRWXG | S_IRWXO;
// A token file larger than this is not a token file.
constexpr std::size_t kLargestTokenFile = 4096;
// Bytes of randomness in a token the service makes.
constexpr std::size_t kTokenBytes = 24;

// Makes the folder owner-only when missing; returns its mode.
base::Result<mode_t> makeOwnerOnlyFolder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::fail(base::pathError("mkdir", path.string(), errno));
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return base::fail(base::pathError("stat", path.string(), errno));
  if (!S_ISDIR(info.st_mode)) return base::fail(path.string() + " is not a folder");
  return info.st_mode;
}

// `path` as a shell word: as it is when nothing in it is special to the
// shell, else single-quoted.
std::string shellWord(const fs::path& path) {
  const std::string text = path.string();
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+@:,=%").find(c) != std::string_view::npos;
  });
  return plain ? text : base::shellescape(text);
}

// "state folder /x is open to other users (mode 0755): run chmod 700 /x".
base::Error openToOthers(std::string_view what, const fs::path& path, mode_t mode,
                         std::string_view ownerOnly) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  return base::Error(std::string(what) + " " + path.string() + " is open to other users (mode " +
                     octal + "): run chmod " + std::string(ownerOnly) + " " + shellWord(path));
}

// The text of the token file open as `fd`, without its trailing line break;
// empty for an empty file. Refuses anything but a regular file that only its
// owner may use and that holds at most one line. An empty file is not
// refused for its mode, since it holds no secret.
base::Result<std::string> readToken(int fd, const fs::path& file) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return base::fail(base::pathError("stat", file.string(), errno));
  if (!S_ISREG(info.st_mode)) return base::fail("token file " + file.string() + " is not a file");
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::fail(base::pathError("read", file.string(), errno));
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > kLargestTokenFile) {
      return base::fail("token file " + file.string() + " is too large to hold a token (over " +
                        std::to_string(kLargestTokenFile) + " bytes)");
    }
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return text;
  if ((info.st_mode & kOthersAccess) != 0) {
    return base::fail(openToOthers("token file", file, info.st_mode, "600"));
  }
  if (text.find_first_of("\r\n") != std::string::npos) {
    return base::fail("token file " + file.string() + " holds more than one line");
  }
  return text;
}

// A new random token.
base::Result<std::string> newToken() { return base::randomHex(kTokenBytes); }

// Writes all of `data` to `fd`, the file at `path`.
base::Result<void> writeTo(int fd, std::string_view data, const fs::path& path) {
  if (const int error = base::writeAll(fd, data); error != 0) {
    return base::fail(base::pathError("write", path.string(), error));
  }
  return {};
}

constexpr char kLockName[] = "service.lock";
constexpr char kRecordName[] = "service.info";

// The pid of the process holding an flock on the file `device`/`inode`, as
// /proc/locks lists it ("1: FLOCK  ADVISORY  WRITE 1234 fe:00:10953829 0
// EOF", the device in hex); 0 when none does.
base::Result<pid_t> flockHolder(dev_t device, ino_t inode) {
  std::ifstream locks("/proc/locks");
  if (!locks) return base::fail(base::pathError("open", "/proc/locks", errno));
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", ::major(device), ::minor(device),
                static_cast<unsigned long long>(inode));
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, type, advisory, access, pid, file;
    fields >> number >> type;
    // "->" marks a process waiting for the lock, not holding it.
    if (type != "FLOCK") continue;
    fields >> advisory >> access >> pid >> file;
    if (file == wanted) return static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10));
  }
  return 0;
}

// The record's pid and URL; pid 0 when it is missing or unreadable.
ServiceRecord readRecord(const fs::path& file) {
  std::ifstream in(file);
  ServiceRecord record;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("pid=")) record.pid = static_cast<pid_t>(std::atol(line.c_str() + 4));
    if (line.starts_with("url=")) record.url = line.substr(4);
    if (line.starts_with("sandbox=")) record.sandbox = line.substr(8);
  }
  return record;
}

}  // namespace

fs::path absoluteStateFolder(const fs::path& root) {
  std::error_code error;
  const fs::path absolute = fs::absolute(root, error);
  return (error ? root : absolute).lexically_normal();
}

base::Result<ServiceLock> ServiceLock::acquire(const fs::path& root) {
  const fs::path folder = absoluteStateFolder(root);
  std::error_code error;
  if (!folder.parent_path().empty()) fs::create_directories(folder.parent_path(), error);
  if (auto made = makeOwnerOnlyFolder(folder); !made) return base::fail(made.error());
  const fs::path lockFile = folder / kLockName;
  // The lock file stays once made: removing it would let two services lock
  // two different files of one name.
  base::FileDescriptor file(
      ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0) return base::fail(base::pathError("open", lockFile.string(), errno));
  const int fd = file.get();
  // The holder may end between our attempt and the look-up: then try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // A record left by a service that was killed is not ours.
      ::unlink((folder / kRecordName).c_str());
      return ServiceLock(folder, std::move(file));
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::fail(base::pathError("lock", lockFile.string(), errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) return base::fail(base::pathError("stat", lockFile.string(), errno));
    auto holder = flockHolder(info.st_dev, info.st_ino);
    if (!holder) return base::fail(holder.error());
    if (*holder != 0) {
      return base::fail("state folder " + folder.string() + " is in use by another vorn-local (pid " +
                        std::to_string(*holder) + "); stop it with: vorn-local stop --state " +
                        shellWord(folder));
    }
  }
  return base::fail("state folder " + folder.string() + " is in use by another vorn-local");
}

base::Result<void> ServiceLock::record(std::string_view url, std::string_view sandbox) const {
  std::string text = "pid=" + std::to_string(::getpid()) + "\nurl=" + std::string(url) + "\n";
  if (!sandbox.empty()) text += "sandbox=" + std::string(sandbox) + "\n";
  return base::writeFileAtomically(root_ / kRecordName, text, 0600);
}

ServiceLock::~ServiceLock() {
  // Closing the file frees the lock; the record goes first.
  if (file_.get() >= 0) ::unlink((root_ / kRecordName).c_str());
}

base::Result<ServiceRecord> runningService(const fs::path& root) {
  const fs::path folder = absoluteStateFolder(root);
  const fs::path lockFile = folder / kLockName;
  struct stat info {};
  if (::stat(lockFile.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ServiceRecord{};
    return base::fail(base::pathError("stat", lockFile.string(), errno));
  }
  auto holder = flockHolder(info.st_dev, info.st_ino);
  if (!holder) return base::fail(holder.error());
  ServiceRecord running;
  running.pid = *holder;
  if (running.pid == 0) return running;
  // The record of a service that was killed, or not yet the holder's own.
  if (const ServiceRecord record = readRecord(folder / kRecordName); record.pid == running.pid) {
    running.url = record.url;
    running.sandbox = record.sandbox;
  }
  return running;
}

base::Result<StateFolder> StateFolder::prepare(const fs::path& root) {
  std::error_code error;
  const fs::path absolute = fs::absolute(root, error);
  if (error) return base::fail("state folder " + root.string() + ": " + error.message());
  if (!absolute.parent_path().empty()) fs::create_directories(absolute.parent_path(), error);
  StateFolder folder(absolute.lexically_normal());
  auto rootMode = makeOwnerOnlyFolder(folder.root_);
  if (!rootMode) return base::fail(rootMode.error());
  if ((*rootMode & kOthersAccess) != 0) {
    return base::fail(openToOthers("state folder", folder.root_, *rootMode, "700"));
  }
  for (const fs::path& part :
       {folder.root_ / "workspaces", folder.root_ / "runs", folder.uploadsFolder()}) {
    if (auto made = makeOwnerOnlyFolder(part); !made) return base::fail(made.error());
  }
  // An upload is written as <id>.part and renamed once whole: a .part file
  // at start is one the service never finished.
  for (const auto& entry : fs::directory_iterator(folder.uploadsFolder(), error)) {
    if (entry.path().extension() == ".part") removeTree(entry.path());
  }
  return folder;
}

fs::path StateFolder::workspace(std::string_view id) const { return root_ / "workspaces" / id; }
fs::path StateFolder::layer(std::string_view id) const { return root_ / "layers" / id; }
fs::path StateFolder::runFolder(std::string_view jobId) const { return root_ / "runs" / jobId; }
fs::path StateFolder::uploadedFile(std::string_view fileId) const {
  return uploadsFolder() / fileId;
}

void StateFolder::clearRunFolders() const {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(root_ / "runs", error)) removeTree(entry.path());
}

fs::path defaultStateFolder() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    return fs::path(data) / "vorn-local";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr && home[0] != '\0' ? home : "/tmp") / ".local" / "share" /
         "vorn-local";
}

base::Result<void> copyTree(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  if (error) return base::fail("copy " + from.string() + ": " + error.message());
  return {};
}

base::Result<void> placeFileAt(const fs::path& source, int folder, std::string_view name,
                               const fs::path& shownAs) {
  const std::string target(name);
  const std::string shown = (shownAs / name).string();
  struct stat info {};
  if (::fstatat(folder, target.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(info.st_mode)) return base::fail(shown + " is a folder");
    if (::unlinkat(folder, target.c_str(), 0) != 0)
      return base::fail(base::pathError("remove", shown, errno));
  }
  base::FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return base::fail(base::pathError("open", source.string(), errno));
  // O_EXCL with O_NOFOLLOW: a link made at that name meanwhile is refused,
  // never written through.
  base::FileDescriptor out(::openat(folder, target.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return base::fail(base::pathError("create", shown, errno));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::pathError("read", source.string(), errno));
    }
    if (auto wrote =
            writeTo(out.get(), std::string_view(buffer, static_cast<std::size_t>(got)), shown);
        !wrote) {
      return wrote;
    }
  }
  return {};
}

base::Result<void> placeFile(const fs::path& source, const fs::path& folder,
                             std::string_view name) {
  base::FileDescriptor at(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return base::fail(base::pathError("open", folder.string(), errno));
  return placeFileAt(source, at.get(), name, folder);
}

base::Result<void> replaceTree(const fs::path& from, const fs::path& to) {
  auto suffix = base::randomHex(6);
  if (!suffix) return base::fail(base::wrapError("replace " + to.string(), suffix.error()));
  const fs::path old = to.string() + ".old-" + *suffix;
  std::error_code error;
  const bool hadOld = fs::exists(fs::symlink_status(to));
  if (hadOld) {
    fs::rename(to, old, error);
    if (error) return base::fail("replace " + to.string() + ": " + error.message());
  }
  fs::rename(from, to, error);
  if (error) {
    if (hadOld) fs::rename(old, to, error);
    return base::fail("replace " + to.string() + ": " + error.message());
  }
  if (hadOld) removeTree(old);
  return {};
}

void removeTree(const fs::path& path) noexcept {
  std::error_code error;
  fs::remove_all(path, error);
}

base::Result<std::string> loadOrCreateToken(const fs::path& file) {
  // Two services starting on one new folder both find no file; the second
  // to store its token finds the first one's and uses that instead.
  for (int attempt = 0; attempt < 2; ++attempt) {
    base::FileDescriptor existing(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (existing.get() < 0 && errno != ENOENT) {
      return base::fail(base::pathError("open", file.string(), errno));
    }
    if (existing.get() >= 0) {
      auto token = readToken(existing.get(), file);
      if (!token || !token->empty()) return token;
    }
    auto token = newToken();
    if (!token) return base::fail(base::wrapError("make a token", token.error()));
    const std::string text = *token + "\n";
    if (existing.get() >= 0) {
      // An empty file: an older version wrote it so on a full disk.
      if (auto written = base::writeFileAtomically(file, text, 0600); !written) {
        return base::fail(written.error());
      }
      return token;
    }
    auto created = base::createFileAtomically(file, text, 0600);
    if (!created) return base::fail(created.error());
    if (*created) return token;
  }
  return base::fail("token file " + file.string() +
                    " keeps changing: is another vorn-local starting on the same state folder?");
}

base::Result<std::string> readTokenFile(const fs::path& file) {
  base::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::fail(base::pathError("open", file.string(), errno));
  auto token = readToken(fd.get(), file);
  if (token && token->empty()) return base::fail("token file " + file.string() + " is empty");
  return token;
}

base::Result<ServiceToken> serviceToken(const StateFolder& folder, const fs::path& tokenFile,
                                        std::string_view fromEnvironment) {
  if (!tokenFile.empty()) {
    std::error_code error;
    fs::path file = fs::absolute(tokenFile, error);
    if (error) file = tokenFile;
    auto token = readTokenFile(file);
    if (!token) return base::fail(base::wrapError("--token-file", token.error()));
    return ServiceToken{*token, "\"$(cat " + base::shellescape(file.string()) + ")\""};
  }
  if (!fromEnvironment.empty()) {
    return ServiceToken{std::string(fromEnvironment), "\"$VORN_LOCAL_TOKEN\""};
  }
  auto token = loadOrCreateToken(folder.tokenFile());
  if (!token) return base::fail(token.error());
  // The line reads the token from its file when the client runs it.
  return ServiceToken{*token, "\"$(cat " + base::shellescape(folder.tokenFile().string()) + ")\""};
}

}  // namespace local
