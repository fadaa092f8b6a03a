/*
 * Loads settings and looks up projects on behalf of commands, turning a failure into an
 * explanation on `ctx.out` and an error that carries the exit status. LoadSettingsOrExplain passes
 * a failed load to ExplainMissingSettings, which ends in SettingsNotLoaded, so both give the same
 * status. The completion helpers write no explanation and answer a failed load with an empty list.
 */
#include "commands/preambles.hpp"

#include "commands/messages.hpp"
#include "commands/time_limits.hpp"
#include "profiler/backend.hpp"
#include "profiler/settings.hpp"
#include "utils/network_module.hpp"
#include "utils/redaction.hpp"

namespace morvalen::commands {

std::expected<profiler::Settings, cli::Error> LoadSettingsOrExplain(Context& ctx, std::string_view before,
                                                                    std::string_view visitSuffix) {
    auto loaded = ctx.settings.FetchSettings();
    if (loaded.error) {
        // The value is read even on failure, because it still supplies the endpoint for the Visit
        // line.
        return std::unexpected(
            ExplainMissingSettings(ctx, *loaded.error, loaded.value.ShownEndpoint(), before, visitSuffix));
    }
    // A member of a local is not moved implicitly: without std::move the settings would be copied.
    return std::move(loaded.value);
}

cli::Error ExplainMissingSettings(Context& ctx, const std::string& error, std::string_view endpoint,
                                  std::string_view before, std::string_view visitSuffix) {
    // Without the network module no settings were asked for: importing them would not help.
    if (!ctx.settings.TokenFromEnvironment() && !utils::IsNetworkModuleError(error))
        PrintMissingSettings(ctx.out, before, endpoint, visitSuffix);
    // Reached whether or not the block was printed, so the error text is never lost.
    return SettingsNotLoaded(error);
}

cli::Error SettingsNotLoaded(const std::string& error) {
    return cli::NewCommandError(cli::ExitStatus::SettingsNotLoaded, error);
}

std::expected<const profiler::Application*, cli::Error> FindProjectOrExplain(Context& ctx,
                                                                             const profiler::Settings& settings,
                                                                             const std::string& name,
                                                                             std::string_view failure) {
    const profiler::Application* application = settings.FindApplication(name);
    if (application == nullptr) {
        PrintUnknownProject(ctx.out, settings, name);
        return std::unexpected(cli::NewCommandError(cli::ExitStatus::UnknownProject, failure));
    }
    return application;
}

namespace {

// A name holding a secret would only show masked ("acme/****"): it is not offered.
std::vector<std::string> withoutSecrets(Context& ctx, std::vector<std::string> names) {
    const std::vector<std::string> secrets = ctx.settings.KnownSecrets(profiler::StoredToken::Read);
    // A name is dropped as soon as masking changes it: with the secret "abc", "acme/abc" goes and
    // "acme/shop" stays.
    std::erase_if(names, [&secrets](const std::string& name) { return utils::MaskSecrets(name, secrets) != name; });
    return names;
}

}  // namespace

std::vector<std::string> ProjectNameCandidates(Context& ctx) {
    // Needs a name to live until the function returns; a temporary would be destroyed before the
    // fetch below.
    const profiler::RequestTimeLimit limit(ctx.backend, kCompletionTimeLimit);
    auto loaded = ctx.settings.FetchSettings();
    if (loaded.error) return {};
    return withoutSecrets(ctx, loaded.value.ProjectNames());
}

std::vector<std::string> StoredProjectNameCandidates(Context& ctx) {
    const auto stored = ctx.settings.ReadStoredSettings();
    if (stored.error) return {};
    return withoutSecrets(ctx, stored.value.ProjectNames());
}

}  // namespace morvalen::commands
