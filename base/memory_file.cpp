/*
 * Makes a memory-backed file holding a buffer and seals it, so a child can read the content but
 * nobody can change it.
 */
#include "base/memory_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"

namespace base {

Result<FileDescriptor> sealedMemoryFile(const char* name, std::string_view data) {
  const auto failure = [](int error) { return fail("create a memory file: " + errnoText(error)); };
  FileDescriptor fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.get() < 0) return failure(errno);
  // The data must go in before sealing, since the write seal then forbids any write; the last seal
  // also forbids adding or removing seals.
  if (const int error = writeAll(fd.get(), data); error != 0) return failure(error);
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0) {
    return failure(errno);
  }
  // Readers share this offset: they start at the beginning.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return failure(errno);
  // Any failure above returns early, and the FileDescriptor closes the half-made file.
  return fd;
}

}  // namespace base
