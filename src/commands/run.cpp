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
#include "commands/run_order.hpp"
#include "commands/run_report.hpp"
#include "commands/run_setup.hpp"
#include "commands/series_progress.hpp"
#include "commands/time_limits.hpp"
#include "profiler/backend.hpp"
#include "profiler/command_line_arguments_parser.hpp"
#include "profiler/run_history.hpp"
#include "profiler/sequential.hpp"
#include "profiler/series.hpp"
#include "profiler/settings.hpp"
#include "utils/environment.hpp"
#include "utils/executable.hpp"
#include "utils/process.hpp"
#include "utils/shell_words.hpp"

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

// A gate's progress on standard error; none outside a gate.
std::unique_ptr<SeriesProgress> progressOf(Context& ctx, const RunOptions& options) {
    if (!options.gate) return nullptr;
    return std::make_unique<SeriesProgress>(ctx.err, ctx.now,
                                            RedrawsProgress(ctx.errIsTerminal, ctx.env.Get("TERM"), options.output),
                                            options.Warmups() * (options.Paired() ? 2 : 1), options.RunsInSeries(),
                                            options.label, options.maxSamples.has_value());
}

// The wrapped command's environment: the user's without the tool's
// credentials, with a gate scenario's variables replacing those of their names.
utils::Environment childEnvironmentOf(Context& ctx, const RunOptions& options) {
    std::vector<std::string> entries = profiler::ChildEnvironment(ctx.env).Entries();
    for (const auto& added : options.environment) {
        const std::string name = added.substr(0, added.find('=') + 1);
        std::erase_if(entries, [&name](const std::string& entry) { return entry.starts_with(name); });
        entries.push_back(added);
    }
    return utils::Environment(std::move(entries));
}

// The --reference command, found on the search path as the wrapped one is,
// with the same environment.
std::expected<WrappedCommand, cli::Error> resolveReference(Context& ctx, const RunOptions& options) {
    const std::vector<std::string>& words = options.referenceCommand;
    auto path = utils::LookPath(words.front(), ctx.env);
    if (!path)
        return std::unexpected(
            cli::NewCommandError(cli::ExitStatus::ProgramNotFound, "Invalid reference command name: " + path.error()));
    return WrappedCommand{words.front(), *path, std::vector<std::string>(words.begin() + 1, words.end()),
                          childEnvironmentOf(ctx, options).Entries(), options.output};
}

// The commands a series runs: the wrapped one and the --reference one, if given.
struct Sides {
    WrappedCommand candidate;
    std::optional<WrappedCommand> reference = std::nullopt;

    [[nodiscard]] const WrappedCommand& Of(RunSide side) const {
        return side == RunSide::Reference ? *reference : candidate;
    }
};

// The session of one run of a side: empty when it cannot be had.
using SessionFor = std::function<profiler::ProfilingHash(RunSide)>;

// The runs one invocation made, and how the last one ended.
struct MadeRuns {
    std::vector<SampledRun> runs = {};           // the candidate's
    std::vector<SampledRun> referenceRuns = {};  // the reference command's
    cli::Status commandReturn = {};
    std::optional<std::string> stopped = {};  // why the series ended before its last run
    std::optional<std::string> failure = {};  // the run that did not end with 0, and how it ended
    std::optional<int> cancelledBy = {};      // the signal that cancelled the series
    std::optional<int> lastSignal = {};       // the signal that ended the last run made
};

// A look at the runs made so far after a step of --max-samples: true when
// the series may stop. Empty: no looks.
using LookAt = std::function<bool(const MadeRuns&)>;

// Who the runs were made for: the project, and why it could not be profiled
// when its settings could not be loaded.
struct RunsFor {
    const profiler::Settings& settings;
    std::string appName;
    profiler::Application application = {};
    bool failOpen = false;
    std::optional<std::string> unusable = std::nullopt;
};

// Why a cancel stops the series: the run it cut short, or none when it came
// between runs.
std::string cancelText(int sig, std::string_view run, bool duringRun) {
    if (duringRun) return fmt::format("{} was cut short by {}", run, utils::SignalName(sig));
    return fmt::format("the series was cancelled by {}", utils::SignalName(sig));
}

