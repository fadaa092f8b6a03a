#include "commands/run.hpp"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include "commands/commands.hpp"
#include "commands/messages.hpp"
#include "commands/preambles.hpp"
#include "commands/run_report.hpp"
#include "commands/run_setup.hpp"
#include "commands/time_limits.hpp"
#include "profiler/backend.hpp"
#include "profiler/command_line_arguments_parser.hpp"
#include "profiler/settings.hpp"
#include "utils/environment.hpp"
#include "utils/executable.hpp"

namespace morvalen::commands {

namespace {

constexpr const char* kRunLong =
    "Run a command and modify it to start profiling with the Morvalen Profiler.\n"
    "This means setting the environment variables that start the Profiler when\n"
    "calling a PHP CLI script. When executing curl and wget it adds\n"
    "the appropriate HTTP Headers to pass to the given site.\n\n"
    "Example:\n\n"
    "  Collect a profile for a PHP commandline script:\n\n"
    "    morvalen run [acme/myproject42] php script.php arg1\n\n"
    "  Collect a profile for an API call using curl:\n\n"
    "    morvalen run [acme/myproject42] curl "
    "https://shop.example.com/api/endpoint"
    "\n\n"
    "  Collect a profile for a PHP commandline script (with httpd user):\n\n"
    "    morvalen run [acme/myproject42] sudo --preserve-env -u www-data php script.php arg1\n\n"
    "Notes:\n\n"
    "  All flags must be passed *after* directly after the \"run\" subcommand\n"
    "  and before the project name, because otherwise they are passed onto\n"
    "  the executed/wrapped command.\n\n"
    "  Exit-codes are passed from the delegation command back to the shell\n"
    "  that executes morvalen run on all systems that support this (Linux).\n"
    "  On Darwin/MacOS we return the exit-code 4, when an error occurred\n"
    "  during the execution of the command.";

// "enviornment" is kept as users and scripts know this text.
constexpr const char* kSudoWarning =
    "\n%s[Morvalen] WARNING: sudo does not pass on the environment variable MORVALEN_SESSION required for activating "
    "the profiling to the command. You have to preserve the enviornment variables by passing -E or --preserve-env "
    "flag to sudo.%s";

// "NAME=" for each layer of the newest traces in the history: of the project
// named first in `args` when the history has it, else of every project.
std::vector<std::string> LayerLimitCandidates(Context& ctx, const std::vector<std::string>& args) {
    const profiler::RunHistory history = ctx.settings.ReadRunHistory();
    std::set<std::string> names;
    for (const auto& [project, traces] : history) {
        if (!args.empty() && history.contains(args.front()) && project != args.front()) continue;
        for (std::size_t i = 0; i < traces.size() && i < 5; ++i) {
            if (!traces[i].Layers) continue;
            for (const auto& [layer, time] : *traces[i].Layers) names.insert(layer + "=");
        }
    }
    return {names.begin(), names.end()};
}

}  // namespace

bool PreserveEnvEnabled(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(), [](const auto& a) { return a == "-E" || a == "--preserve-env"; });
}

void ActivateProfiling(const std::string& executable, const profiler::ProfilingHash& hash,
                       std::vector<std::string>& cmdArgs, std::vector<std::string>& envs) {
    switch (utils::HttpClientProgramOf(executable)) {
        case utils::HttpClientProgram::Curl:
            cmdArgs.insert(cmdArgs.begin(),
                           {"-H", "X-MORVALEN-REF: " + hash.Uuid, "-H", "X-MORVALEN-PROFILER: " + hash.Session});
            return;
        case utils::HttpClientProgram::Wget:
            // No shell is involved, so the header arguments carry no quotes.
            cmdArgs.insert(cmdArgs.begin(),
                           {"--header=X-MORVALEN-REF: " + hash.Uuid, "--header=X-MORVALEN-PROFILER: " + hash.Session});
            return;
        case utils::HttpClientProgram::Httpie:
            cmdArgs.push_back("X-MORVALEN-PROFILER:" + hash.Session);
            cmdArgs.push_back("X-MORVALEN-REF:" + hash.Uuid);
            return;
        case utils::HttpClientProgram::None: break;
    }
    // Inherited values are dropped so the child sees each name once, with the new value.
    std::erase_if(envs, [](const std::string& entry) {
        return entry.starts_with("MORVALEN_SESSION=") || entry.starts_with("MORVALEN_REF=");
    });
    envs.push_back("MORVALEN_SESSION=" + hash.Session);
    envs.push_back("MORVALEN_REF=" + hash.Uuid);
}

