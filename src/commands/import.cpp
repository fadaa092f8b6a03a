#include "commands/import.hpp"

#include <memory>

#include "commands/commands.hpp"
#include "commands/messages.hpp"
#include "profiler/settings.hpp"

namespace morvalen::commands {

cli::Status RunImport(Context& ctx, const ImportOptions& options, const std::vector<std::string>& args) {
    std::string endpoint = options.endpoint;
    std::string token;
    const bool tokenGiven = !args.empty();
    if (tokenGiven) {
        token = args[0];
    } else {
        const bool hasSettings = ctx.settings.HasSettings();
        profiler::Partial<profiler::Settings> stored;
        if (hasSettings) stored = ctx.settings.GetSettings();
        if (!hasSettings || stored.error) {
            ctx.out << "You have not specified a token to import your settings with.\n"
                    << "Visit " << ImportSettingsUrl(profiler::kDefaultEndpoint) << " for details.\n"
                    << (hasSettings ? "" : "\n");
            return std::unexpected(cli::NewCommandError(1, "Missing token to import settings"));
        }
        // The stored endpoint wins over --endpoint when re-importing.
        endpoint = stored.value.Endpoint();
        token = stored.value.Token;
    }
    if (token.starts_with("https://")) {
        return std::unexpected(
            cli::NewCommandError(1, "Configuring the CLI with a URL is not supported anymore in v0.4 and upwards"));
    }
    if (auto valid = profiler::CheckToken(token); !valid) {
        return std::unexpected(cli::NewCommandError(1, "Could not import settings with given token: " + valid.error()));
    }
    auto fetched = ctx.backend.FetchSettings(token, endpoint);
    if (fetched.error) {
        return std::unexpected(
            cli::NewCommandError(2, "Could not import settings with given token: " + *fetched.error));
    }
    if (auto saved = ctx.settings.Save(fetched.value); !saved) {
        return std::unexpected(cli::NewCommandError(3, "Could not write settings to disk: " + saved.error()));
    }
    ctx.settings.WriteRunHistory({});
    ctx.out << (tokenGiven ? "[OK] Imported settings for Morvalen Profiler CLI.\n"
                           : "[OK] Re-imported settings for existing Morvalen Profiler CLI token.\n")
            << "You can now start profiling with 'morvalen run <args>'\n";
    return {};
}

cli::Command NewImportCmd(Context& ctx) {
    auto options = std::make_shared<ImportOptions>();
    cli::Command importCmd("import <token>", "Import your profiling settings");
    importCmd.longHelp = "Import your profiling settings (saved into ~/.morvalen/settings.json).";
    importCmd.argRule = cli::ArgRule::AtMost(1);
    importCmd.flags.Bind(&options->endpoint, "endpoint", 0, "Morvalen endpoint to import data from.");
    importCmd.handler = [&ctx, options](const cli::Invocation& inv) { return RunImport(ctx, *options, inv.args); };
    return importCmd;
}

}  // namespace morvalen::commands
