#include <string>
#include <vector>

#include "base/output.hpp"
#include "cli/runner.hpp"
#include "cmd/vorn/tree.hpp"

int main(int argc, char** argv) {
  const auto root = vorn::buildRootCmd(vorn::readEnvironment());
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = cli::execute(*root, args);
  // Output that never arrived is vorn's own failure, whatever the command did.
  if (const std::string failure = base::outputFailure(); !failure.empty()) {
    base::printErr("Error: " + failure + "\n");
    return 1;
  }
  return status;
}