cli::Status RunWrappedCommand(Context& ctx, const std::string& path, const std::vector<std::string>& cmdArgs,
                              const std::vector<std::string>& envs, bool chatty, bool withInput) {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), cmdArgs.begin(), cmdArgs.end());
    const utils::Stream output = chatty ? utils::Stream::Inherit : utils::Stream::Null;
    ctx.out.flush();  // our lines come before the program's
    const utils::ProcessSpec launch{
        .path = path,
        .argv = argv,
        .env = envs,
        .in = withInput ? utils::Stream::Inherit : utils::Stream::Null,
        .out = output,
        .err = output,
        .forwardSignals = true,  // a signal meant for the run must not orphan the wrapped command
    };
    auto result = ctx.processes(launch);
    if (result && result->Succeeded()) return {};

    int status = static_cast<int>(cli::ExitStatus::ProgramNotStarted);
    std::string text;
    if (!result) {
        text = result.error();
    } else {
        status = result->signal ? -1 : result->exitCode;
        text = result->Describe();
    }
    if (!chatty) {
        ctx.out
            << "Re-run this command with the output flag 'morvalen run -o ...' to show stdout/stderr streams to find "
               "the error.\n";
    }
    return std::unexpected(cli::WrappedCommandError(status, text));
}

namespace {

// Lets a crontab or CI job switch --fail-open on for all of its runs.
bool failOpenFromEnvironment(const utils::Environment& env) {
    const std::string value = env.Get("MORVALEN_FAIL_OPEN");
    return !value.empty() && value != "0" && value != "false";
}

std::expected<std::string, cli::Error> resolveExecutable(Context& ctx, const profiler::ParsedArguments& parsed) {
    auto path = utils::LookPath(parsed.executable, ctx.env);
    if (path) return *path;
    return std::unexpected(cli::NewCommandError(
        cli::ExitStatus::ProgramNotFound,
        parsed.appName.empty() ? fmt::format("No valid project name was specified. Assuming '{}' is the command "
                                             "name, which is not valid:\n{}",
                                             parsed.executable, path.error())
                               : "Invalid command name: " + path.error()));
}

// The end of every run that starts the command, profiled or not.
cli::Status execWrapped(Context& ctx, const std::string& executable, const std::string& path,
                        const std::vector<std::string>& cmdArgs, const std::vector<std::string>& envs, bool chatty,
                        bool withInput = true) {
    if (executable == "sudo" && !PreserveEnvEnabled(cmdArgs)) {
        const bool colour = ctx.env.Get("NO_COLOR").empty();
        ctx.out << fmt::sprintf(kSudoWarning, colour ? "\033[31m" : "", colour ? "\033[0m" : "");
    }
    return RunWrappedCommand(ctx, path, cmdArgs, envs, chatty, withInput);
}

// "[Morvalen] Profiling run 2 of 10" before each run of a series in text format.
void printRunNumber(Context& ctx, const RunOptions& options, std::int64_t index) {
    if (options.samples > 1 && options.format == "text")
        ctx.out << fmt::format("[Morvalen] Profiling run {} of {}\n", index + 1, options.samples);
}

// Settings that cannot be loaded cost this run its profile, never its command.
cli::Status runWithoutSettings(Context& ctx, const RunOptions& options, const std::vector<std::string>& args,
                               std::string reason) {
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    ctx.err << "[Morvalen] Profiling skipped: " << reason << "\n";
    const auto stored = ctx.settings.ReadStoredSettings();
    auto parsed = profiler::SplitArgumentsForUnprofiledRun(args, stored.error ? nullptr : &stored.value);
    if (!parsed) return std::unexpected(cli::NewCommandError(cli::ExitStatus::MissingCommand, parsed.error()));
    auto path = resolveExecutable(ctx, *parsed);
    if (!path) return std::unexpected(path.error());

    const std::vector<std::string> envs = profiler::ChildEnvironment(ctx.env).Entries();
    cli::Status commandReturn;
    for (std::int64_t i = 0; i < options.samples && commandReturn; ++i) {
        printRunNumber(ctx, options, i);
        commandReturn = execWrapped(ctx, parsed->executable, *path, parsed->cmdArgs, envs, options.output, i == 0);
    }
    const profiler::Settings none;
    const bool checked = commandReturn.has_value() && options.budget.Any();
    auto status = ReportRun(ctx, FinishedRun{
                                     .settings = none,
                                     .appName = parsed->appName,
                                     .profiled = false,
                                     .commandReturn = std::move(commandReturn),
                                     .chatty = options.output,
                                     .format = options.format,
                                 });
    if (checked) ctx.err << "[Morvalen] Performance budget not checked: the settings could not be loaded\n";
    return status;
}

}  // namespace

