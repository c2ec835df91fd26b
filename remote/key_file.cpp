#include "remote/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/file_descriptor.hpp"
#include "base/os_error.hpp"

namespace remote {

std::string temporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

base::Result<KeyFile> KeyFile::create(std::string_view key) {
  std::string path = temporaryDirectory();
  if (!path.ends_with('/')) path += '/';
  path += "vorn-ssh-key-XXXXXX";
  const std::string pattern = path;
  // mkstemp creates the file exclusively with mode 0600 (less the umask),
  // so it is never readable by others, not even before the fchmod below.
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    return base::fail(
        base::wrapError("failed to create temp key file", base::pathError("open", pattern, errno)));
  }
  KeyFile file(path);
  const int writeError = base::writeAll(fd, key);
  // A umask may have taken bits off 0600; ssh wants exactly owner read and
  // write. A failure here leaves the file as it is, which ssh then judges.
  if (writeError == 0) (void)::fchmod(fd, 0600);
  (void)::close(fd);
  if (writeError != 0) {
    return base::fail(
        base::wrapError("failed to write key file", base::pathError("write", path, writeError)));
  }
  return file;
}

KeyFile::KeyFile(KeyFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

KeyFile& KeyFile::operator=(KeyFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

KeyFile::~KeyFile() { remove(); }

void KeyFile::remove() {
  if (path_.empty()) return;
  (void)::unlink(path_.c_str());
  path_.clear();
}

}  // namespace remote
