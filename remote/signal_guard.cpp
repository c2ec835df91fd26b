/*
 * Implements the guard with two process-wide flags shared by the handler, the guard and the
 * launcher: gPending keeps the first signal caught and gChild the registered child. The
 * constructor clears both, then installs one handler for the four signals, leaving out any already
 * ignored. The launcher registers its child inside a SignalHold and clears it after the wait. The
 * destructor restores the saved dispositions and clears both flags before endBySignal re-raises a
 * remembered signal.
 */
#include "remote/signal_guard.hpp"

#include <unistd.h>

#include <cerrno>

namespace remote {
namespace {

constexpr int kSignals[4] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

volatile sig_atomic_t gPending = 0;
volatile sig_atomic_t gChild = 0;

// Runs in signal context, so it touches only the sig_atomic_t flags and kill; errno is saved and
// put back because kill may change it under the interrupted code.
extern "C" void onGuardedSignal(int signal) {
  const int savedErrno = errno;
  const pid_t child = static_cast<pid_t>(gChild);
  if (child > 0) {
    if (signal == SIGTERM || signal == SIGHUP) {
      (void)::kill(child, signal);
      // Only the first signal is kept: a SIGTERM followed by a SIGHUP leaves gPending at SIGTERM.
      if (gPending == 0) gPending = signal;
    }
  } else if (gPending == 0) {
    gPending = signal;
  }
  errno = savedErrno;
}

}  // namespace

SignalGuard::SignalGuard() {
  gPending = 0;
  gChild = 0;
  struct sigaction action {};
  action.sa_handler = onGuardedSignal;
  sigemptyset(&action.sa_mask);
  // Block the other three while one is handled, and let interrupted system
  // calls (the wait for ssh) go on.
  for (const int signal : kSignals) sigaddset(&action.sa_mask, signal);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 4; ++i) {
    if (::sigaction(kSignals[i], nullptr, &saved_[i]) != 0) continue;
    if (saved_[i].sa_handler == SIG_IGN) continue;  // e.g. SIGHUP under nohup
    installed_[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
  }
}

SignalGuard::~SignalGuard() {
  for (int i = 0; i < 4; ++i) {
    if (installed_[i]) (void)::sigaction(kSignals[i], &saved_[i], nullptr);
  }
  const int pending = gPending;
  gPending = 0;
  gChild = 0;
  if (pending != 0) endBySignal(pending);
}

int pendingSignal() { return gPending; }

SignalHold::SignalHold() {
  const sigset_t signals = guardedSignals();
  (void)::pthread_sigmask(SIG_BLOCK, &signals, &saved_);
}

SignalHold::~SignalHold() { (void)::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

void setGuardedChild(pid_t pid) { gChild = pid; }

sigset_t guardedSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : kSignals) sigaddset(&signals, signal);
  return signals;
}

void endBySignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  (void)::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  (void)::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace remote
