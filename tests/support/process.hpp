#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vorn::test {

// A child's whole environment, name to value.
using Environment = std::map<std::string, std::string>;

// PATH, HOME and TMPDIR as this test process has them (those that are set).
// Nothing else is passed on: VORN_* never reaches a child unless a test adds it.
Environment basicEnvironment();

// The path of the built vorn executable.
std::string vornBinary();

struct RunOptions {
  std::string executable;         // absolute path; empty means the built vorn
  std::vector<std::string> args;  // the arguments after the program's name
  Environment env;                // the child's whole environment (empty by default)
  std::string stdinText;          // written to standard input, which is then closed
  std::string workingDirectory;   // empty: the test's own
  std::chrono::milliseconds timeLimit{30000};
  // Standard output and standard error share one pipe; RunResult::out then
  // holds both in the order they were written and RunResult::err is empty.
  bool mergeOutput = false;
};

struct RunResult {
  std::string out;
  std::string err;
  int exitCode = -1;       // the exit status; -1 when killed by a signal
  int signal = 0;          // the terminating signal, 0 when the child exited
  bool timedOut = false;   // the time limit ran out and the child was killed
  std::string startError;  // set when the program could not be started
  // The child's peak resident set in KiB, as wait4 reports it: the child's
  // own, or that of a descendant it reaped if that one was larger. 0 when the
  // child could not be started.
  long peakRssKb = 0;

  // Everything above in a few lines, for failure messages.
  std::string describe() const;
};

// A running child. The constructor starts it and a background thread feeds
// its standard input and collects its output, so the child never blocks on a
// full pipe, whatever the test does meanwhile. On expiry of the time limit
// the child's whole process group is killed.
class ChildProcess {
 public:
  explicit ChildProcess(RunOptions options);
  ~ChildProcess();  // kills the child if it still runs, then waits for it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // 0 when the child could not be started.
  pid_t pid() const;

  // Sends `signal` to the child (only to it, not its group). Returns false
  // when the child has already been reaped, so a recycled pid is never hit.
  bool sendSignal(int signal);

  // What the child has written to standard output so far.
  std::string outputSoFar() const;

  // Waits for the child's end (or the time limit) and returns what it did.
  // Calling it again returns the same result.
  const RunResult& wait();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Starts the program, waits for its end and returns the result.
RunResult runProcess(RunOptions options);

// Runs the built vorn with `args` and `env`, empty standard input and the
// default time limit.
RunResult runVorn(std::vector<std::string> args, Environment env = basicEnvironment());

}  // namespace vorn::test
