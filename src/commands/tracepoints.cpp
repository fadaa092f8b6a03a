#include <fmt/format.h>

#include "commands/messages.hpp"
#include "commands/registry.hpp"
#include "profiler/tracepoint.hpp"
#include "utils/terminal_text.hpp"
#include "utils/url.hpp"

namespace morvalen::commands {

namespace {

constexpr const char* kTracepointCreateLong =
    "Tracepoint rules allow you to significantly increase the number of sampled traces for a given transaction and "
    "even include additional filters.\n\n"
    "In cases where you are investigating the performance of one or a handful of transactions for optimization, this "
    "gives you much more detailed data to look at.\n\n"
    "Examples:\n\n"
    "\tmorvalen tracepoint create acme/myproject42 \"search\"\n"
    "\tmorvalen tracepoint create acme/myproject42 \"search\" --min-response-time-ms=500\n"
    "\tmorvalen tracepoint create acme/myproject42 \"search\" --http-code=404\n"
    "\tmorvalen tracepoint create acme/myproject42 \"search\" --http-method=POST\n"
    "\tmorvalen tracepoint create acme/myproject42 \"search\" --http-host=shop.example.com\n"
    "\tmorvalen tracepoint create acme/myproject42 \"search\" --duration-minutes=60\n"
    "\tmorvalen tracepoint create acme/myproject42 \"search\" --enable-callgraph --callgraph-duration=full\n";

profiler::AddTracepointRequest buildRequest(const cli::Invocation& inv) {
    const cli::FlagSet& flags = inv.flags;
    profiler::AddTracepointRequest tracepoint;
    tracepoint.Transaction = inv.args[1];
    tracepoint.Environment = flags.GetString("environment");
    tracepoint.Service = flags.GetString("service");
    tracepoint.Duration = flags.GetInt("duration-minutes");
    tracepoint.FilterThresholdMs = flags.GetInt("min-response-time-ms");
    tracepoint.FilterThresholdMemoryMb = flags.GetInt("min-memory-usage-mb");
    tracepoint.EnableCallgraph = flags.GetBool("enable-callgraph");
    tracepoint.NotificationPersonalEmail = !flags.GetBool("disable-notification");
    tracepoint.CallgraphDuration = profiler::CallgraphDurationCode(flags.GetString("callgraph-duration"));
    tracepoint.NotifyOnCompletion = tracepoint.NotificationPersonalEmail;
    // Fixed order, whatever the order of the flags.
    for (const auto& [flag, name] : {std::pair{"http-method", "http.method"}, std::pair{"http-host", "http.host"},
                                     std::pair{"http-url", "http.url"}}) {
        if (auto value = flags.GetString(flag); !value.empty()) tracepoint.Annotations.push_back({name, value});
    }
    if (auto code = flags.GetInt("http-code"); code > 0)
        tracepoint.Annotations.push_back({"http.status", std::to_string(code)});
    return tracepoint;
}

cli::Status createTracepoint(Context& ctx, const cli::Invocation& inv) {
    auto loaded = ctx.settings.GetSettings();
    if (loaded.error) {
        PrintMissingSettings(ctx.out, "running traces.", loaded.value.ShownEndpoint(), " to continue");
        return std::unexpected(cli::NewCommandError(10, *loaded.error));
    }
    const profiler::Settings& settings = loaded.value;
    const profiler::Application* application = settings.FindApplication(inv.args[0]);
    if (application == nullptr) {
        PrintUnknownProject(ctx.out, settings, inv.args[0]);
        return std::unexpected(cli::NewCommandError(12, "Failed to fetch application settings"));
    }
    auto created = profiler::AddTracepoint(ctx.backend, settings, *application, buildRequest(inv));
    if (!created) return std::unexpected(cli::PlainError(created.error()));

    const std::string project = settings.ShownEndpoint() + "/o/" + utils::PathEscape(application->Organization) + "/" +
                                utils::PathEscape(application->Name);
    ctx.out << "New Tracepoint created!\n\n"
            << "It can take a few minutes until the tracepoint configuration is synchronized to all active servers.\n"
            << "You can then see traces collected for this tracepoint inside Morvalen:\n\n"
            << "   Summary: " << project << "/traces/boosts\n"
            << "   Traces: " << project << "/traces?cid=" << utils::ForTerminal(created->ReferenceId) << "\n";
    return {};
}

cli::Completion completeTracepointCreateArgs(Context& ctx, const cli::Invocation& inv) {
    cli::Completion completion{{}, {}, cli::kDirectiveNoFileComp};
    if (inv.args.empty()) {
        if (auto loaded = ctx.settings.GetSettings(); !loaded.error)
            completion.candidates = loaded.value.ProjectNames();
    } else if (inv.args.size() == 1) {
        completion.hints = {"You must specify a transaction name"};
    }
    return completion;
}

void attachTracepoint(cli::Command& root, Context& ctx) {
    using cli::FlagType;
    cli::Command tracepointCreateCmd("create [flags] <project> <transaction>",
                                     "Create a tracepoint rule to affect trace sampling.");
    tracepointCreateCmd.aliases = {"boost"};
    tracepointCreateCmd.longHelp = kTracepointCreateLong;
    tracepointCreateCmd.argRule = cli::ArgRule::Exactly(2);
    cli::FlagSet& flags = tracepointCreateCmd.flags;
    flags.Add({"min-response-time-ms", 't', FlagType::Int, "0",
               "Tracepoint rule only collects trace if minimum response time of specified ms is exceeded."});
    flags.Add({"min-memory-usage-mb", 'm', FlagType::Int, "0",
               "Tracepoint rule only collects trace if minimum memory usage of specified MB is exceeded."});
    flags.Add({"duration-minutes", 'd', FlagType::Int, "60",
               "Duration in minutes the tracepoit runs for. Minimum 10 minutes, maximum depends on license."});
    flags.Add({"http-code", 0, FlagType::Int, "0",
               "Tracepoint rule collects trace if HTTP status code matches the given code."});
    flags.Add({"http-method", 0, FlagType::String, "",
               "Tracepoint rule collects trace if HTTP method is a match to the configured value."});
    flags.Add(
        {"http-host", 0, FlagType::String, "", "Tracepoint rule collects trace if HTTP host matches the given value."});
    flags.Add(
        {"http-url", 0, FlagType::String, "", "Tracepoint rule collects trace if HTTP url matches the given value."});
    flags.Add({"environment", 'e', FlagType::String, "production",
               "Which environment should the tracepoint be activated on"});
    flags.Add({"service", 's', FlagType::String, "", "Which service should the tracepoint be activated on"});
    flags.Add({"disable-notification", 0, FlagType::Bool, "false",
               "Disable the summary notification to your personal e-mail?"});
    flags.Add({"enable-callgraph", 0, FlagType::Bool, "false",
               "Enable the callgraph profiler for traces matching the tracepoint."});
    flags.Add({"callgraph-duration", 0, FlagType::String, "until-first",
               "Duration to enable callgraph profiler for: until-first, short, full"});
    tracepointCreateCmd.exclusiveFlagGroups.push_back({"min-response-time-ms", "min-memory-usage-mb"});
    tracepointCreateCmd.handler = [&ctx](const cli::Invocation& inv) { return createTracepoint(ctx, inv); };
    tracepointCreateCmd.completeArgs = [&ctx](const cli::Invocation& inv, const std::string&) {
        return completeTracepointCreateArgs(ctx, inv);
    };

    cli::Command tracepointCmd("tracepoint", "Manage trace triggering rules of a project");
    tracepointCmd.aliases = {"trace"};
    tracepointCmd.Add(std::move(tracepointCreateCmd));
    root.Add(std::move(tracepointCmd));
}

const bool registered = RegisterCommand(&attachTracepoint);

}  // namespace

}  // namespace morvalen::commands
