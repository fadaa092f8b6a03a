#pragma once

#include "cli/command.hpp"
#include "commands/context.hpp"

// The factories of the top-level commands, one per file of this folder. Each
// binds its flags to a typed options record and hands it to its run function.
namespace morvalen::commands {

cli::Command NewDoctorCmd(Context& ctx);
cli::Command NewEventCmd(Context& ctx);
cli::Command NewHistoryCmd(Context& ctx);
cli::Command NewImportCmd(Context& ctx);
cli::Command NewListCmd(Context& ctx);
cli::Command NewRunCmd(Context& ctx);
cli::Command NewTracepointCmd(Context& ctx);
cli::Command NewVersionCmd(Context& ctx);

}  // namespace morvalen::commands
