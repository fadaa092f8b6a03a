#pragma once

#include <string>
#include <vector>

#include "commands/context.hpp"

namespace morvalen::commands {

// Runs the command line `args` (without the program name) and returns the
// exit status the process ends with.
int RunCommandLine(Context& ctx, const std::vector<std::string>& args);

// The entry point's single call: runs the process's command line with the
// real streams, environment, service client and programs, and returns the
// exit status for main to return (so every destructor runs).
int Execute(const std::string& version, int argc, char** argv);

}  // namespace morvalen::commands
