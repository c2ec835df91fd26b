#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace base {

// Writes `data` as the whole content of `path`, atomically and durably: a
// temporary file in the same folder (created exclusively, never through a
// symbolic link) gets the data and exactly `mode` (the umask does not apply),
// is flushed to disk and renamed over `path`, and then the folder is flushed
// too. A reader sees the old file or the new one, never a part of one, and
// once this returned the new one survives a crash. A symbolic link at `path`
// is replaced, not followed. On failure the temporary file is removed and
// `path` is left as it was (but for a failure to flush the folder after the
// rename, when `path` may already hold the new content). Errors name `path`:
// "write /x/token: no space left on device".
Result<void> writeFileAtomically(const std::filesystem::path& path, std::string_view data,
                                 mode_t mode);

// Like writeFileAtomically, but leaves a file that is already at `path`
// alone (also one that appears there meanwhile): true when it wrote `path`,
// false when something was there.
Result<bool> createFileAtomically(const std::filesystem::path& path, std::string_view data,
                                  mode_t mode);

}  // namespace base
