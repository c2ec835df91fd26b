#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace jobs {

// The parameters of one `vorn run`: the script and one field per option.
struct RunRequest {
  std::string script;
  std::string workspace;
  std::string baseWorkspace;
  std::int64_t timeout = 300;
  bool wait = true;
  bool persistent = false;
  bool ephemeral = false;
  std::string startupCommand;
  bool enableURL = false;
  std::int64_t urlPort = 8080;
  std::vector<std::string> files;  // local paths, exactly as given
};

}  // namespace jobs
