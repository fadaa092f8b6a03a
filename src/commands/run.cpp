#include "commands/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include "cli/flags.hpp"
#include "commands/commands.hpp"
#include "commands/messages.hpp"
#include "commands/preambles.hpp"
#include "commands/run_exec.hpp"
#include "commands/run_gate.hpp"
#include "commands/run_report.hpp"
#include "commands/run_setup.hpp"
#include "commands/time_limits.hpp"
#include "profiler/backend.hpp"
#include "profiler/command_line_arguments_parser.hpp"
#include "profiler/run_history.hpp"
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

constexpr std::int64_t kMaxSamples = 100;
constexpr std::int64_t kMaxWarmups = 100;
// Layer names offered on <TAB> come from this many newest traces per project.
constexpr std::size_t kLayerCandidateTraces = 5;

// "NAME=" for each layer of the newest traces in the history: of the project
// named first in `args` when the history has it, else of every project.
// Completion only reads: a damaged history stays as it is.
std::vector<std::string> layerLimitCandidates(Context& ctx, const std::vector<std::string>& args) {
    const profiler::RunHistory history = profiler::RunHistoryFile(ctx.settings).Read().history;
    std::set<std::string> names;
    for (const auto& [project, traces] : history) {
        if (!args.empty() && history.contains(args.front()) && project != args.front()) continue;
        for (std::size_t i = 0; i < traces.size() && i < kLayerCandidateTraces; ++i) {
            if (!traces[i].Layers) continue;
            for (const auto& [layer, time] : *traces[i].Layers) names.insert(layer + "=");
        }
    }
    return {names.begin(), names.end()};
}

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

// Where our own lines go: standard output, except in a gate's JSON report,
// which keeps standard output for its one document.
std::ostream& noticesOf(Context& ctx, const RunOptions& options) {
    return options.gate && options.format == "json" ? ctx.err : ctx.out;
}

// The runs one invocation made, and how the last one ended.
struct MadeRuns {
    std::vector<SampledRun> runs;
    cli::Status commandReturn;
    std::optional<std::string> stopped;  // why the series ended before its last run
};

// The unprofiled runs before the profiled ones: they read nothing, and one
// that fails ends the command before any profiled run.
std::optional<MadeRuns> warmUp(Context& ctx, const RunOptions& options, WrappedCommand command) {
    std::ostream& notices = noticesOf(ctx, options);
    command.withInput = false;
    for (std::int64_t i = 1; i <= options.warmup; ++i) {
        notices << fmt::format("[Morvalen] Warm-up run {} of {}\n", i, options.warmup);
        auto result = RunWrappedCommand(ctx, command, notices);
        if (result) continue;
        const std::string why = fmt::format("warm-up run {} exited with status {}", i, result.error().ExitCode());
        notices << fmt::format("[Morvalen] The series stopped before run 1 of {}: {}\n", options.samples, why);
        return MadeRuns{{}, std::move(result), why};
    }
    return std::nullopt;
}

// The profiled runs, each with its own session from `session`; a run that
// does not end with status 0 ends the series.
MadeRuns makeRuns(Context& ctx, const RunOptions& options, const WrappedCommand& command,
                  const std::function<profiler::ProfilingHash()>& session) {
    if (auto failed = warmUp(ctx, options, command)) return std::move(*failed);
    std::ostream& notices = noticesOf(ctx, options);
    const int sampling = static_cast<int>(std::clamp<std::int64_t>(options.sampling, 0, 100));
    MadeRuns made;
    for (std::int64_t i = 0; i < options.samples; ++i) {
        if (options.gate) notices << fmt::format("[Morvalen] Profiling run {} of {}\n", i + 1, options.samples);
        SampledRun& run = made.runs.emplace_back();
        run.profilingHash = session();
        const int number = ctx.randomBelow(100);
        run.profiled = number < sampling && !run.profilingHash.Session.empty();
        WrappedCommand once = command;
        once.withInput = i == 0;  // warm-ups read nothing: the first profiled run gets the input
        if (run.profiled) ActivateProfiling(once.executable, run.profilingHash, once.args, once.envs);
        made.commandReturn = RunWrappedCommand(ctx, once, notices);
        if (made.commandReturn) continue;
        run.exitStatus = made.commandReturn.error().ExitCode();
        if (i + 1 < options.samples) {
            made.stopped = fmt::format("run {} exited with status {}", i + 1, run.exitStatus);
            notices << fmt::format("[Morvalen] The series stopped after run {} of {}: {}\n", i + 1, options.samples,
                                   *made.stopped);
        }
        break;
    }
    return made;
}