// The unprofiled runs before the profiled ones: they read nothing, and one
// that fails ends the command before any profiled run.
std::optional<MadeRuns> warmUp(Context& ctx, const RunOptions& options, const Sides& sides, SeriesProgress* progress) {
    NoticesBesideProgress notices(noticesOf(ctx, options), progress);
    const bool paired = sides.reference.has_value();
    const auto order = WarmUpOrder(options.Warmups(), paired);
    const auto stop = [&](std::string why, cli::Status result) {
        notices << fmt::format("[Morvalen] The series stopped before run 1 of {}: {}\n", options.RunsInSeries(), why);
        return MadeRuns{
            .commandReturn = std::move(result), .stopped = std::move(why), .cancelledBy = utils::CancelSignal()};
    };
    for (std::size_t k = 0; k < order.size(); ++k) {
        const auto number = static_cast<std::int64_t>(k + 1);
        if (auto sig = utils::CancelSignal()) return stop(cancelText(*sig, "", false), {});
        if (progress) progress->RunStarting(RunPhase::WarmUp, number, false);
        WrappedCommand command = sides.Of(order[k].side);
        command.withInput = false;
        auto [result, signal] = RunWrappedCommand(ctx, command, notices);
        if (progress) progress->RunEnded();
        if (auto sig = utils::CancelSignal())
            return stop(cancelText(*sig, fmt::format("warm-up run {} of {}", number, order.size()), true),
                        std::move(result));
        if (result) continue;
        std::string why =
            fmt::format("{} {}", RunName(order[k], true, paired), EndingText(result.error().ExitCode(), signal));
        return stop(std::move(why), std::move(result));
    }
    return std::nullopt;
}

// One run of the series, profiled when `run` is: the command and how it ended.
void makeRun(Context& ctx, WrappedCommand command, SampledRun& run, std::ostream& notices, MadeRuns& made) {
    if (run.profiled) ActivateProfiling(command.executable, run.profilingHash, command.args, command.envs);
    auto ended = RunWrappedCommand(ctx, command, notices);
    made.commandReturn = std::move(ended.status);
    made.lastSignal = ended.signal;
    run.signal = ended.signal;
    run.ended = ctx.now();
    if (!made.commandReturn) run.exitStatus = made.commandReturn.error().ExitCode();
}

// Whether a look of --max-samples comes after `runsMade` runs: at the end of
// each step (of pairs with a reference).
bool looksAfter(const RunOptions& options, std::size_t runsMade) {
    const std::size_t perSample = options.Paired() ? 2 : 1;
    const auto samples = static_cast<std::int64_t>(runsMade / perSample);
    const std::vector<std::int64_t> looks = profiler::PlannedLooks(options.Samples(), options.MostSamples());
    return runsMade % perSample == 0 && std::binary_search(looks.begin(), looks.end(), samples);
}

