#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace local {

// Where the service keeps everything it writes. Jobs run in folders below it;
// the service writes nothing outside it.
class StateFolder {
 public:
  // Creates the folder (owner-only) and its parts when missing.
  static base::Result<StateFolder> prepare(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path database() const { return root_ / "vorn-local.db"; }
  std::filesystem::path tokenFile() const { return root_ / "token"; }
  std::filesystem::path sshFolder() const { return root_ / "ssh"; }
  std::filesystem::path uploadsFolder() const { return root_ / "files"; }
  // The caller has checked the names (validWorkspaceId, identifiers we made).
  std::filesystem::path workspace(std::string_view id) const;
  std::filesystem::path runFolder(std::string_view jobId) const;
  std::filesystem::path uploadedFile(std::string_view fileId) const;

  // Removes the temporary folders of jobs that a stopped service left
  // behind; call before any job starts.
  void clearRunFolders() const;

 private:
  explicit StateFolder(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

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

// Puts the tree `from` in the place of `to`, removing what was there.
base::Result<void> replaceTree(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a tree, ignoring failures (a job may leave unremovable files).
void removeTree(const std::filesystem::path& path) noexcept;

// Reads the service token from `file`, or makes a new random one and stores
// it there owner-only.
base::Result<std::string> loadOrCreateToken(const std::filesystem::path& file);

}  // namespace local