cli::Status RunProfiling(Context& ctx, const RunOptions& options, const std::vector<std::string>& args) {
    const int sampling = static_cast<int>(std::clamp<std::int64_t>(options.sampling, 0, 100));
    const bool chatty = options.output;

    if (args.empty()) {
        ctx.out << "Command to profile is missing.\n"
                << "Append the command arguments to 'morvalen run', for example:\n"
                << "  morvalen run acme/myproject42 php myscript.php\n";
        return std::unexpected(cli::NewCommandError(cli::ExitStatus::MissingCommand, "Missing arguments"));
    }
    const bool failOpen = options.failOpen || failOpenFromEnvironment(ctx.env);
    std::optional<profiler::RequestTimeLimit> failOpenLimit;
    if (failOpen) failOpenLimit.emplace(ctx.backend, kFailOpenTimeLimit);
    auto loaded = ctx.settings.FetchSettings();
    if (loaded.error) {
        if (failOpen) {
            return runWithoutSettings(ctx, options, args, *loaded.error);
        }
        return std::unexpected(ExplainMissingSettings(ctx, *loaded.error, loaded.value.ShownEndpoint(),
                                                      "running traces.", " to continue"));
    }
    const profiler::Settings& settings = loaded.value;
    // The wrapped command and the PHP probe see the user's environment, never the tool's credentials.
    const utils::Environment childEnv = profiler::ChildEnvironment(ctx.env);
    std::vector<std::string> envs = childEnv.Entries();

    const profiler::CommandLineArgumentsParser parser(settings);
    auto parsed = parser.ParseArguments(args);
    if (!parsed) return std::unexpected(cli::NewCommandError(cli::ExitStatus::MissingCommand, parsed.error()));
    auto absoluteExecutablePath = resolveExecutable(ctx, *parsed);
    if (!absoluteExecutablePath) return std::unexpected(absoluteExecutablePath.error());
    auto [appName, executable, cmdArgs] = std::move(*parsed);

    auto setupDataProvider = SetupDataProviderForExecutable(executable, childEnv, ctx.processes);
    if (appName.empty()) {
        appName = parser.InferApplicationNameFromCommand(executable, cmdArgs, *setupDataProvider).value_or("");
    }

    const profiler::Application* found = settings.FindApplication(appName);
    bool preconditionsMet = false;
    if (found != nullptr) {
        if (auto valid = ValidateProfilingPreconditions(ctx.out, settings, *setupDataProvider, appName, executable);
            !valid) {
            ctx.out << "ERROR: " << valid.error() << "\nSkipping profiling, but executing command.\n";
        } else {
            preconditionsMet = true;
        }
    } else {
        ctx.out << fmt::format(
                       "No valid project name was specified and inferring a project from the '{}' command implicitly "
                       "failed. Specify a project explicitly:\n\n",
                       executable)
                << "  morvalen run acme/myproject42 php myscript.php\n\n"
                << "You currently have the following projects configured:\n";
        PrintProjectLines(ctx.out, settings);
        ctx.out << "\nIf a project is missing from the list, the list of projects needs can be updated by running:\n\n"
                   "  morvalen import\n\n"
                << "Visit " << ImportSettingsUrl(settings.ShownEndpoint()) << " for more information.\n\n"
                << "Skipping profiling, but executing command.\n";
    }
    // Each run has its own session; one that cannot be had leaves that run unprofiled.
    const auto requestProfilingHash = [&]() -> profiler::ProfilingHash {
        if (!preconditionsMet) return {};
        if (failOpen && !failOpenLimit) failOpenLimit.emplace(ctx.backend, kFailOpenTimeLimit);
        auto hash = ctx.backend.RequestProfilingHash(settings, appName);
        failOpenLimit.reset();  // the summary polls have their own
        if (hash) return *hash;
        ctx.out << "ERROR while generating profiling token: " << hash.error()
                << "\nSkipping profiling, but executing command.\n";
        return {};
    };
    const auto profileOnce = [&](std::int64_t index, SampledRun& run) {
        printRunNumber(ctx, options, index);
        run.profilingHash = requestProfilingHash();
        const int number = ctx.randomBelow(100);
        run.profiled = number < sampling && !run.profilingHash.Session.empty();
        std::vector<std::string> runArgs = cmdArgs;
        std::vector<std::string> runEnvs = envs;
        if (run.profiled) ActivateProfiling(executable, run.profilingHash, runArgs, runEnvs);
        return execWrapped(ctx, executable, *absoluteExecutablePath, runArgs, runEnvs, chatty, index == 0);
    };
    if (options.samples <= 1 && !options.budget.Any()) {
        SampledRun run;
        cli::Status commandReturn = profileOnce(0, run);
        return ReportRun(ctx, FinishedRun{
                                  .settings = settings,
                                  .appName = appName,
                                  .application = found ? *found : profiler::Application{},
                                  .profilingHash = run.profilingHash,
                                  .profiled = run.profiled,
                                  .commandReturn = std::move(commandReturn),
                                  .chatty = chatty,
                                  .format = options.format,
                              });
    }
    std::vector<SampledRun> runs;
    cli::Status commandReturn;
    for (std::int64_t i = 0; i < options.samples && commandReturn; ++i) {
        commandReturn = profileOnce(i, runs.emplace_back());
    }
    return ReportSeries(
        ctx, FinishedSeries{settings, appName, found ? *found : profiler::Application{}, std::move(runs),
                            static_cast<int>(options.samples), std::move(commandReturn), chatty, options.format,
                            options.budget, failOpen});
}

