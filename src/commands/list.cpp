#include "commands/messages.hpp"
#include "commands/registry.hpp"

namespace morvalen::commands {

namespace {

cli::Status list(Context& ctx) {
    auto loaded = ctx.settings.GetSettings();
    if (loaded.error) {
        PrintMissingSettings(ctx.out, "listing projects.", loaded.value.ShownEndpoint(), " to continue");
        return std::unexpected(cli::NewCommandError(10, *loaded.error));
    }
    const auto& settings = loaded.value;
    ctx.out << "You currently have the following " << settings.ProjectNames().size() << " project(s) configured:\n";
    PrintProjectLines(ctx.out, settings);
    ctx.out << "\n\nIf you are missing a project you my need to reimport the settings.\n"
            << "Visit " << settings.ShownEndpoint() << "/user/cli-import-settings for more information.\n";
    return {};
}

void attachList(cli::Command& root, Context& ctx) {
    cli::Command listCmd("list", "Print a list of all available projects");
    listCmd.longHelp = "Print a list of all projects that are currently connected to this CLI.";
    listCmd.argRule = cli::ArgRule::None();
    listCmd.handler = [&ctx](const cli::Invocation&) { return list(ctx); };
    root.Add(std::move(listCmd));
}

const bool registered = RegisterCommand(&attachList);

}  // namespace

}  // namespace morvalen::commands
