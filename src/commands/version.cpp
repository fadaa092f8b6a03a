/*
 * Builds the `version` command, which takes no arguments and writes the context's version and a
 * line end to its output.
 */
#include "commands/commands.hpp"

namespace morvalen::commands {

cli::Command NewVersionCmd(Context& ctx) {
    cli::Command versionCmd("version", "Print the version of Morvalen CLI");
    versionCmd.longHelp = "Prints the version of Morvalen CLI then quits.";
    versionCmd.argRule = cli::ArgRule::None();
    // Captures ctx by reference, so ctx must outlive the command.
    versionCmd.handler = [&ctx](const cli::Invocation&) -> cli::Status {
        ctx.out << ctx.version << "\n";
        return {};
    };
    return versionCmd;
}

}  // namespace morvalen::commands
