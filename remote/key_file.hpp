#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace remote {

// A private key written to a new file of its own for one ssh run, removed
// when the object goes. The file is created exclusively (never an existing
// one) as "vorn-ssh-key-XXXXXX" in the temporary directory ($TMPDIR, or /tmp
// when that is unset or empty), readable and writable by the owner only from
// the moment it exists, and holds exactly the key's bytes.
class KeyFile {
 public:
  // Fails with "failed to create temp key file: <cause>" or, after removing
  // the file, "failed to write key file: <cause>".
  static base::Result<KeyFile> create(std::string_view key);

  KeyFile(KeyFile&& other) noexcept;
  KeyFile& operator=(KeyFile&& other) noexcept;
  KeyFile(const KeyFile&) = delete;
  KeyFile& operator=(const KeyFile&) = delete;
  ~KeyFile();

  const std::string& path() const { return path_; }

  // Removes the file now; later calls do nothing.
  void remove();

 private:
  explicit KeyFile(std::string path) : path_(std::move(path)) {}
  std::string path_;  // empty once removed or moved from
};

// $TMPDIR when set and not empty, else "/tmp".
std::string temporaryDirectory();

}  // namespace remote
