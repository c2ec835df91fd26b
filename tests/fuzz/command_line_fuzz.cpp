// Any argument vector through vorn's real command tree, with every handler
// replaced by one that records what it was given: no crash, exit status 0
// or 1, and the same output and record every time.

#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/runner.hpp"
#include "cmd/vorn/tree.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

// Writes what a handler received: its command, arguments and every option.
void replaceHandlers(cli::Command& command, std::string& record) {
  if (command.runnable()) {
    command.setHandler([&record](const cli::Invocation& inv) -> base::Result<int> {
      record += "ran " + inv.command().path() + "\n";
      for (const std::string& arg : inv.args()) record += "arg " + arg + "\n";
      for (const cli::Command* c = &inv.command(); c != nullptr; c = c->parent()) {
        for (const cli::Option& option : c->options()) {
          record += "option " + option.longName + " " + option.text + " " +
                    std::to_string(option.integer) + (option.on ? " on" : " off") +
                    (option.changed ? " changed" : "");
          for (const std::string& value : option.list) record += " [" + value + "]";
          record += "\n";
        }
      }
      return 0;
    });
  }
  for (const auto& child : command.children()) replaceHandlers(*child, record);
}

// Standard output and error of one run, caught in a file in memory.
class CapturedOutput {
 public:
  CapturedOutput() {
    file_ = ::memfd_create("output", MFD_CLOEXEC);
    savedOut_ = ::dup(STDOUT_FILENO);
    savedErr_ = ::dup(STDERR_FILENO);
    if (file_ < 0 || savedOut_ < 0 || savedErr_ < 0) std::abort();
    // Sanitizer reports go where standard error went before.
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(savedErr_)));
  }

  template <typename Run>
  std::string around(Run run) {
    if (::ftruncate(file_, 0) != 0 || ::lseek(file_, 0, SEEK_SET) != 0) std::abort();
    ::dup2(file_, STDOUT_FILENO);
    ::dup2(file_, STDERR_FILENO);
    run();
    ::dup2(savedOut_, STDOUT_FILENO);
    ::dup2(savedErr_, STDERR_FILENO);
    const off_t size = ::lseek(file_, 0, SEEK_END);
    std::string text(static_cast<size_t>(size), '\0');
    if (::pread(file_, text.data(), text.size(), 0) != size) std::abort();
    return text;
  }

 private:
  int file_ = -1;
  int savedOut_ = -1;
  int savedErr_ = -1;
};

struct Outcome {
  int status = 0;
  std::string output;
  std::string record;
};

Outcome runOnce(CapturedOutput& capture, const std::vector<std::string>& args) {
  Outcome outcome;
  const auto root = vorn::buildRootCmd({"https://user:secret@api.example.com", "token-1"});
  replaceHandlers(*root, outcome.record);
  outcome.output = capture.around([&] { outcome.status = cli::execute(*root, args); });
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CapturedOutput capture;
  // Arguments are separated by NUL bytes, as in /proc/self/cmdline.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0; start <= input.size() && args.size() < 64;) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  if (size == 0) args.clear();

  const Outcome first = runOnce(capture, args);
  fuzz::check(first.status == 0 || first.status == 1, "execute", "ends with a status but 0 or 1");
  const Outcome second = runOnce(capture, args);
  fuzz::check(first.status == second.status && first.output == second.output &&
                  first.record == second.record,
              "execute", "gives another outcome the second time");
  // The token and the URL's password never reach the output.
  fuzz::check(first.output.find("secret") == std::string::npos || input.find("secret") != input.npos,
              "execute", "prints the password of the service URL");
  return 0;
}