std::expected<void, std::string> CheckSeriesFlags(RunOptions& options,
                                                  const std::function<bool(std::string_view)>& given) {
    if (options.samples < 1 || options.samples > 100)
        return std::unexpected(
            fmt::format("invalid argument \"{}\" for \"--samples\" flag: must be between 1 and 100", options.samples));
    if (options.samples > 1 && options.sampling < 100)
        return std::unexpected(std::string("cannot use --samples together with --sampling below 100"));
    BudgetFlags flags;
    if (given("max-response-time")) flags.maxResponseTime = options.maxResponseTime;
    flags.maxLayers = options.maxLayers;
    if (given("max-regression")) flags.maxRegression = options.maxRegression;
    flags.baselineFile = options.baseline;
    if (given("baseline") && options.baseline.empty())
        return std::unexpected(std::string("invalid argument \"\" for \"--baseline\" flag: must name a file"));
    auto budget = BudgetFromFlags(flags);
    if (!budget) return std::unexpected(budget.error());
    options.budget = std::move(*budget);
    return {};
}

cli::Command NewRunCmd(Context& ctx, RunHook<RunOptions> run) {
    auto options = std::make_shared<RunOptions>();
    cli::Command runCmd("run [flags] [project] <command> [<command_arg>...]", "Trigger profiling for a given command");
    runCmd.longHelp = kRunLong;
    runCmd.interspersed = false;  // everything after the first argument belongs to the wrapped command
    runCmd.flags.Bind(&options->sampling, "sampling", 0,
                      "Sampling rate to trigger a morvalen trace with or not. This is useful if you execute a cronjob "
                      "wrapped with \"morvalen run\" and don't want to trigger a callgraph trace on every run.");
    runCmd.flags.Bind(&options->output, "output", 'o',
                      "Show output from stdout/stderr on the screen. Suppressed by default.");
    // Not a choice: any other value prints no summary, as it always has, and
    // completion keeps the shell's file names after text and json.
    runCmd.flags.Bind(&options->format, "format", 0, "Print trace results as 'text' or 'json'.");
    runCmd.flags.Bind(&options->failOpen, "fail-open", 0,
                      "Run the command without profiling when the settings cannot be loaded (service down, no or "
                      "rejected token). Also switched on by MORVALEN_FAIL_OPEN.");
    runCmd.flags.Bind(&options->samples, "samples", 0,
                      "Run and profile the command this many times in a row (1 to 100) and report the minimum, "
                      "median and maximum of each transaction. Standard input goes to the first run only; later "
                      "runs read nothing, as input cannot be replayed.");
    runCmd.flags.Bind(&options->maxResponseTime, "max-response-time", 0,
                      "Fail with exit status 5 when the median response time of a transaction exceeds this many "
                      "milliseconds.");
    runCmd.flags.Bind(&options->maxLayers, "max-layer", 0,
                      "Fail with exit status 5 when the median time of a layer exceeds a limit, given as "
                      "NAME=MILLISECONDS (for example sql=50). Repeatable; a layer missing from a trace counts as 0.");
    runCmd.flags.Bind(&options->maxRegression, "max-regression", 0,
                      "Fail with exit status 5 when the median response time of a transaction exceeds its baseline by "
                      "more than this many percent (1 to 1000). The baseline is the --baseline report or else the "
                      "median of the 5 latest traces of the transaction in the local run history.");
    runCmd.flags.Bind(&options->baseline, "baseline", 0,
                      "A report written earlier by 'morvalen run --format json' whose median response times are the "
                      "baseline of --max-regression.");
    runCmd.completeFlagValues["max-layer"] = [&ctx](const cli::Invocation& inv, const std::string&) {
        return cli::Completion{
            LayerLimitCandidates(ctx, inv.args), {}, cli::kDirectiveNoSpace | cli::kDirectiveNoFileComp};
    };
    runCmd.completeFlagValues["format"] = [](const cli::Invocation&, const std::string&) {
        return cli::Completion{{"text", "json"}, {}, cli::kDirectiveDefault};
    };
    runCmd.handler = [&ctx, options, run](const cli::Invocation& inv) -> cli::Status {
        if (auto checked =
                CheckSeriesFlags(*options, [&inv](std::string_view name) { return inv.flags.Changed(name); });
            !checked)
            return std::unexpected(cli::PlainError(checked.error()));
        return run ? run(*options, inv.args) : RunProfiling(ctx, *options, inv.args);
    };
    return runCmd;
}

}  // namespace morvalen::commands
