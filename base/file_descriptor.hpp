#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace base {

// Owns one file descriptor and closes it when it goes away. -1 holds none.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  // Closes the descriptor now, ignoring the outcome.
  void reset();
  // Closes the descriptor now; returns close()'s errno, 0 on success.
  int close();

 private:
  int fd_ = -1;
};

// Writes all of `data`, going on after short writes and interruptions;
// returns 0 or the errno of the failure.
int writeAll(int fd, std::string_view data);

// The whole text of a small file such as one under /proc; empty when it
// cannot be read.
std::string readSmallFile(const std::filesystem::path& path);

// Writes `text` in one go to a file that must exist already, such as a
// control file under /proc or /sys; returns 0 or the errno of the failure.
int writeExistingFile(const std::filesystem::path& path, std::string_view text);

}  // namespace base
