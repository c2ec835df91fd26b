#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/file_descriptor.hpp"

namespace base {

// A file in memory holding `data`, sealed so that nobody can change it any
// more (no write, no growing or shrinking), with its offset at the start and
// close-on-exec set. A child that gets it reads `data` from it however
// large `data` is; nothing of it is on disk. `name` shows in /proc only.
// Fails with "create a memory file: <errno text>" (a kernel before 3.17).
Result<FileDescriptor> sealedMemoryFile(const char* name, std::string_view data);

}  // namespace base
