#pragma once

#include <string>

#include "cli/command.hpp"

namespace morvalen::cli {

// The usage block: usage line, aliases, subcommands and flags.
std::string UsageText(const Command& command);

// The full help: the Long text (or the Short one), an empty line, the usage block.
std::string HelpText(const Command& command);

// The flag table of a command, one line per flag, sorted by name. A word in
// backquotes in a flag's usage names its value: "to this `file`" shows as
// "--export-json file   ... to this file".
std::string FlagUsages(const FlagSet& flags);

// A flag's usage without the backquotes that name its value.
std::string UnquotedUsage(const Flag& flag);

}  // namespace morvalen::cli
