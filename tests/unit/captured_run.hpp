#pragma once

// Runs cli::execute in-process with file descriptors 1 and 2 sent to
// temporary files, for unit tests of the command-line layer.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/runner.hpp"

namespace vorn::test {

// Sends everything written to `fd` into a temporary file while it lives.
class Redirect {
 public:
  explicit Redirect(int fd) : fd_(fd), file_(std::tmpfile()) {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    ::dup2(::fileno(file_), fd_);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;
  ~Redirect() {
    restore();
    std::fclose(file_);
  }

  std::string take() {
    restore();
    std::string text;
    std::rewind(file_);
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, got);
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  std::FILE* file_;
  int saved_ = -1;
};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

inline Outcome runCaptured(cli::Command& root, const std::vector<std::string>& args) {
  Redirect out(STDOUT_FILENO);
  Redirect err(STDERR_FILENO);
  Outcome outcome;
  outcome.status = cli::execute(root, args);
  outcome.out = out.take();
  outcome.err = err.take();
  return outcome;
}

}  // namespace vorn::test
