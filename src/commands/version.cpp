#include "commands/registry.hpp"

namespace morvalen::commands {

namespace {

void attachVersion(cli::Command& root, Context& ctx) {
    cli::Command versionCmd("version", "Print the version of Morvalen CLI");
    versionCmd.longHelp = "Prints the version of Morvalen CLI then quits.";
    versionCmd.argRule = cli::ArgRule::None();
    versionCmd.handler = [&ctx](const cli::Invocation&) -> cli::Status {
        ctx.out << ctx.version << "\n";
        return {};
    };
    root.Add(std::move(versionCmd));
}

const bool registered = RegisterCommand(&attachVersion);

}  // namespace

}  // namespace morvalen::commands