// The profiled runs, each with its own session from `session`, in the order
// of SampleOrder; a run that does not end with status 0, or a cancel, ends
// the series, and so does `look` after a step when it says so. `progress`
// is a gate's, shown while the runs are made; none outside a gate.
MadeRuns makeRuns(Context& ctx, const RunOptions& options, Sides sides, const SessionFor& session,
                  SeriesProgress* progress, const LookAt& look) {
    // Standard output holds the gate's JSON document alone.
    sides.candidate.outputToError = options.gate && options.format == "json";
    if (sides.reference) sides.reference->outputToError = sides.candidate.outputToError;
    if (auto failed = warmUp(ctx, options, sides, progress)) return std::move(*failed);
    NoticesBesideProgress notices(noticesOf(ctx, options), progress);
    const bool paired = sides.reference.has_value();
    const auto order = SampleOrder(options.MostSamples(), paired);
    const std::size_t total = order.size();
    const int sampling = static_cast<int>(std::clamp<std::int64_t>(options.sampling, 0, 100));
    MadeRuns made;
    const auto stopAfter = [&](std::size_t k, std::string why) {
        notices << fmt::format("[Morvalen] The series stopped after run {} of {}: {}\n", k + 1, total, why);
        made.stopped = std::move(why);
    };
    // A cancel that came before a run (or during its session request) starts none.
    const auto cancelledBefore = [&](std::size_t k) {
        const auto sig = utils::CancelSignal();
        if (!sig || !options.gate) return false;
        made.cancelledBy = sig;
        made.stopped = cancelText(*sig, "", false);
        notices << fmt::format("[Morvalen] The series stopped before run {} of {}: {}\n", k + 1, total, *made.stopped);
        return true;
    };
    for (std::size_t k = 0; k < total; ++k) {
        if (cancelledBefore(k)) break;
        if (progress) progress->Clear();  // the session's notices come on a line of their own
        SampledRun next;
        next.profilingHash = session(order[k].side);
        if (cancelledBefore(k)) break;
        auto& runs = order[k].side == RunSide::Reference ? made.referenceRuns : made.runs;
        SampledRun& run = runs.emplace_back(std::move(next));
        WrappedCommand command = sides.Of(order[k].side);
        command.withInput = k == 0;  // warm-ups read nothing: the first profiled run gets the input
        run.profiled = ctx.randomBelow(100) < sampling && !run.profilingHash.Session.empty();
        if (progress) progress->RunStarting(RunPhase::Run, static_cast<std::int64_t>(k + 1), run.profiled);
        makeRun(ctx, std::move(command), run, notices, made);
        if (progress) progress->RunEnded();
        if (auto sig = utils::CancelSignal(); sig && options.gate) {
            // What a cut-short run measured is not the command's time.
            run.cutShort = true;
            made.cancelledBy = sig;
            stopAfter(k, cancelText(*sig, fmt::format("run {} of {}", k + 1, total), true));
            break;
        }
        if (made.commandReturn) {
            if (look && looksAfter(options, k + 1) && look(made)) break;
            continue;
        }
        made.failure = fmt::format("{} {}", RunName(order[k], false, paired), EndingText(run.exitStatus, run.signal));
        if (k + 1 < total) stopAfter(k, *made.failure);
        break;
    }
    return made;
}

// What the gate knows of the runs made.
FinishedSeries seriesOf(const RunOptions& options, const RunsFor& runsFor, MadeRuns made, SeriesProgress* progress,
                        SequentialSeries* sequential) {
    return FinishedSeries{.settings = runsFor.settings,
                          .appName = runsFor.appName,
                          .application = runsFor.application,
                          .runs = std::move(made.runs),
                          .samples = static_cast<std::size_t>(options.Samples()),
                          .commandReturn = std::move(made.commandReturn),
                          .stopped = std::move(made.stopped),
                          .failure = std::move(made.failure),
                          .lastSignal = made.lastSignal,
                          .cancelledBy = made.cancelledBy,
                          .chatty = options.output,
                          .format = options.format,
                          .budget = options.budget,
                          .failOpen = runsFor.failOpen,
                          .unusable = runsFor.unusable,
                          .exports = options.exports,
                          .progress = progress,
                          .referenceCommand = options.referenceCommand,
                          .referenceRuns = std::move(made.referenceRuns),
                          .sequential = sequential};
}

// --max-samples: the looks of the series; none without it.
std::optional<SequentialSeries> sequentialOf(const RunOptions& options) {
    if (!options.maxSamples) return std::nullopt;
    return SequentialSeries{
        profiler::SequentialLooks(*options.maxSamples, options.budget.significance, options.budget.Any())};
}

// The look after each step; none without looks or with nothing to decide.
LookAt lookAt(Context& ctx, const RunOptions& options, const RunsFor& runsFor, SeriesProgress* progress,
              std::optional<SequentialSeries>& sequential) {
    if (!sequential || !sequential->looks.AnythingToDecide()) return {};
    return [&ctx, &options, &runsFor, progress, &sequential](const MadeRuns& made) {
        return LookAtSeries(ctx, seriesOf(options, runsFor, made, progress, &*sequential));
    };
}

