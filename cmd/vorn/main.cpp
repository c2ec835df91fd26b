#include <string>
#include <vector>

#include "cli/runner.hpp"
#include "cmd/vorn/tree.hpp"

int main(int argc, char** argv) {
  const auto root = vorn::buildRootCmd(vorn::readEnvironment());
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return cli::execute(*root, args);
}
