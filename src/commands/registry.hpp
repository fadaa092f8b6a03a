#pragma once

#include "cli/command.hpp"
#include "commands/context.hpp"

namespace morvalen::commands {

// Each command's source file registers a function that attaches the command
// to the root, so adding a command never means editing a central list:
//
//     const bool registered = RegisterCommand(&attachVersion);
using Registrar = void (*)(cli::Command& root, Context& ctx);

bool RegisterCommand(Registrar registrar);

// Calls every registered function, in a stable order.
void AttachRegisteredCommands(cli::Command& root, Context& ctx);

}  // namespace morvalen::commands
