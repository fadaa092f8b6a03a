/*
 * Builds the `tracepoint` command with its `create` subcommand and carries out the creation. Flags
 * are written into one shared TracepointCreateOptions, which the handler passes on with the two
 * arguments. RunTracepointCreate loads the settings, finds the project, sends the request made by
 * buildRequest and prints links to the result as text or JSON. Each of the first three steps needs
 * the result of the one before it, and the first failure ends the command.
 */
#include "commands/tracepoints.hpp"

#include <memory>

#include "commands/commands.hpp"
#include "commands/preambles.hpp"
#include "profiler/links.hpp"
#include "utils/json.hpp"
#include "profiler/tracepoint.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::commands {

namespace {

// NOLINTBEGIN(readability-identifier-naming): wire records keep PascalCase members (README, Naming)
// What `tracepoint create --format json` prints.
struct CreatedTracepointOutput {
    // kFields below ties each member to its JSON key, so a new member must be added there too to
    // be printed.
    std::int64_t Id = 0;
    std::string Project;
    std::string Transaction;
    std::string SummaryUrl;
    std::string TracesUrl;

    using R = CreatedTracepointOutput;
    static constexpr auto kFields =
        utils::Describe("CreatedTracepoint", utils::Field{"id", &R::Id}, utils::Field{"project", &R::Project},
                        utils::Field{"transaction", &R::Transaction}, utils::Field{"summaryUrl", &R::SummaryUrl},
                        utils::Field{"tracesUrl", &R::TracesUrl});
};
// NOLINTEND(readability-identifier-naming)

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

// Copies the options into the wire record without checking them; a threshold whose flag was not
// given goes out as 0.
profiler::AddTracepointRequest buildRequest(const TracepointCreateOptions& options, const std::string& transaction) {
    profiler::AddTracepointRequest tracepoint;
    tracepoint.Transaction = transaction;
    tracepoint.Environment = options.environment;
    tracepoint.Service = options.service;
    tracepoint.Duration = options.durationMinutes;
    tracepoint.FilterThresholdMs = options.minResponseTimeMs;
    tracepoint.FilterThresholdMemoryMb = options.minMemoryUsageMb;
    tracepoint.EnableCallgraph = options.enableCallgraph;
    // The flag is negative and the record positive: without --disable-notification this is true,
    // and NotifyOnCompletion below takes the same value.
    tracepoint.NotificationPersonalEmail = !options.disableNotification;
    tracepoint.CallgraphDuration = profiler::CallgraphDurationCode(options.callgraphDuration);
    tracepoint.NotifyOnCompletion = tracepoint.NotificationPersonalEmail;
    // Fixed order, whatever the order of the flags.
    for (const auto& [value, name] :
         {std::pair{&options.httpMethod, "http.method"}, std::pair{&options.httpHost, "http.host"},
          std::pair{&options.httpUrl, "http.url"}}) {
        // The pairs hold pointers to the option strings, so no text is copied until a filter is
        // really set. An empty value means that the filter was not given and adds no annotation.
        if (!value->empty()) tracepoint.Annotations.push_back({name, *value});
    }
    // 0 stands for no status filter, so a negative code is left out as well. The code travels as
    // text: 404 becomes "404".
    if (options.httpCode > 0) tracepoint.Annotations.push_back({"http.status", std::to_string(options.httpCode)});
    return tracepoint;
}

// Completes by position: project names for the first argument, a hint for the second, and nothing
// after that. The directive is set in each case, so that the shell does not offer file names
// instead.
cli::Completion completeTracepointCreateArgs(Context& ctx, const cli::Invocation& inv) {
    cli::Completion completion{{}, {}, cli::kDirectiveNoFileComp};
    if (inv.args.empty()) {
        completion.candidates = ProjectNameCandidates(ctx);
    } else if (inv.args.size() == 1) {
        completion.hints = {"You must specify a transaction name"};
    }
    return completion;
}

}  // namespace

// Reads args[0] and args[1] without a check, so a caller must pass both; on the command line the
// rule of exactly two arguments sees to that.
cli::Status RunTracepointCreate(Context& ctx, const TracepointCreateOptions& options,
                                const std::vector<std::string>& args) {
    auto settings = LoadSettingsOrExplain(ctx, "running traces.", " to continue");
    if (!settings) return std::unexpected(settings.error());
    auto application = FindProjectOrExplain(ctx, *settings, args[0], "Failed to fetch application settings");
    if (!application) return std::unexpected(application.error());
    // The application is a pointer inside an expected, hence the double dereference: one for the
    // expected, one for the pointer.
    auto created = profiler::AddTracepoint(ctx.backend, *settings, **application, buildRequest(options, args[1]));
    if (!created) return std::unexpected(cli::PlainError(created.error()));

    // The links are built once, ahead of the choice of format, so that both outputs show the same
    // ones.
    const std::string project = profiler::ProjectPage(settings->ShownEndpoint(), **application);
    const std::string summaryUrl = project + "/traces/boosts";
    // The reference comes from the service's answer and is printed, so it goes through ForTerminal
    // first.
    const std::string tracesUrl = project + "/traces?cid=" + utils::ForTerminal(created->ReferenceId);
    if (options.format == "json") {
        // For pipelines: the object alone, with the two links the text shows.
        const CreatedTracepointOutput result{created->Id, args[0], args[1], summaryUrl, tracesUrl};
        // Returns right after the object, because any further text on this stream would break a
        // consumer that parses it as JSON.
        ctx.out << utils::json::Write(utils::json::EncodeValue(result)) << "\n";
        return {};
    }
    ctx.out << "New Tracepoint created!\n\n"
            << "It can take a few minutes until the tracepoint configuration is synchronized to all active servers.\n"
            << "You can then see traces collected for this tracepoint inside Morvalen:\n\n"
            << "   Summary: " << summaryUrl << "\n"
            << "   Traces: " << tracesUrl << "\n";
    return {};
}

