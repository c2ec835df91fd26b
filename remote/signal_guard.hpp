#pragma once

#include <signal.h>
#include <sys/types.h>

namespace remote {

// Keeps SIGINT, SIGQUIT, SIGTERM and SIGHUP from ending the client while it
// owns a key file, so that the file is removed whatever the user does:
// - while a child registered with setGuardedChild runs, SIGINT and SIGQUIT
//   are ignored (the terminal sends them to ssh too, which is in the same
//   process group, as with system()), and SIGTERM and SIGHUP are passed on
//   to the child and remembered;
// - at any other moment while the guard stands, each of the four is
//   remembered.
// The guard's destructor restores the signals' dispositions and then, if one
// was remembered, ends the process by that signal with its default action,
// so whatever was declared after the guard (the key file) is gone by then.
// Signals ignored when the guard was made stay ignored. One guard at a time.
class SignalGuard {
 public:
  SignalGuard();
  ~SignalGuard();
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  struct sigaction saved_[4];
  bool installed_[4] = {};
};

// The first signal remembered by the standing guard, or 0.
int pendingSignal();

// Holds the four signals back (blocked) while it lives; the launcher starts
// and registers its child inside one, so that no signal falls between.
class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  sigset_t saved_;
};

// Registers the running child that SIGTERM and SIGHUP are passed on to (0:
// none). Call inside a SignalHold; does nothing harmful without a guard.
void setGuardedChild(pid_t pid);

// The four signals, for the launcher to give the child default dispositions.
sigset_t guardedSignals();

// Ends the process by `signal` with its default action (exit status 128 +
// `signal` should that not end it).
[[noreturn]] void endBySignal(int signal);

}  // namespace remote
