#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace morvalen::cli {

// Name of the hidden command through which the shell scripts ask for candidates.
inline constexpr const char* kCompleteCommandName = "__complete";

// Answers a completion request: `words` are the words after the program name,
// the last one being the word under the cursor (possibly empty).
Completion Complete(Command& root, const std::vector<std::string>& words);

// The protocol text: one candidate per line, hints prefixed "_activeHelp_ ",
// then ":" and the directive.
std::string FormatCompletion(const Completion& completion);

// The script that a shell sources to complete `program`; empty for an unknown shell.
std::string CompletionScript(const std::string& shell, const std::string& program);

// Adds "completion bash|zsh|fish" and the hidden "__complete" command to `root`.
void AddCompletionCommands(Command& root, std::ostream& out);

}  // namespace morvalen::cli
