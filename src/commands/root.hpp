#pragma once

#include <string>
#include <vector>

#include "commands/context.hpp"

namespace morvalen::commands {

// Runs the command line `args` (without the program name) and returns the
// exit status the process ends with.
int RunCommandLine(Context& ctx, const std::vector<std::string>& args);

// The entry point's single call: runs the process's command line and ends the
// process with the command's exit status.
[[noreturn]] void Execute(const std::string& version, int argc, char** argv);

}  // namespace morvalen::commands
