/*
 * Defines completionScript, which returns a failure result for every input.
 */
#include "cli/completion.hpp"

namespace cli {

base::Result<std::string> completionScript(const Command&, std::string_view, bool) {
  return base::fail("not implemented yet");
}

}  // namespace cli
