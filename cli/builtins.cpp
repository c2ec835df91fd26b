#include "cli/builtins.hpp"

#include <array>
#include <string_view>

#include "base/go_quote.hpp"
#include "base/output.hpp"
#include "cli/completion.hpp"
#include "cli/help.hpp"
#include "cli/runner.hpp"

namespace cli {
namespace {

std::unique_ptr<Command> helpCommand(Command& root) {
  const std::string name = root.name();
  auto help = std::make_unique<Command>(
      "help [command]", "Help about any command",
      "Help provides help for any command in the application.\nSimply type " + name +
          " help [path to command] for full details.");
  help->setHandler([&root](const Invocation& invocation) -> base::Result<void> {
    const auto& words = invocation.args();
    const Resolution found = resolve(root, words);
    if (found.unknown) {
      std::string topics = "[";
      for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) topics += ' ';
        topics += base::goQuoteBack(words[i]);
      }
      topics += ']';
      base::printErr("Unknown help topic " + topics + "\n");
      root.ensureHelpOption();
      base::printErr(usageText(root));
      return {};
    }
    found.command->ensureHelpOption();
    base::printOut(helpText(*found.command));
    return {};
  });
  return help;
}

std::string loadingText(std::string_view shell, const std::string& program) {
  const std::string generate = program + " completion " + std::string(shell);
  if (shell == "bash") {
    return "Generate the autocompletion script for the bash shell.\n\n"
           "To load completions in your current shell session:\n\n"
           "  source <(" +
           generate +
           ")\n\n"
           "To load completions for every new session, add that line to ~/.bashrc, or,\n"
           "with the bash-completion package, run once:\n\n"
           "  mkdir -p ~/.local/share/bash-completion/completions\n"
           "  " +
           generate + " > ~/.local/share/bash-completion/completions/" + program +
           "\n\n"
           "The script works with and without the bash-completion package.\n"
           "Start a new shell for this to take effect.\n";
  }
  if (shell == "zsh") {
    return "Generate the autocompletion script for the zsh shell.\n\n"
           "If shell completion is not already enabled in your environment, enable it\n"
           "once by adding this line to ~/.zshrc:\n\n"
           "  autoload -U compinit; compinit\n\n"
           "To load completions in your current shell session:\n\n"
           "  source <(" +
           generate +
           ")\n\n"
           "To load completions for every new session, run once:\n\n"
           "  " +
           generate + " > \"${fpath[1]}/_" + program +
           "\"\n\n"
           "Start a new shell for this to take effect.\n";
  }
  if (shell == "fish") {
    return "Generate the autocompletion script for the fish shell.\n\n"
           "To load completions in your current shell session:\n\n"
           "  " +
           generate +
           " | source\n\n"
           "To load completions for every new session, run once:\n\n"
           "  " +
           generate + " > ~/.config/fish/completions/" + program +
           ".fish\n\n"
           "Start a new shell for this to take effect.\n";
  }
  return "Generate the autocompletion script for PowerShell.\n\n"
         "To load completions in your current shell session:\n\n"
         "  " +
         generate +
         " | Out-String | Invoke-Expression\n\n"
         "To load completions for every new session, add the output of the above\n"
         "command to your PowerShell profile.\n";
}

std::unique_ptr<Command> completionCommand(Command& root) {
  const std::string program = root.name();
  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for " + program +
          " for the specified shell.\nSee each sub-command's help for details on how to use the "
          "generated script.\n");
  static constexpr std::array<std::string_view, 4> kShells{"bash", "zsh", "fish", "powershell"};
  for (const auto shell : kShells) {
    auto command = std::make_unique<Command>(
        std::string(shell), "Generate the autocompletion script for " + std::string(shell),
        loadingText(shell, program));
    command->setArgRule(ArgRule::none());
    command->setFlagsInUseLine(false);
    command->addOption(
        switchOption("no-descriptions", 0, false, "disable completion descriptions"));
    command->setHandler([&root, shell](const Invocation& invocation) -> base::Result<void> {
      auto script = completionScript(root, shell, !invocation.on("no-descriptions"));
      if (!script) return std::unexpected(script.error());
      base::printOut(*script);
      return {};
    });
    completion->addCommand(std::move(command));
  }
  return completion;
}

}  // namespace

void installBuiltins(Command& root) {
  if (root.findChild("help") != nullptr) return;
  root.addCommand(helpCommand(root));
  root.addCommand(completionCommand(root));
}

}  // namespace cli
