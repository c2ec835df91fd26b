#include "local/store/state_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/file_descriptor.hpp"
#include "base/os_error.hpp"
#include "local/model/ids.hpp"

namespace fs = std::filesystem;

namespace local {
namespace {

base::Result<void> makeOwnerOnlyFolder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::fail(base::pathError("mkdir", path.string(), errno));
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return base::fail(base::pathError("stat", path.string(), errno));
  if (!S_ISDIR(info.st_mode)) return base::fail(path.string() + " is not a folder");
  return {};
}

// Writes all of `data` to `fd`, the file at `path`.
base::Result<void> writeTo(int fd, std::string_view data, const fs::path& path) {
  if (const int error = base::writeAll(fd, data); error != 0) {
    return base::fail(base::pathError("write", path.string(), error));
  }
  return {};
}

}  // namespace

base::Result<StateFolder> StateFolder::prepare(const fs::path& root) {
  std::error_code error;
  const fs::path absolute = fs::absolute(root, error);
  if (error) return base::fail("state folder " + root.string() + ": " + error.message());
  if (!absolute.parent_path().empty()) fs::create_directories(absolute.parent_path(), error);
  StateFolder folder(absolute.lexically_normal());
  for (const fs::path& part :
       {folder.root_, folder.root_ / "workspaces", folder.root_ / "runs", folder.uploadsFolder()}) {
    if (auto made = makeOwnerOnlyFolder(part); !made) return base::fail(made.error());
  }
  return folder;
}

fs::path StateFolder::workspace(std::string_view id) const { return root_ / "workspaces" / id; }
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

base::Result<void> placeFile(const fs::path& source, const fs::path& folder,
                             std::string_view name) {
  const fs::path target = folder / name;
  struct stat info {};
  if (::lstat(target.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return base::fail(target.string() + " is a folder");
    if (::unlink(target.c_str()) != 0)
      return base::fail(base::pathError("remove", target.string(), errno));
  }
  base::FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return base::fail(base::pathError("open", source.string(), errno));
  // O_EXCL with O_NOFOLLOW: a link made at that name meanwhile is refused,
  // never written through.
  base::FileDescriptor out(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return base::fail(base::pathError("create", target.string(), errno));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::pathError("read", source.string(), errno));
    }
    if (auto wrote =
            writeTo(out.get(), std::string_view(buffer, static_cast<std::size_t>(got)), target);
        !wrote) {
      return wrote;
    }
  }
  return {};
}

base::Result<void> replaceTree(const fs::path& from, const fs::path& to) {
  const fs::path old = to.string() + ".old-" + randomHex(6);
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
  base::FileDescriptor existing(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (existing.get() >= 0) {
    char buffer[256];
    const ssize_t got = ::read(existing.get(), buffer, sizeof buffer);
    if (got < 0) return base::fail(base::pathError("read", file.string(), errno));
    std::string token(buffer, static_cast<std::size_t>(got));
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    if (token.empty()) return base::fail(file.string() + " holds no token");
    return token;
  }
  if (errno != ENOENT) return base::fail(base::pathError("open", file.string(), errno));
  std::string token = randomHex(24);
  base::FileDescriptor created(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (created.get() < 0) return base::fail(base::pathError("create", file.string(), errno));
  const std::string line = token + "\n";
  if (auto wrote = writeTo(created.get(), line, file); !wrote) {
    return base::fail(wrote.error());
  }
  return token;
}

}  // namespace local
