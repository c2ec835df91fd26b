#pragma once

#include <memory>
#include <string>

#include "api/settings.hpp"
#include "cli/command.hpp"

namespace vorn {

// Defaults of the global options, read from the environment once at start.
struct EnvironmentDefaults {
  std::string apiURL;
  std::string apiToken;
};
EnvironmentDefaults readEnvironment();

// The whole command tree of vorn, in registration order.
std::unique_ptr<cli::Command> buildRootCmd(const EnvironmentDefaults& defaults);

// The global settings as parsed for the running command.
api::Settings settingsOf(const cli::Invocation& invocation);

}  // namespace vorn
