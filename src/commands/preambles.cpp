#include "commands/preambles.hpp"

#include "commands/messages.hpp"
#include "profiler/settings.hpp"

namespace morvalen::commands {

std::expected<profiler::Settings, cli::Error> LoadSettingsOrExplain(Context& ctx, std::string_view before,
                                                                    std::string_view visitSuffix) {
    auto loaded = ctx.settings.GetSettings();
    if (loaded.error) {
        PrintMissingSettings(ctx.out, before, loaded.value.ShownEndpoint(), visitSuffix);
        return std::unexpected(cli::NewCommandError(10, *loaded.error));
    }
    return std::move(loaded.value);
}

std::expected<const profiler::Application*, cli::Error> FindProjectOrExplain(Context& ctx,
                                                                             const profiler::Settings& settings,
                                                                             const std::string& name,
                                                                             std::string_view failure) {
    const profiler::Application* application = settings.FindApplication(name);
    if (application == nullptr) {
        PrintUnknownProject(ctx.out, settings, name);
        return std::unexpected(cli::NewCommandError(12, failure));
    }
    return application;
}

std::vector<std::string> ProjectNameCandidates(Context& ctx) {
    auto loaded = ctx.settings.GetSettings();
    if (loaded.error) return {};
    return loaded.value.ProjectNames();
}

}  // namespace morvalen::commands