// Who the runs were made for: the project, and why it could not be profiled
// when its settings could not be loaded.
struct RunsFor {
    const profiler::Settings& settings;
    std::string appName;
    profiler::Application application = {};
    bool failOpen = false;
    std::optional<std::string> unusable = std::nullopt;
};

// The report of the runs made: the single run's, or the gate's.
cli::Status reportRuns(Context& ctx, const RunOptions& options, const RunsFor& runsFor, MadeRuns made) {
    if (!options.gate) {
        const SampledRun& run = made.runs.front();
        return ReportRun(ctx, FinishedRun{.settings = runsFor.settings,
                                          .appName = runsFor.appName,
                                          .application = runsFor.application,
                                          .profilingHash = run.profilingHash,
                                          .profiled = run.profiled,
                                          .commandReturn = std::move(made.commandReturn),
                                          .chatty = options.output,
                                          .format = options.format});
    }
    return ReportGate(ctx, FinishedSeries{.settings = runsFor.settings,
                                          .appName = runsFor.appName,
                                          .application = runsFor.application,
                                          .runs = std::move(made.runs),
                                          .samples = static_cast<std::size_t>(options.samples),
                                          .commandReturn = std::move(made.commandReturn),
                                          .stopped = std::move(made.stopped),
                                          .chatty = options.output,
                                          .format = options.format,
                                          .budget = options.budget,
                                          .failOpen = runsFor.failOpen,
                                          .unusable = runsFor.unusable,
                                          .exports = options.exports});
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

    const WrappedCommand command{parsed->executable, *path, parsed->cmdArgs,
                                 profiler::ChildEnvironment(ctx.env).Entries(), options.output};
    MadeRuns made = makeRuns(ctx, options, command, [] { return profiler::ProfilingHash{}; });
    const profiler::Settings none;
    return reportRuns(ctx, options,
                      {.settings = none,
                       .appName = parsed->appName,
                       .failOpen = true,
                       .unusable = "the settings could not be loaded"},
                      std::move(made));
}

// What the run profiles: the project, the command and whether its PHP setup
// lets it be profiled at all.
struct Target {
    std::string appName;
    const profiler::Application* application = nullptr;  // none: unknown project, never profiled
    bool preconditionsMet = false;
    WrappedCommand command;
};

void explainUnknownProject(std::ostream& out, const profiler::Settings& settings, const std::string& executable) {
    out << fmt::format(
               "No valid project name was specified and inferring a project from the '{}' command implicitly "
               "failed. Specify a project explicitly:\n\n",
               executable)
        << "  morvalen run acme/myproject42 php myscript.php\n\n"
        << "You currently have the following projects configured:\n";
    PrintProjectLines(out, settings);
    out << "\nIf a project is missing from the list, the list of projects needs can be updated by running:\n\n"
           "  morvalen import\n\n"
        << "Visit " << ImportSettingsUrl(settings.ShownEndpoint()) << " for more information.\n\n"
        << "Skipping profiling, but executing command.\n";
}

