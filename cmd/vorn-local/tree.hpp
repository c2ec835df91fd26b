#pragma once

#include <memory>
#include <string>

#include "cli/command.hpp"

namespace vornlocal {

// What the commands of vorn-local run.
struct Handlers {
  cli::PlainHandler serve;
  cli::Handler stop;
  cli::Handler status;
  cli::Handler enter;  // the hidden "sandbox-enter" of SSH logins
};

// The whole command tree of vorn-local, in registration order.
// `stateDefault` is the default state folder as help shows it.
std::unique_ptr<cli::Command> buildRootCmd(const std::string& stateDefault, Handlers handlers);

}  // namespace vornlocal
