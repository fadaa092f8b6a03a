#include <fmt/format.h>

#include "commands/messages.hpp"
#include "commands/registry.hpp"
#include "profiler/event.hpp"
#include "utils/terminal_text.hpp"
#include "utils/url.hpp"

namespace morvalen::commands {

namespace {

constexpr const char* kEventCreateLong =
    "Create an event in the project that allows comparing performance\n"
    "before and after.\n\n"
    "Example:\n\n"
    "  morvalen event create -m 15 acme/myproject42 release \"Deployed v1.7.5\"\n\n"
    "    or without [flags]\n\n"
    "  morvalen event create acme/myproject42 release \"Deployed v1.7.5\"";

cli::Error requestFailed(long status, const std::string& message) {
    return cli::NewCommandError(
        1, fmt::format("'Create Event' request failed\nServer Response [{}]: {}", status, message));
}

cli::Status createEvent(Context& ctx, const cli::Invocation& inv) {
    const std::string description = inv.flags.GetString("description");
    auto loaded = ctx.settings.GetSettings();
    if (loaded.error) {
        PrintMissingSettings(ctx.out, "creating events.", loaded.value.ShownEndpoint(), " to continue.");
        return std::unexpected(cli::NewCommandError(10, *loaded.error));
    }
    const profiler::Settings& settings = loaded.value;
    const std::string& appName = inv.args[0];
    const profiler::Application* application = settings.FindApplication(appName);
    if (application == nullptr) {
        PrintUnknownProject(ctx.out, settings, appName);
        return std::unexpected(cli::NewCommandError(12, "Failed to fetch project settings"));
    }

    profiler::Event event;
    event.Type = inv.args[1];
    event.Name = inv.args[2];
    event.Environment = inv.flags.GetString("environment");
    event.Service = inv.flags.GetString("service");
    event.CompareAfterMinutes = inv.flags.GetInt("compareAfterMinutes");
    // A non-empty --description wins over the fourth argument.
    event.Description = description.empty() && inv.args.size() == 4 ? inv.args[3] : description;

    auto response = ctx.backend.Post(settings, profiler::BackendClient::ProjectUrl(settings, *application, "events"),
                                     utils::json::Write(profiler::EncodeValue(event)));
    if (!response)
        return std::unexpected(cli::NewCommandError(1, "Error sending Create Event Request " + response.error()));

    if (response->status >= 400 && response->status <= 499) {
        profiler::EventCreatedError refusal;
        if (!utils::json::Read(response->body, refusal)) {
            return std::unexpected(cli::NewCommandError(
                1, fmt::format("'Create Event' request failed\nServer Error [{}]: {}", response->status,
                               utils::ForTerminal(response->body, utils::LineFeeds::Keep))));
        }
        return std::unexpected(requestFailed(response->status, utils::ForTerminal(refusal.Message)));
    }
    // Only a 2xx answer created the event; an unfollowed redirect or a server
    // error must not be reported as success.
    if (response->status < 200 || response->status > 299) {
        profiler::EventCreatedError failure;
        if (utils::json::Read(response->body, failure))
            return std::unexpected(requestFailed(response->status, utils::ForTerminal(failure.Message)));
        return std::unexpected(cli::NewCommandError(1, "Invalid JSON returned from 'Create Event' endpoint: " +
                                                           utils::ForTerminal(response->body, utils::LineFeeds::Keep)));
    }
    profiler::EventCreated created;
    if (!utils::json::Read(response->body, created)) {
        return std::unexpected(cli::NewCommandError(1, "Invalid JSON returned from 'Create Event' endpoint: " +
                                                           utils::ForTerminal(response->body, utils::LineFeeds::Keep)));
    }
    ctx.out << "[OK] Event created\n"
            << fmt::format("Go to {}/o/{}/issues/release?error={}&env={}&s={}\n", settings.ShownEndpoint(),
                           utils::ForTerminal(created.Application), created.Id, utils::QueryEscape(created.Environment),
                           utils::QueryEscape(created.Service));
    return {};
}

cli::Completion completeEventCreateArgs(Context& ctx, const cli::Invocation& inv) {
    cli::Completion completion{{}, {}, cli::kDirectiveNoFileComp};
    switch (inv.args.size()) {
        case 0:
            if (auto loaded = ctx.settings.GetSettings(); !loaded.error)
                completion.candidates = loaded.value.ProjectNames();
            break;
        case 1: completion.candidates = {"release", "marker", "maintenance", "down"}; break;
        case 2: completion.hints = {"You must provide an event title"}; break;
        default: break;
    }
    return completion;
}

void attachEvent(cli::Command& root, Context& ctx) {
    cli::Command eventCreateCmd("create [flags] <project> <event_type> <title> [description]",
                                "Create Event in the Timeline of a project");
    eventCreateCmd.longHelp = kEventCreateLong;
    eventCreateCmd.argRule = cli::ArgRule::Between(3, 4);
    eventCreateCmd.flags.Add({"compareAfterMinutes", 'm', cli::FlagType::Int, "90",
                              "How long Morvalen waits in minutes to compare the before/after performance"});
    eventCreateCmd.flags.Add({"description", 'd', cli::FlagType::String, "", "Short description for your Event"});
    eventCreateCmd.flags.Add(
        {"environment", 'e', cli::FlagType::String, "production", "Environment name to attach this event to"});
    eventCreateCmd.flags.Add({"service", 's', cli::FlagType::String, "", "Service name to attach this event to"});
    eventCreateCmd.handler = [&ctx](const cli::Invocation& inv) { return createEvent(ctx, inv); };
    eventCreateCmd.completeArgs = [&ctx](const cli::Invocation& inv, const std::string&) {
        return completeEventCreateArgs(ctx, inv);
    };

    cli::Command eventCmd("event", "Manage events of a project");
    eventCmd.Add(std::move(eventCreateCmd));
    root.Add(std::move(eventCmd));
}

const bool registered = RegisterCommand(&attachEvent);

}  // namespace

}  // namespace morvalen::commands