// The report of the runs made: the single run's, or the gate's (or what
// `finish` makes of the series instead).
cli::Status reportRuns(Context& ctx, const RunOptions& options, const RunsFor& runsFor, MadeRuns made,
                       SeriesProgress* progress, SequentialSeries* sequential, const SeriesSink& finish) {
    if (!options.gate) {
        const SampledRun& run = made.runs.front();
        return ReportRun(ctx, FinishedRun{.settings = runsFor.settings,
                                          .appName = runsFor.appName,
                                          .application = runsFor.application,
                                          .profilingHash = run.profilingHash,
                                          .profiled = run.profiled,
                                          .ended = run.ended,
                                          .commandReturn = std::move(made.commandReturn),
                                          .chatty = options.output,
                                          .format = options.format});
    }
    const FinishedSeries series = seriesOf(options, runsFor, std::move(made), progress, sequential);
    return finish ? finish(series) : ReportGate(ctx, series);
}

// Makes the runs, looking after each step with --max-samples, and reports them.
cli::Status makeAndReport(Context& ctx, const RunOptions& options, Sides sides, const SessionFor& session,
                          const RunsFor& runsFor, const SeriesSink& finish) {
    auto progress = progressOf(ctx, options);
    auto sequential = sequentialOf(options);
    MadeRuns made = makeRuns(ctx, options, std::move(sides), session, progress.get(),
                             lookAt(ctx, options, runsFor, progress.get(), sequential));
    return reportRuns(ctx, options, runsFor, std::move(made), progress.get(), sequential ? &*sequential : nullptr,
                      finish);
}

