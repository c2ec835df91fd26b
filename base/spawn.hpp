#pragma once

#include <signal.h>
#include <sys/types.h>

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace base {

// One step the child takes on its descriptors or its working directory after
// it is created and before it runs the program.
struct SpawnFileAction {
  enum class Kind { dup2, open, close, closeFrom, chdir };
  Kind kind = Kind::close;
  int fd = -1;       // dup2: the source; open, close: the target; closeFrom: the lowest
  int target = -1;   // dup2: the number it gets in the child
  std::string path;  // open: the file; chdir: the folder
  int flags = 0;     // open
  mode_t mode = 0;   // open

  static SpawnFileAction dup2(int fd, int target);
  static SpawnFileAction open(int target, std::string path, int flags, mode_t mode = 0);
  static SpawnFileAction close(int fd);
  // Closes every descriptor from `lowest` up.
  static SpawnFileAction closeFrom(int lowest);
  // A relative path is taken from the folder in effect at that step.
  static SpawnFileAction chdir(std::string folder);
};

enum class SearchPath { no, yes };

// Where the child stands among process groups and sessions.
enum class ProcessGroup {
  inherit,     // the caller's group and session
  newGroup,    // a group of its own, led by the child, in the caller's session
  newSession,  // a session (hence a group) of its own, with no controlling terminal
};

// What to start and how. Whatever is not set is inherited from the caller as
// exec leaves it: descriptors without close-on-exec, ignored signals, the
// calling thread's signal mask, the working directory, the environment.
struct SpawnRequest {
  // A path; with searchPath, a name without '/' is looked up on the caller's
  // PATH.
  std::string program;
  SearchPath searchPath = SearchPath::no;
  std::vector<std::string> args;  // the arguments after argv[0], which is `program`
  // The child's whole environment as "NAME=value" entries; none: the caller's.
  std::optional<std::vector<std::string>> environment;
  std::vector<SpawnFileAction> fileActions;  // done in this order
  std::optional<sigset_t> defaultSignals;    // these start at their default action
  std::optional<sigset_t> signalMask;        // the child's mask
  ProcessGroup group = ProcessGroup::inherit;
  // The signal the child gets when the thread that started it ends (with it
  // the process), so that a helper such as sshd never outlives the program
  // that runs it, even one killed with SIGKILL. Start such a child from a
  // thread that lives as long as the program: its main thread. A child whose
  // parent ended before this took effect ends at once (exit status 127).
  // Set, the child is made with fork and exec rather than posix_spawn.
  std::optional<int> parentDeathSignal;
};

// A set of exactly the signals given.
sigset_t signalSet(std::initializer_list<int> signals);
// Every signal.
sigset_t allSignals();

// Starts the child described by `request` (with posix_spawn, or fork and
// exec for parentDeathSignal) and returns its pid; the caller reaps it. Fails with the errno of what went wrong: a file
// action or the exec itself in the child (ENOENT for a missing program or
// folder, EACCES, ...), or the settings (EBADF for a negative descriptor,
// EINVAL for a parentDeathSignal that is no signal).
// No child is left behind on failure.
std::expected<pid_t, int> spawnProcess(const SpawnRequest& request);

}  // namespace base
