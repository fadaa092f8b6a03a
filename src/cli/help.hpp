#pragma once

#include <string>

#include "cli/command.hpp"

namespace morvalen::cli {

// The usage block: usage line, aliases, subcommands and flags.
std::string UsageText(const Command& command);

// The full help: the Long text (or the Short one), an empty line, the usage block.
std::string HelpText(const Command& command);

// The flag table of a command, one line per flag, sorted by name.
std::string FlagUsages(const FlagSet& flags);

}  // namespace morvalen::cli