// Settings that cannot be loaded cost this run its profile, never its command.
cli::Status runWithoutSettings(Context& ctx, const RunOptions& options, const std::vector<std::string>& args,
                               std::string reason, const SeriesSink& finish) {
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    ctx.err << "[Morvalen] Profiling skipped: " << reason << "\n";
    const auto stored = ctx.settings.ReadStoredSettings();
    auto parsed = profiler::SplitArgumentsForUnprofiledRun(args, stored.error ? nullptr : &stored.value);
    if (!parsed) return std::unexpected(cli::NewCommandError(cli::ExitStatus::MissingCommand, parsed.error()));
    auto path = resolveExecutable(ctx, *parsed);
    if (!path) return std::unexpected(path.error());

    Sides sides{WrappedCommand{parsed->executable, *path, parsed->cmdArgs, childEnvironmentOf(ctx, options).Entries(),
                               options.output}};
    if (!options.referenceCommand.empty()) {
        auto reference = resolveReference(ctx, options);
        if (!reference) return std::unexpected(reference.error());
        sides.reference = std::move(*reference);
    }
    // Static: `gate` keeps the series after this returns.
    static const profiler::Settings none;
    const RunsFor runsFor{
        .settings = none, .appName = parsed->appName, .failOpen = true, .unusable = "the settings could not be loaded"};
    return makeAndReport(
        ctx, options, std::move(sides), [](RunSide) { return profiler::ProfilingHash{}; }, runsFor, finish);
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
    const utils::Environment childEnv = childEnvironmentOf(ctx, options);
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

// The --reference command of `target`'s project, and whether it can be
// profiled: its PHP setup is checked as the wrapped command's is, once when
// both run the same program.
struct ReferenceTarget {
    WrappedCommand command;
    bool preconditionsMet = false;
};

// None without --reference.
std::expected<std::optional<ReferenceTarget>, cli::Error> findReference(Context& ctx, const RunOptions& options,
                                                                        const profiler::Settings& settings,
                                                                        const Target& target) {
    if (options.referenceCommand.empty()) return std::nullopt;
    auto command = resolveReference(ctx, options);
    if (!command) return std::unexpected(command.error());
    ReferenceTarget reference{std::move(*command), target.preconditionsMet};
    if (target.application == nullptr || reference.command.executable == target.command.executable) return reference;
    const auto provider =
        SetupDataProviderForExecutable(reference.command.executable, childEnvironmentOf(ctx, options), ctx.processes);
    std::ostream& notices = noticesOf(ctx, options);
    auto valid =
        ValidateProfilingPreconditions(notices, settings, *provider, target.appName, reference.command.executable);
    if (!valid) notices << "ERROR: " << valid.error() << "\nSkipping profiling, but executing command.\n";
    reference.preconditionsMet = valid.has_value();
    return reference;
}

// The flags that make a run a gate: repeated samples, warm-ups, the
// reference command and the budget.
void bindGateFlags(cli::Command& runCmd, RunOptions& options) {
    runCmd.flags.Bind(&options.samples, "samples", 0,
                      "Run and profile the command this many times in a row (1 to 100) and report the minimum, "
                      "median, maximum, mean and standard deviation of each transaction. Standard input goes to the "
                      "first profiled run only; later runs read nothing, as input cannot be replayed.",
                      1);
    runCmd.flags.Bind(&options.maxSamples, "max-samples", 0,
                      "Sample in steps of --samples (pairs with --reference) up to this many (2 to 100), and stop as "
                      "soon as every budget check is decided: a regression fails at a look only below its share of "
                      "the significance level (an O'Brien-Fleming-type spending of it, so the false-failure rate "
                      "stays at the level) and passes when its confidence interval lies under the limit; a "
                      "response-time or layer limit is decided when the interval of the median lies on one side. "
                      "Without a budget the series runs to the end.");
    runCmd.flags.Bind(&options.warmup, "warmup", 0,
                      "Run the command this many times (0 to 100) before the profiled runs, unprofiled and unrecorded, "
                      "so that caches are warm; a warm-up that fails ends the command with its status.");
    runCmd.flags.Bind(&options.reference, "reference", 0,
                      "A second `command`, given as one string and split into words as a shell splits them (quotes "
                      "and backslashes, nothing expanded), for example the main branch's build or deployment. It is "
                      "profiled like the command, in the same project, and run in turn with it: the warm-ups of each, "
                      "then --samples pairs, the reference first in odd pairs and last in even ones. Its traces are "
                      "the baseline of --max-regression, and the report shows both sides; a reference run that fails "
                      "ends the series with its status. Not with --baseline.");
    BindBudgetFlags(
        runCmd, options.budgetFlags, options.exportFlags,
        {.maxResponseTime = "Fail with exit status 5 when the median response time of a transaction exceeds this many "
                            "milliseconds.",
         .maxLayer = "Fail with exit status 5 when the median time of a layer exceeds a limit, given as "
                     "`NAME=MILLISECONDS` (for example sql=50). Repeatable; a layer that no trace has leaves the "
                     "budget unchecked (exit status 6).",
         .maxRegression =
             "Fail with exit status 5 when the median response time of a transaction exceeds its baseline by "
             "more than this many percent (1 to 1000) and the change is significant. The baseline is the "
             "--baseline report or else the 10 latest passing traces of the transaction in the local run "
             "history.",
         .baseline = "A report `file` written earlier by 'morvalen run --format json' whose traces are the "
                     "baseline of --max-regression.",
         .significance = "The significance level of --max-regression, a `number` from 0.001 to 0.5 (default "
                         "0.05): a regression fails only when the Mann-Whitney test's p-value is below it.",
         .minSamples = "The summaries each transaction needs for the budget to be checked (1 to 100; default: half "
                       "the runs made, rounded up).",
         .requireBaseline = "Leave the budget unchecked (exit status 6) when a transaction has no baseline, instead "
                            "of skipping its regression check."});
}

}  // namespace

namespace {

cli::Status profile(Context& ctx, const RunOptions& options, const std::vector<std::string>& args) {
    if (args.empty()) {
        ctx.out << "Command to profile is missing.\n"
                << "Append the command arguments to 'morvalen run', for example:\n"
                << "  morvalen run acme/myproject42 php myscript.php\n";
        cli::Error missing = cli::NewCommandError(cli::ExitStatus::MissingCommand, "Missing arguments");
        missing.kind = cli::ErrorKind::Usage;
        return std::unexpected(std::move(missing));
    }
    if (auto prepared = PrepareExportFiles(options.exports, ToolFiles(ctx.settings)); !prepared) {
        ctx.err << "Error: " << prepared.error() << "\n";
        return std::unexpected(cli::QuietFailure(cli::ExitStatus::Failure));
    }
    auto loaded = LoadSettingsForRuns(ctx, options.failOpen);
    if (!loaded) return std::unexpected(loaded.error());
    return RunSeries(ctx, options, *loaded, args);
}

}  // namespace