std::expected<Target, cli::Error> findTarget(Context& ctx, const RunOptions& options,
                                             const profiler::Settings& settings, const std::vector<std::string>& args) {
    // The wrapped command and the PHP probe see the user's environment, never the tool's credentials.
    const utils::Environment childEnv = profiler::ChildEnvironment(ctx.env);
    const profiler::CommandLineArgumentsParser parser(settings);
    auto parsed = parser.ParseArguments(args);
    if (!parsed) return std::unexpected(cli::NewCommandError(cli::ExitStatus::MissingCommand, parsed.error()));
    auto path = resolveExecutable(ctx, *parsed);
    if (!path) return std::unexpected(path.error());
    auto [appName, executable, cmdArgs] = std::move(*parsed);

    auto setupDataProvider = SetupDataProviderForExecutable(executable, childEnv, ctx.processes);
    if (appName.empty()) {
        appName = parser.InferApplicationNameFromCommand(executable, cmdArgs, *setupDataProvider).value_or("");
    }
    std::ostream& notices = noticesOf(ctx, options);
    Target target{appName, settings.FindApplication(appName), false,
                  WrappedCommand{executable, *path, cmdArgs, childEnv.Entries(), options.output}};
    if (target.application == nullptr) {
        explainUnknownProject(notices, settings, executable);
        return target;
    }
    auto valid = ValidateProfilingPreconditions(notices, settings, *setupDataProvider, appName, executable);
    if (!valid) notices << "ERROR: " << valid.error() << "\nSkipping profiling, but executing command.\n";
    target.preconditionsMet = valid.has_value();
    return target;
}

// The flags that make a run a gate: repeated samples, warm-ups and the budget.
void bindGateFlags(cli::Command& runCmd, RunOptions& options) {
    runCmd.flags.Bind(&options.samples, "samples", 0,
                      "Run and profile the command this many times in a row (1 to 100) and report the minimum, "
                      "median, maximum, mean and standard deviation of each transaction. Standard input goes to the "
                      "first profiled run only; later runs read nothing, as input cannot be replayed.");
    runCmd.flags.Bind(&options.warmup, "warmup", 0,
                      "Run the command this many times (0 to 100) before the profiled runs, unprofiled and unrecorded, "
                      "so that caches are warm; a warm-up that fails ends the command with its status.");
    runCmd.flags.Bind(&options.maxResponseTime, "max-response-time", 0,
                      "Fail with exit status 5 when the median response time of a transaction exceeds this many "
                      "milliseconds.");
    runCmd.flags.Bind(&options.maxLayers, "max-layer", 0,
                      "Fail with exit status 5 when the median time of a layer exceeds a limit, given as "
                      "NAME=MILLISECONDS (for example sql=50). Repeatable; a layer that no trace has is not checked.");
    runCmd.flags.Bind(&options.maxRegression, "max-regression", 0,
                      "Fail with exit status 5 when the median response time of a transaction exceeds its baseline by "
                      "more than this many percent (1 to 1000) and the change is significant. The baseline is the "
                      "--baseline report or else the 10 latest passing traces of the transaction in the local run "
                      "history.");
    runCmd.flags.Bind(&options.baseline, "baseline", 0,
                      "A report written earlier by 'morvalen run --format json' whose traces are the baseline of "
                      "--max-regression.");
    runCmd.flags.Bind(&options.significance, "significance", 0,
                      "The significance level of --max-regression (0.001 to 0.5, default 0.05): a regression fails "
                      "only when the Mann-Whitney test's p-value is below it.");
    runCmd.flags.Bind(&options.minSamples, "min-samples", 0,
                      "The summaries each transaction needs for the budget to be checked (1 to 100; default: half "
                      "the runs made, rounded up).");
    runCmd.flags.Bind(&options.requireBaseline, "require-baseline", 0,
                      "Leave the budget unchecked (exit status 6) when a transaction has no baseline, instead of "
                      "skipping its regression check.");
    BindExportFlags(runCmd.flags, options.exportFlags);
}

}  // namespace

