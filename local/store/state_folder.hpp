#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file_descriptor.hpp"

namespace local {

// Where the service keeps everything it writes. Jobs run in folders below it;
// the service writes nothing outside it.
class StateFolder {
 public:
  // Creates the folder (owner-only) and its parts when missing, and removes
  // uploads that a crash cut off (the uploads folder's *.part files). Refuses
  // a folder that other users may enter, list or write, with the command
  // that fixes it: "state folder /x is open to other users (mode 0755): run
  // chmod 700 /x". (Entering alone would let them read the database, which
  // SQLite creates as the umask allows.)
  static base::Result<StateFolder> prepare(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path database() const { return root_ / "vorn-local.db"; }
  std::filesystem::path tokenFile() const { return root_ / "token"; }
  std::filesystem::path sshFolder() const { return root_ / "ssh"; }
  std::filesystem::path uploadsFolder() const { return root_ / "files"; }
  // The caller has checked the names (validWorkspaceId, identifiers we made).
  std::filesystem::path workspace(std::string_view id) const;
  // A workspace's layer when jobs run in the sandbox: its "upper" and
  // "work" folders.
  std::filesystem::path layer(std::string_view id) const;
  std::filesystem::path runFolder(std::string_view jobId) const;
  std::filesystem::path uploadedFile(std::string_view fileId) const;

  // Removes the temporary folders of jobs that a stopped service left
  // behind; call before any job starts.
  void clearRunFolders() const;

 private:
  explicit StateFolder(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

// The service that runs on a state folder, as its lock and record tell.
struct ServiceRecord {
  pid_t pid = 0;    // 0: none runs
  std::string url;  // "http://127.0.0.1:<port>"; empty while it starts
  std::string sandbox;  // how it runs jobs, one line, as its start report says
};

// The lock `vorn-local serve` holds on its state folder for its whole life:
// an exclusive flock on the folder's file "service.lock", opened
// close-on-exec so that no job inherits it. The kernel frees it when the
// process ends, however it ends, so the lock (not a pid file) decides
// whether a service runs. Beside it, "service.info" records the holder's
// pid and URL for `vorn-local status` and `stop`.
class ServiceLock {
 public:
  // Makes the folder when missing (owner-only, as StateFolder::prepare does)
  // and takes its lock, before anything in the folder changes. Fails when
  // another process holds it: "state folder /x is in use by another
  // vorn-local (pid 123); stop it with: vorn-local stop --state /x".
  static base::Result<ServiceLock> acquire(const std::filesystem::path& root);

  // Records this process's pid, `url` and how it runs jobs (`sandbox`, one
  // line) in "service.info" (atomically).
  base::Result<void> record(std::string_view url, std::string_view sandbox = {}) const;

  // Removes the record, then frees the lock.
  ~ServiceLock();
  ServiceLock(ServiceLock&& other) noexcept = default;
  ServiceLock& operator=(ServiceLock&&) = delete;
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;

 private:
  // `file` is the lock file, locked.
  ServiceLock(std::filesystem::path root, base::FileDescriptor file)
      : root_(std::move(root)), file_(std::move(file)) {}
  std::filesystem::path root_;
  base::FileDescriptor file_;
};

// The service that holds the lock of the state folder `root` (pid 0 when
// none does), and its URL when its record is its own. Finds the holder in
// /proc/locks without taking the lock itself, so it never stands in the way
// of a service starting meanwhile. A record left by a killed service reads
// as none running.
base::Result<ServiceRecord> runningService(const std::filesystem::path& root);

// `root` made absolute and normal, as the service names its state folder.
std::filesystem::path absoluteStateFolder(const std::filesystem::path& root);

// The default state folder: $XDG_DATA_HOME/vorn-local, else
// ~/.local/share/vorn-local.
std::filesystem::path defaultStateFolder();

// Copies a folder tree; symbolic links are copied as links, never followed.
base::Result<void> copyTree(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `source` into `folder` under `name` as a new regular file. Whatever
// was at that name (a file or a symbolic link) is replaced, never written
// through; a folder there is an error.
base::Result<void> placeFile(const std::filesystem::path& source,
                             const std::filesystem::path& folder, std::string_view name);

// placeFile into the open folder `folder` (a descriptor), which messages
// call `shownAs`.
base::Result<void> placeFileAt(const std::filesystem::path& source, int folder,
                               std::string_view name, const std::filesystem::path& shownAs);

// Puts the tree `from` in the place of `to`, removing what was there.
base::Result<void> replaceTree(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a tree, ignoring failures (a job may leave unremovable files).
void removeTree(const std::filesystem::path& path) noexcept;

// Reads the service token from `file`, the state folder's own token file,
// without following a symbolic link. When the file is missing or empty (an
// older version could leave it so), makes a new random token and stores it
// there owner-only with an atomic write, so a full disk never leaves an empty
// or partial token behind. Refuses a file open to other users, saying how
// to fix it.
base::Result<std::string> loadOrCreateToken(const std::filesystem::path& file);

// Reads a token from a file the operator names (vorn-local serve
// --token-file): one line, the trailing line break dropped. Refuses a file
// open to other users as loadOrCreateToken does, an empty one and one of
// several lines.
base::Result<std::string> readTokenFile(const std::filesystem::path& file);

// The service's bearer token and how the ready report tells clients to get
// it.
struct ServiceToken {
  std::string value;
  // Shell text that yields the token, for `export VORN_TOKEN=<hint>`, such
  // as "$(cat '/x/token')" with its double quotes; never the token itself.
  std::string hint;
};

// The token in effect: read from `tokenFile` when that is not empty (the
// command line wins), else `fromEnvironment` (VORN_LOCAL_TOKEN) when that is
// not empty, else the state folder's own token file (loadOrCreateToken).
base::Result<ServiceToken> serviceToken(const StateFolder& folder,
                                        const std::filesystem::path& tokenFile,
                                        std::string_view fromEnvironment);

}  // namespace local
