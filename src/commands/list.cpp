#include "commands/commands.hpp"
#include "commands/messages.hpp"
#include "commands/preambles.hpp"

namespace morvalen::commands {

namespace {

cli::Status RunList(Context& ctx) {
    auto settings = LoadSettingsOrExplain(ctx, "listing projects.", " to continue");
    if (!settings) return std::unexpected(settings.error());
    ctx.out << "You currently have the following " << settings->ProjectNames().size() << " project(s) configured:\n";
    PrintProjectLines(ctx.out, *settings);
    // "you my need" is kept as users and scripts know this text.
    ctx.out << "\n\nIf you are missing a project you my need to reimport the settings.\n"
            << "Visit " << ImportSettingsUrl(settings->ShownEndpoint()) << " for more information.\n";
    return {};
}

}  // namespace

cli::Command NewListCmd(Context& ctx) {
    cli::Command listCmd("list", "Print a list of all available projects");
    listCmd.longHelp = "Print a list of all projects that are currently connected to this CLI.";
    listCmd.argRule = cli::ArgRule::None();
    listCmd.handler = [&ctx](const cli::Invocation&) { return RunList(ctx); };
    return listCmd;
}

}  // namespace morvalen::commands
