/*
 * Wraps raw descriptors so that each is closed exactly once, and gives small helpers that write
 * whole buffers and read or poke small files, reporting failures as errno values.
 */
#include "base/file_descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <sstream>

namespace base {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before taking over, so it does not leak; the self check
    // keeps a self-move from closing its own descriptor.
    reset();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileDescriptor::reset() { (void)close(); }

int FileDescriptor::close() {
  // fd_ goes to -1 even when close fails, so the destructor never closes the number a second time.
  const int result = fd_ >= 0 ? ::close(fd_) : 0;
  fd_ = -1;
  return result == 0 ? 0 : errno;
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write just drops the written prefix and loops until nothing is left.
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

std::string readSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int writeExistingFile(const std::filesystem::path& path, std::string_view text) {
  const FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (file.get() < 0) return errno;
  return writeAll(file.get(), text);
}

}  // namespace base
