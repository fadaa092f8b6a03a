#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace morvalen::cli {

// Adds what every command-line program gets for free: a -h/--help flag on
// each command, and the "help", "completion" and hidden "__complete" commands.
// Call once, after all commands are attached to `root`.
void AddGeneratedCommands(Command& root, std::ostream& out);

// Runs the command named by `args` (without the program name) and returns the
// process exit status. Help goes to `out`; "Error:" lines and usage to `err`.
int Run(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace morvalen::cli
