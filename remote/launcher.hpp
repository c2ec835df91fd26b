#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace remote {

// How a program ended.
struct ProcessEnd {
  bool signaled = false;  // ended by a signal rather than by exiting
  int status = 0;         // the exit status, or the signal's number
  bool coreDumped = false;
};

// "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
std::string describeEnd(const ProcessEnd& end);

// Runs a program for the SSH transport; tests put a fake in its place.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Runs `program`, looked up on PATH, with `args` after its name, the
  // client's standard streams, environment and working directory, and waits
  // for its end. Fails when it cannot be started or waited for.
  virtual base::Result<ProcessEnd> run(const std::string& program,
                                       const std::vector<std::string>& args) = 0;
};

// Starts the program with posix_spawnp. The child starts with the default
// dispositions of SIGINT, SIGQUIT, SIGTERM, SIGHUP and SIGPIPE and nothing
// blocked, and is registered with a standing SignalGuard while it runs.
// Refuses to start it when the guard already holds a signal (the error is
// then never seen: the guard ends the process).
Launcher& systemLauncher();

}  // namespace remote
