/*
 * Runs a helper through spawnProcess with its output and errors sent into one close-on-exec pipe.
 * The parent then drops its write end, reads the pipe to end of file and reaps the child. A
 * non-zero exit or a signal becomes an error ending in the last output lines.
 */
#include "base/run_program.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/file_descriptor.hpp"
#include "base/os_error.hpp"
#include "base/spawn.hpp"

namespace base {
namespace {

// The last few lines of a helper's output, for an error message.
std::string lastLines(const std::string& text) {
  // Keeps the last three lines: "a\nb\nc\nd\n" drops its final newlines, walks back past three
  // newlines and gives "b c d".
  constexpr std::size_t kKept = 3;
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '\n') --end;
  std::size_t start = end;
  for (std::size_t lines = 0; start > 0; --start) {
    if (text[start - 1] == '\n' && ++lines == kKept) break;
  }
  std::string kept = text.substr(start, end - start);
  for (char& c : kept) {
    if (c == '\n') c = ' ';
  }
  return kept;
}

}  // namespace

base::Result<std::string> runProgram(const std::filesystem::path& program,
                                     const std::vector<std::string>& args) {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return base::fail("pipe: " + errnoText(errno));
  FileDescriptor readEnd(ends[0]);
  FileDescriptor writeEnd(ends[1]);
  SpawnRequest request;
  request.program = program.string();
  request.args = args;
  // The helper inherits none of the caller's environment, only this fixed search path.
  request.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  request.fileActions = {
      SpawnFileAction::open(STDIN_FILENO, "/dev/null", O_RDONLY),
      SpawnFileAction::dup2(writeEnd.get(), STDOUT_FILENO),
      SpawnFileAction::dup2(writeEnd.get(), STDERR_FILENO),
      SpawnFileAction::closeFrom(STDERR_FILENO + 1),
  };
  // Every signal goes back to its default action and nothing is blocked, whatever the caller has
  // ignored or masked.
  request.defaultSignals = allSignals();
  request.signalMask = signalSet({});
  const auto pid = spawnProcess(request);
  if (!pid) return base::fail("start " + program.string() + ": " + errnoText(pid.error()));
  // The parent must drop its write end, or the read below would never see end of file.
  writeEnd.reset();

  std::string output;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = ::read(readEnd.get(), buffer.data(), buffer.size());
    if (got > 0) {
      output.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  // Reaping is retried across interruptions so no zombie is left behind.
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return base::fail("wait for " + program.string() + ": " + errnoText(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  std::string message = program.string() + " ";
  message += WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                               : "was killed by signal " + std::to_string(WTERMSIG(status));
  if (const std::string last = lastLines(output); !last.empty()) message += ": " + last;
  return base::fail(message);
}

}  // namespace base