// `run` replaces the real action when it is set, so the parsing of flags and arguments can be used
// without contacting the service.
cli::Command NewTracepointCmd(Context& ctx, const RunHook<TracepointCreateOptions>& run) {
    // On the heap and shared, because the flags hold pointers into the options and the handler
    // reads them after this function has returned. Moving the command later leaves those addresses
    // unchanged.
    auto options = std::make_shared<TracepointCreateOptions>();
    cli::Command tracepointCreateCmd("create [flags] <project> <transaction>",
                                     "Create a tracepoint rule to affect trace sampling.");
    tracepointCreateCmd.aliases = {"boost"};
    tracepointCreateCmd.longHelp = kTracepointCreateLong;
    tracepointCreateCmd.argRule = cli::ArgRule::Exactly(2);
    // Refers into tracepointCreateCmd, so all flags must be bound before the command is moved into
    // its parent below.
    cli::FlagSet& flags = tracepointCreateCmd.flags;
    flags.Bind(&options->minResponseTimeMs, "min-response-time-ms", 't',
               "Tracepoint rule only collects trace if minimum response time of specified ms is exceeded.");
    flags.Bind(&options->minMemoryUsageMb, "min-memory-usage-mb", 'm',
               "Tracepoint rule only collects trace if minimum memory usage of specified MB is exceeded.");
    // "tracepoit" is kept as users and scripts know this text.
    flags.Bind(&options->durationMinutes, "duration-minutes", 'd',
               "Duration in minutes the tracepoit runs for. Minimum 10 minutes, maximum depends on license.");
    flags.Bind(&options->httpCode, "http-code", 0,
               "Tracepoint rule collects trace if HTTP status code matches the given code.");
    flags.Bind(&options->httpMethod, "http-method", 0,
               "Tracepoint rule collects trace if HTTP method is a match to the configured value.");
    flags.Bind(&options->httpHost, "http-host", 0,
               "Tracepoint rule collects trace if HTTP host matches the given value.");
    flags.Bind(&options->httpUrl, "http-url", 0, "Tracepoint rule collects trace if HTTP url matches the given value.");
    flags.Bind(&options->environment, "environment", 'e', "Which environment should the tracepoint be activated on");
    flags.Bind(&options->service, "service", 's', "Which service should the tracepoint be activated on");
    flags.Bind(&options->disableNotification, "disable-notification", 0,
               "Disable the summary notification to your personal e-mail?");
    flags.Bind(&options->enableCallgraph, "enable-callgraph", 0,
               "Enable the callgraph profiler for traces matching the tracepoint.");
    // Not a choice: an unknown value is sent as "until-first" (CallgraphDurationCode).
    flags.Bind(&options->callgraphDuration, "callgraph-duration", 0,
               "Duration to enable callgraph profiler for: until-first, short, full");
    flags.Bind(&options->format, "format", 0, {"text", "json"}, "Print the created rule as 'text' or 'json'.");
    // The names must match the ones bound above, as the group refers to its flags by text.
    tracepointCreateCmd.exclusiveFlagGroups.push_back({"min-response-time-ms", "min-memory-usage-mb"});
    // `options` and `run` are captured by value and live as long as the handler; `ctx` is captured
    // by reference and must outlive the command.
    tracepointCreateCmd.handler = [&ctx, options, run](const cli::Invocation& inv) {
        return run ? run(*options, inv.args) : RunTracepointCreate(ctx, *options, inv.args);
    };
    // Only the arguments parsed so far decide what is offered; the word being typed is ignored
    // here.
    tracepointCreateCmd.completeArgs = [&ctx](const cli::Invocation& inv, const std::string&) {
        return completeTracepointCreateArgs(ctx, inv);
    };

    cli::Command tracepointCmd("tracepoint", "Manage trace triggering rules of a project");
    tracepointCmd.aliases = {"trace"};
    // Moved in last, once flags, handler and completion are in place; tracepointCreateCmd must not
    // be used after this.
    tracepointCmd.Add(std::move(tracepointCreateCmd));
    return tracepointCmd;
}

}  // namespace morvalen::commands