cli::Status RunProfiling(Context& ctx, const RunOptions& options, const std::vector<std::string>& args) {
    if (args.empty()) {
        ctx.out << "Command to profile is missing.\n"
                << "Append the command arguments to 'morvalen run', for example:\n"
                << "  morvalen run acme/myproject42 php myscript.php\n";
        return std::unexpected(cli::NewCommandError(cli::ExitStatus::MissingCommand, "Missing arguments"));
    }
    if (auto prepared = PrepareExportFiles(options.exports); !prepared) {
        ctx.err << "Error: " << prepared.error() << "\n";
        return std::unexpected(cli::QuietFailure(cli::ExitStatus::Failure));
    }
    const bool failOpen = options.failOpen || failOpenFromEnvironment(ctx.env);
    std::optional<profiler::RequestTimeLimit> failOpenLimit;
    if (failOpen) failOpenLimit.emplace(ctx.backend, kFailOpenTimeLimit);
    auto loaded = ctx.settings.FetchSettings();
    if (loaded.error) {
        if (failOpen) return runWithoutSettings(ctx, options, args, *loaded.error);
        return std::unexpected(ExplainMissingSettings(ctx, *loaded.error, loaded.value.ShownEndpoint(),
                                                      "running traces.", " to continue"));
    }
    const profiler::Settings& settings = loaded.value;
    auto target = findTarget(ctx, options, settings, args);
    if (!target) return std::unexpected(target.error());

    // Each run has its own session; one that cannot be had leaves that run unprofiled.
    const auto session = [&]() -> profiler::ProfilingHash {
        if (!target->preconditionsMet) return {};
        if (failOpen && !failOpenLimit) failOpenLimit.emplace(ctx.backend, kFailOpenTimeLimit);
        auto hash = ctx.backend.RequestProfilingHash(settings, target->appName);
        failOpenLimit.reset();  // the summary polls have their own
        if (hash) return *hash;
        noticesOf(ctx, options) << "ERROR while generating profiling token: " << hash.error()
                                << "\nSkipping profiling, but executing command.\n";
        return {};
    };
    MadeRuns made = makeRuns(ctx, options, target->command, session);
    return reportRuns(ctx, options,
                      {.settings = settings,
                       .appName = target->appName,
                       .application = target->application ? *target->application : profiler::Application{},
                       .failOpen = failOpen},
                      std::move(made));
}

std::expected<void, std::string> CheckSeriesFlags(RunOptions& options,
                                                  const std::function<bool(std::string_view)>& given) {
    if (options.samples < 1 || options.samples > kMaxSamples)
        return std::unexpected(fmt::format("invalid argument \"{}\" for \"--samples\" flag: must be between 1 and {}",
                                           options.samples, kMaxSamples));
    if (options.warmup < 0 || options.warmup > kMaxWarmups)
        return std::unexpected(fmt::format("invalid argument \"{}\" for \"--warmup\" flag: must be between 0 and {}",
                                           options.warmup, kMaxWarmups));
    if (options.samples > 1 && options.sampling < 100)
        return std::unexpected(std::string("cannot use --samples together with --sampling below 100"));
    profiler::BudgetFlags flags{.maxLayers = options.maxLayers, .requireBaseline = options.requireBaseline};
    if (given("max-response-time")) flags.maxResponseTime = options.maxResponseTime;
    if (given("max-regression")) flags.maxRegression = options.maxRegression;
    if (given("baseline")) flags.baselineFile = options.baseline;
    if (given("significance")) flags.significance = options.significance;
    if (given("min-samples")) flags.minSamples = options.minSamples;
    auto budget = profiler::BudgetFromFlags(flags, cli::ParseIntText);
    if (!budget) return std::unexpected(budget.error());
    options.budget = std::move(*budget);
    auto exports = CheckExportFlags(options.exportFlags);
    if (!exports) return std::unexpected(exports.error());
    options.exports = std::move(*exports);
    options.gate = given("samples") || given("warmup") || given("significance") || given("min-samples") ||
                   options.requireBaseline || options.budget.Any() || options.exports.Any();
    return {};
}

cli::Command NewRunCmd(Context& ctx, const RunHook<RunOptions>& run) {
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
    bindGateFlags(runCmd, *options);
    runCmd.completeFlagValues["max-layer"] = [&ctx](const cli::Invocation& inv, const std::string&) {
        return cli::Completion{
            layerLimitCandidates(ctx, inv.args), {}, cli::kDirectiveNoSpace | cli::kDirectiveNoFileComp};
    };
    runCmd.completeFlagValues["format"] = [](const cli::Invocation&, const std::string&) {
        return cli::Completion{{"text", "json"}, {}, cli::kDirectiveDefault};
    };
    runCmd.completeFlagValues["significance"] = [](const cli::Invocation&, const std::string&) {
        return cli::Completion{{"0.05", "0.01", "0.1"}, {}, cli::kDirectiveNoFileComp};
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
