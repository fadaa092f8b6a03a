#include <memory>

#include "commands/commands.hpp"
#include "commands/list.hpp"
#include "commands/messages.hpp"
#include "commands/preambles.hpp"
#include "profiler/settings.hpp"
#include "utils/json.hpp"

namespace morvalen::commands {

namespace {

// NOLINTBEGIN(readability-identifier-naming): wire records keep PascalCase members (README, Naming)
// A project as `list --format json` prints it; the signature stays out of scripts' reach.
struct ListedProject {
    std::string Project;
    std::string Organization;
    std::string Name;
    std::vector<std::string> AvailableHosts;

    using R = ListedProject;
    static constexpr auto kFields = utils::Describe(
        "ListedProject", utils::Field{"project", &R::Project}, utils::Field{"organization", &R::Organization},
        utils::Field{"name", &R::Name}, utils::Field{"availableHosts", &R::AvailableHosts});
};
// NOLINTEND(readability-identifier-naming)

// One object per project, by name.
std::vector<ListedProject> listedProjects(const profiler::Settings& settings) {
    std::vector<ListedProject> projects;
    for (const auto& name : settings.ProjectNames()) {
        const profiler::Application& application = *settings.FindApplication(name);
        projects.push_back({name, application.Organization, application.Name,
                            application.AvailableHosts.value_or(std::vector<std::string>{})});
    }
    return projects;
}

}  // namespace

cli::Status RunList(Context& ctx, const ListOptions& options) {
    const bool json = options.format == "json";
    if (json) {
        // Standard output carries the data only, so a failure shows on standard error alone.
        auto loaded = ctx.settings.FetchSettings();
        if (loaded.error) return std::unexpected(SettingsNotLoaded(*loaded.error));
        ctx.out << utils::json::Write(utils::json::EncodeValue(listedProjects(loaded.value))) << "\n";
        return {};
    }
    auto settings = LoadSettingsOrExplain(ctx, "listing projects.", " to continue");
    if (!settings) return std::unexpected(settings.error());
    ctx.out << "You currently have the following " << settings->ProjectNames().size() << " project(s) configured:\n";
    PrintProjectLines(ctx.out, *settings);
    // "you my need" is kept as users and scripts know this text.
    ctx.out << "\n\nIf you are missing a project you my need to reimport the settings.\n"
            << "Visit " << ImportSettingsUrl(settings->ShownEndpoint()) << " for more information.\n";
    return {};
}

cli::Command NewListCmd(Context& ctx, const RunHook<ListOptions>& run) {
    auto options = std::make_shared<ListOptions>();
    cli::Command listCmd("list", "Print a list of all available projects");
    listCmd.longHelp = "Print a list of all projects that are currently connected to this CLI.";
    listCmd.argRule = cli::ArgRule::None();
    listCmd.flags.Bind(&options->format, "format", 0, {"text", "json"}, "Print the projects as 'text' or 'json'.");
    listCmd.handler = [&ctx, options, run](const cli::Invocation& inv) {
        return run ? run(*options, inv.args) : RunList(ctx, *options);
    };
    return listCmd;
}

}  // namespace morvalen::commands