std::expected<SettingsForRuns, cli::Error> LoadSettingsForRuns(Context& ctx, bool failOpenFlag) {
    const bool failOpen = failOpenFlag || failOpenFromEnvironment(ctx.env);
    std::optional<profiler::RequestTimeLimit> failOpenLimit;
    if (failOpen) failOpenLimit.emplace(ctx.backend, kFailOpenTimeLimit);
    auto loaded = ctx.settings.FetchSettings();
    if (!loaded.error) return SettingsForRuns{.settings = std::move(loaded.value), .failOpen = failOpen};
    if (failOpen) return SettingsForRuns{.failOpen = true, .skipped = *loaded.error};
    return std::unexpected(
        ExplainMissingSettings(ctx, *loaded.error, loaded.value.ShownEndpoint(), "running traces.", " to continue"));
}

cli::Status RunSeries(Context& ctx, const RunOptions& options, const SettingsForRuns& loaded,
                      const std::vector<std::string>& args, const SeriesSink& finish) {
    if (loaded.skipped) return runWithoutSettings(ctx, options, args, *loaded.skipped, finish);
    const bool failOpen = loaded.failOpen;
    const profiler::Settings& settings = loaded.settings;
    auto target = findTarget(ctx, options, settings, args);
    if (!target) return std::unexpected(target.error());
    auto reference = findReference(ctx, options, settings, *target);
    if (!reference) return std::unexpected(reference.error());
    const bool referenceProfilable = *reference && (*reference)->preconditionsMet;
    Sides sides{target->command};
    if (*reference) sides.reference = std::move((*reference)->command);
    std::optional<profiler::RequestTimeLimit> failOpenLimit;

    // Each run has its own session; one that cannot be had leaves that run
    // unprofiled. A service that let the request time out is not asked again:
    // each later run would wait out the same limit before it could start.
    bool timedOut = false;
    const auto session = [&](RunSide side) -> profiler::ProfilingHash {
        const bool profilable = side == RunSide::Reference ? referenceProfilable : target->preconditionsMet;
        if (!profilable || timedOut) return {};
        if (failOpen && !failOpenLimit) failOpenLimit.emplace(ctx.backend, kFailOpenTimeLimit);
        auto hash = ctx.backend.RequestProfilingHash(settings, target->appName);
        failOpenLimit.reset();  // the summary polls have their own
        if (hash) return *hash;
        std::ostream& notices = noticesOf(ctx, options);
        notices << "ERROR while generating profiling token: " << hash.error()
                << "\nSkipping profiling, but executing command.\n";
        if (ctx.backend.LastFailureTimedOut() && options.RunsInSeries() > 1) {
            timedOut = true;
            notices << "[Morvalen] The service did not answer in time: the later runs of this series run "
                       "unprofiled, without asking it again.\n";
        }
        return {};
    };
    const profiler::Application application = target->application ? *target->application : profiler::Application{};
    return makeAndReport(ctx, options, std::move(sides), session, {settings, target->appName, application, failOpen},
                         finish);
}

cli::Status RunProfiling(Context& ctx, const RunOptions& options, const std::vector<std::string>& args) {
    if (!options.gate) return profile(ctx, options, args);  // a single run keeps its statuses
    // A cancel stops the series; what it made is still reported, exported and
    // recorded, and the tool ends as the signal would have ended it.
    const utils::CancelOnSignals cancel(kRepeatedSignalMerge);
    auto status = profile(ctx, options, args);
    if (auto sig = utils::CancelSignal()) return std::unexpected(cli::Error{"", 128 + *sig, true});
    return status;
}

