#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>
#include <utility>

#include "base/file_descriptor.hpp"
#include "base/os_error.hpp"
#include "base/random.hpp"

namespace base {
namespace {

namespace fs = std::filesystem;

enum class IfPresent { replace, keep };

// The temporary file while it is written; removed unless the rename took it.
class TemporaryFile {
 public:
  explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const fs::path& path() const { return path_; }
  // The file is at its final name now: nothing to remove.
  void placed() { path_.clear(); }

 private:
  fs::path path_;
};

enum class Placed { renamed, linked, present };

// Gives `from` the name `to` unless something has that name already.
// RENAME_NOREPLACE decides in one step; on file systems without it a hard
// link does the same, leaving `from` to be removed.
std::expected<Placed, int> placeUnlessPresent(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Placed::renamed;
  }
  if (errno == EEXIST) return Placed::present;
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
  if (::link(from.c_str(), to.c_str()) == 0) return Placed::linked;
  if (errno == EEXIST) return Placed::present;
  return std::unexpected(errno);
}

// Flushes the folder's entries, so that a rename in it survives a crash.
Result<void> syncFolder(const fs::path& folder) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", folder.string(), errno));
  // Some file systems cannot flush a folder (EINVAL); there is nothing more
  // to be done there.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) {
    return fail(pathError("sync", folder.string(), errno));
  }
  return {};
}

Result<bool> writeAtomically(const fs::path& path, std::string_view data, mode_t mode,
                             IfPresent ifPresent) {
  const std::string shown = path.string();
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return fail(pathError("write", shown, EISDIR));
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");

  auto suffix = randomHex(8);
  if (!suffix) return fail(wrapError("write " + shown, suffix.error()));
  TemporaryFile temporary(folder / ("." + name.string() + ".tmp-" + *suffix));
  FileDescriptor fd(
      ::open(temporary.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    // Nothing was created: there is nothing to remove.
    const int error = errno;
    temporary.placed();
    return fail(pathError("create", shown, error));
  }
  int error = ::fchmod(fd.get(), mode) == 0 ? 0 : errno;
  if (error == 0) error = writeAll(fd.get(), data);
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  // close() reports what a network file system could not write.
  const int closeError = fd.close();
  if (error == 0) error = closeError;
  if (error != 0) return fail(pathError("write", shown, error));

  if (ifPresent == IfPresent::replace) {
    if (::rename(temporary.path().c_str(), path.c_str()) != 0) {
      return fail(pathError("replace", shown, errno));
    }
    temporary.placed();
  } else {
    const auto placed = placeUnlessPresent(temporary.path(), path);
    if (!placed) return fail(pathError("create", shown, placed.error()));
    if (*placed == Placed::present) return false;
    // A linked temporary name is still there for the destructor to remove.
    if (*placed == Placed::renamed) temporary.placed();
  }
  if (auto synced = syncFolder(folder); !synced) return fail(synced.error());
  return true;
}

}  // namespace

Result<void> writeFileAtomically(const fs::path& path, std::string_view data, mode_t mode) {
  auto written = writeAtomically(path, data, mode, IfPresent::replace);
  if (!written) return fail(written.error());
  return {};
}

Result<bool> createFileAtomically(const fs::path& path, std::string_view data, mode_t mode) {
  return writeAtomically(path, data, mode, IfPresent::keep);
}

}  // namespace base
