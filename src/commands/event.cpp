/*
 * Creates an event in a project and prints a link to the page that shows it. The settings are
 * loaded first, the project is looked up in them, and only then is the event sent, so a failure in
 * either step returns before anything is created. The link is built last, because it needs the id
 * that the service assigns. The command built at the end binds its flags to a shared options
 * object and checks the number of arguments before the handler reads them by position.
 */
#include "commands/event.hpp"

#include <fmt/format.h>

#include <memory>

#include "commands/commands.hpp"
#include "commands/preambles.hpp"
#include "profiler/event.hpp"
#include "profiler/links.hpp"
#include "utils/json.hpp"
#include "utils/url.hpp"

namespace morvalen::commands {

namespace {

// NOLINTBEGIN(readability-identifier-naming): wire records keep PascalCase members (README, Naming)
// What `event create --format json` prints.
struct CreatedEventOutput {
    // The order of these members matters: RunEventCreate fills them by position, and since six of
    // the seven are strings, two swapped ones would still compile.
    std::int64_t Id = 0;
    std::string Project;
    std::string Type;
    std::string Title;
    std::string Environment;
    std::string Service;
    std::string Url;

    using R = CreatedEventOutput;
    // The keys are what scripts read from the JSON output, for example the url key.
    static constexpr auto kFields = utils::Describe(
        "CreatedEvent", utils::Field{"id", &R::Id}, utils::Field{"project", &R::Project},
        utils::Field{"type", &R::Type}, utils::Field{"title", &R::Title}, utils::Field{"environment", &R::Environment},
        utils::Field{"service", &R::Service}, utils::Field{"url", &R::Url});
};
// NOLINTEND(readability-identifier-naming)

constexpr const char* kEventCreateLong =
    "Create an event in the project that allows comparing performance\n"
    "before and after.\n\n"
    "Example:\n\n"
    "  morvalen event create -m 15 acme/myproject42 release \"Deployed v1.7.5\"\n\n"
    "    or without [flags]\n\n"
    "  morvalen event create acme/myproject42 release \"Deployed v1.7.5\"";

cli::Completion completeEventCreateArgs(Context& ctx, const cli::Invocation& inv) {
    cli::Completion completion{{}, {}, cli::kDirectiveNoFileComp};
    // The count of arguments already given tells which one is being completed: 0 means the
    // project, 1 the event type, 2 the title. The optional description gets no suggestions.
    switch (inv.args.size()) {
        case 0: completion.candidates = ProjectNameCandidates(ctx); break;
        case 1: completion.candidates = {"release", "marker", "maintenance", "down"}; break;
        // A title is free text, so the user gets a hint instead of candidates to pick from.
        case 2: completion.hints = {"You must provide an event title"}; break;
        default: break;
    }
    return completion;
}

}  // namespace

cli::Status RunEventCreate(Context& ctx, const EventCreateOptions& options, const std::vector<std::string>& args) {
    auto settings = LoadSettingsOrExplain(ctx, "creating events.", " to continue.");
    if (!settings) return std::unexpected(settings.error());
    auto application = FindProjectOrExplain(ctx, *settings, args[0], "Failed to fetch project settings");
    if (!application) return std::unexpected(application.error());

    profiler::Event event;
    // The arguments are read without a size check; the rule of three to four arguments in
    // NewEventCmd is what makes the first three indexes valid.
    event.Type = args[1];
    event.Name = args[2];
    event.Environment = options.environment;
    event.Service = options.service;
    event.CompareAfterMinutes = options.compareAfterMinutes;
    // A non-empty --description wins over the fourth argument.
    event.Description = options.description.empty() && args.size() == 4 ? args[3] : options.description;

    // The first star opens the expected and the second follows what it holds to the application
    // itself.
    auto created = profiler::CreateEvent(ctx.backend, *settings, **application, event);
    if (!created) return std::unexpected(cli::NewCommandError(cli::ExitStatus::Failure, created.error()));
    // Id, environment and service are taken from the service's answer and not from the options.
    // The last two are escaped because they are free text: an "&" in a service name would
    // otherwise begin a new query parameter.
    const std::string url =
        fmt::format("{}/issues/release?error={}&env={}&s={}",
                    profiler::ProjectPage(settings->ShownEndpoint(), created->Application), created->Id,
                    utils::QueryEscape(created->Environment), utils::QueryEscape(created->Service));
    // The record mixes two sources: project, type and title repeat the request, while id,
    // environment and service come from the answer.
    if (options.format == "json") {
        // For pipelines: the object alone, so `jq -r .url` needs no scraping.
        const CreatedEventOutput result{created->Id,          args[0],          event.Type, event.Name,
                                        created->Environment, created->Service, url};
        ctx.out << utils::json::Write(utils::json::EncodeValue(result)) << "\n";
        return {};
    }
    ctx.out << "[OK] Event created\n"
            << "Go to " << url << "\n";
    return {};
}

cli::Command NewEventCmd(Context& ctx, const RunHook<EventCreateOptions>& run) {
    auto options = std::make_shared<EventCreateOptions>();
    cli::Command eventCreateCmd("create [flags] <project> <event_type> <title> [description]",
                                "Create Event in the Timeline of a project");
    eventCreateCmd.longHelp = kEventCreateLong;
    // RunEventCreate relies on this rule: it reads three arguments unconditionally and the fourth
    // only when there are exactly four.
    eventCreateCmd.argRule = cli::ArgRule::Between(3, 4);
    cli::FlagSet& flags = eventCreateCmd.flags;
    flags.Bind(&options->compareAfterMinutes, "compareAfterMinutes", 'm',
               "How long Morvalen waits in minutes to compare the before/after performance");
    flags.Bind(&options->description, "description", 'd', "Short description for your Event");
    flags.Bind(&options->environment, "environment", 'e', "Environment name to attach this event to");
    flags.Bind(&options->service, "service", 's', "Service name to attach this event to");
    // Only these two values are accepted, so RunEventCreate can treat whatever is not "json" as
    // text.
    flags.Bind(&options->format, "format", 0, {"text", "json"}, "Print the created event as 'text' or 'json'.");
    // The handler's copy of options keeps the flag targets alive after this function returns. A
    // run hook, when given, replaces RunEventCreate.
    eventCreateCmd.handler = [&ctx, options, run](const cli::Invocation& inv) {
        return run ? run(*options, inv.args) : RunEventCreate(ctx, *options, inv.args);
    };
    eventCreateCmd.completeArgs = [&ctx](const cli::Invocation& inv, const std::string&) {
        return completeEventCreateArgs(ctx, inv);
    };

    cli::Command eventCmd("event", "Manage events of a project");
    // The subcommand is moved, so it has to be complete by now, and the flags reference above must
    // not be used after this.
    eventCmd.Add(std::move(eventCreateCmd));
    return eventCmd;
}

}  // namespace morvalen::commands