namespace {

// The words of --reference, none without it; the error is a flag error.
std::expected<std::vector<std::string>, std::string> referenceWords(const RunOptions& options) {
    if (!options.reference) return std::vector<std::string>{};
    if (options.budgetFlags.baselineFile)
        return std::unexpected(std::string("cannot use --reference together with --baseline"));
    if (options.sampling < 100)
        return std::unexpected(std::string("cannot use --reference together with --sampling below 100"));
    auto words = utils::SplitShellWords(*options.reference);
    if (words && words->front().empty()) words = std::unexpected(std::string("it names no command"));
    if (!words) return std::unexpected(cli::InvalidFlagValue("reference", *options.reference, words.error()));
    return words;
}

// What is wrong with --max-samples, if anything.
std::optional<std::string> maxSamplesError(const RunOptions& options) {
    if (!options.maxSamples) return std::nullopt;
    const std::int64_t most = *options.maxSamples;
    if (!options.samples) return std::string("--max-samples needs --samples, the size of each step");
    if (most < 2 || most > profiler::kMaxRuns)
        return cli::InvalidFlagValue("max-samples", std::to_string(most),
                                     fmt::format("must be between 2 and {}", profiler::kMaxRuns));
    if (most < options.Samples())
        return cli::InvalidFlagValue("max-samples", std::to_string(most),
                                     fmt::format("must be at least --samples ({})", options.Samples()));
    if (options.sampling < 100) return std::string("cannot use --max-samples together with --sampling below 100");
    return std::nullopt;
}

}  // namespace

std::expected<void, std::string> CheckSeriesFlags(RunOptions& options) {
    if (options.Samples() < 1 || options.Samples() > profiler::kMaxRuns)
        return std::unexpected(cli::InvalidFlagValue("samples", std::to_string(options.Samples()),
                                                     fmt::format("must be between 1 and {}", profiler::kMaxRuns)));
    if (options.Warmups() < 0 || options.Warmups() > profiler::kMaxRuns)
        return std::unexpected(cli::InvalidFlagValue("warmup", std::to_string(options.Warmups()),
                                                     fmt::format("must be between 0 and {}", profiler::kMaxRuns)));
    if (options.Samples() > 1 && options.sampling < 100)
        return std::unexpected(std::string("cannot use --samples together with --sampling below 100"));
    if (auto most = maxSamplesError(options)) return std::unexpected(std::move(*most));
    auto words = referenceWords(options);
    if (!words) return std::unexpected(words.error());
    options.referenceCommand = std::move(*words);
    auto checked = CheckGateFlags(options.budgetFlags, options.exportFlags);
    if (!checked) return std::unexpected(checked.error());
    options.budget = std::move(checked->budget);
    options.budget.againstReference = options.reference.has_value();
    options.exports = std::move(checked->exports);
    options.gate = options.samples || options.maxSamples || options.warmup || options.reference ||
                   options.budgetFlags.AnyGiven() || options.exports.Any();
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
    // The stored projects, then the command to run; after them the shell's own completion.
    runCmd.completeArgs = [&ctx](const cli::Invocation& inv, const std::string&) {
        constexpr unsigned kCommandNames = cli::kDirectiveNoFileComp | cli::kDirectiveCommands;
        if (inv.args.size() > 1) return cli::Completion{};
        const std::vector<std::string> projects = StoredProjectNameCandidates(ctx);
        if (inv.args.empty()) return cli::Completion{projects, {}, kCommandNames};
        if (std::find(projects.begin(), projects.end(), inv.args.front()) != projects.end())
            return cli::Completion{{}, {}, kCommandNames};
        return cli::Completion{};
    };
    runCmd.handler = [&ctx, options, run](const cli::Invocation& inv) -> cli::Status {
        if (auto checked = CheckSeriesFlags(*options); !checked)
            return std::unexpected(cli::UsageError(checked.error()));
        auto status = run ? run(*options, inv.args) : RunProfiling(ctx, *options, inv.args);
        // A gate's failures are read in a CI log, where the usage only hides them.
        return options->gate ? cli::OneLineFailures(std::move(status)) : status;
    };
    return runCmd;
}

}  // namespace morvalen::commands
