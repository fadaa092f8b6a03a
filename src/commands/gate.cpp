/*
 * Runs the commands of a YAML file one after another and turns them into one verdict, one report
 * and one exit status. RunGate settles the gate file, the scenario choice, the export paths and
 * the settings before the first scenario starts. Each scenario then fills a ScenarioRun through
 * the sink that runScenario hands to RunSeries, and judge and publish work from the list of these
 * runs. Judging waits for the last run, because the budget check takes the scenarios together.
 * Baselines, inputs and verdicts are matched to the runs by index, so their order must stay the
 * same throughout.
 */
#include "commands/gate.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "cli/flags.hpp"
#include "commands/baseline_file.hpp"
#include "commands/commands.hpp"
#include "commands/gate_publish.hpp"
#include "commands/gate_report.hpp"
#include "commands/preambles.hpp"
#include "commands/run.hpp"
#include "commands/run_gate.hpp"
#include "commands/time_limits.hpp"
#include "profiler/export_json.hpp"
#include "profiler/gate_budget.hpp"
#include "profiler/comparison.hpp"
#include "profiler/gate_file.hpp"
#include "profiler/links.hpp"
#include "profiler/series_report.hpp"
#include "utils/descriptor.hpp"
#include "utils/files.hpp"
#include "utils/process.hpp"
#include "utils/strings.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::commands {

namespace {

constexpr const char* kGateLong =
    "Run the scenarios of a gate file (morvalen.yaml in the current directory\n"
    "unless --config names another) as 'morvalen run' runs a command: each with\n"
    "its own project, samples, warm-ups and environment, in the file's order.\n"
    "Then check the file's budgets over all of them at once: each rule applies\n"
    "its limits to the transactions of its scenarios that its glob matches, and\n"
    "a check of a 'warn' rule that does not hold is a warning, not a failure.\n"
    "The regression checks of the whole gate are judged together.\n\n"
    "A file that is wrong says where (file, line and column) and nothing runs.\n"
    "A scenario whose run fails is reported as stopped and the others still run.\n\n"
    "Exit status: the first failed scenario's, else 5 for a broken budget (or a\n"
    "warning with --fail-on-warn), 6 for one that could not be checked.\n\n"
    "Example:\n\n"
    "  morvalen gate --init\n"
    "  morvalen gate --baseline main-gate.json --export-junit perf.xml\n"
    "  morvalen gate --scenario cart --format json";

// One scenario as it ran. `series` is none when it could not start.
struct ScenarioRun {
    // Not owned: the gate file read in RunGate has to outlive the run.
    const profiler::GateScenario* scenario = nullptr;
    RunOptions options = {};
    std::optional<FinishedSeries> series = std::nullopt;
    // Like `compared`, filled by the sink in runScenario, so it keeps its default value when
    // `series` is none.
    MeasuredSeries measured = {};
    // Can hold a failure even when `series` is set: the command ran and failed, which is not the
    // same as a scenario that could not start.
    cli::Status status = {};
    Compared compared = {};  // with a reference command
};

// The path and the read error go through ForTerminal because they end up in messages. The size
// limit bounds what is read before parsing. Shell completion of --scenario uses this function too
// and drops the error.
std::expected<profiler::GateFile, std::string> readGateFile(const std::string& path) {
    auto text = utils::ReadWholeFile(path, profiler::kMaxGateFileBytes);
    if (!text) return std::unexpected(fmt::format("cannot read the gate file: {}", utils::ForTerminal(text.error())));
    return profiler::ParseGateFile(*text, utils::ForTerminal(path));
}

// Neither --fail-on-warn nor the export files are passed on: both concern the gate as a whole and
// are applied in judge and publish, not per scenario.
RunOptions optionsFor(const GateOptions& gate, const profiler::GateScenario& scenario) {
    RunOptions options;
    options.format = gate.format;
    options.failOpen = gate.failOpen;
    options.samples = scenario.settings.samples;
    options.warmup = scenario.settings.warmup;
    options.gate = true;
    options.label = scenario.name;
    options.environment = scenario.env;
    options.referenceCommand = scenario.reference;
    return options;
}

// The words `run` would get: the project first when the file names one.
std::vector<std::string> argumentsOf(const profiler::GateScenario& scenario) {
    // With project "shop" and command {"php", "a.php"} this gives {"shop", "php", "a.php"};
    // without a project, the command's two words alone.
    std::vector<std::string> args;
    args.reserve(scenario.command.size() + 1);
    if (scenario.settings.project) args.push_back(*scenario.settings.project);
    args.insert(args.end(), scenario.command.begin(), scenario.command.end());
    return args;
}

// Runs one scenario and leaves the outcome in `run`; nothing is returned, so a failure here does
// not keep the caller from going on to the next one. With `json` nothing here is written to
// standard output, which is kept for the document. `first` only decides whether a blank line
// separates this scenario from the one before.
void runScenario(Context& ctx, const SettingsForRuns& loaded, ScenarioRun& run, bool json, bool first) {
    if (!json) ctx.out << (first ? "" : "\n") << "Scenario " << utils::ForTerminal(run.scenario->name) << ":\n";
    // Receives the finished series from RunSeries. It captures `run` by reference, and a scenario
    // that never gets this far keeps `series` empty, which the later steps take as "could not
    // start".
    const SeriesSink finish = [&](const FinishedSeries& series) {
        run.measured = MeasureSeries(ctx, series, json ? ctx.err : ctx.out);
        // A copy is kept, because judging and publishing need the series long after this call. The
        // two pointers cleared next would otherwise dangle in that copy.
        run.series.emplace(series);
        run.series->progress = nullptr;    // it ends with the runs
        run.series->sequential = nullptr;  // and so do the looks
        const bool paired = !series.referenceCommand.empty();
        // A scenario without a significance of its own gets the default of a fresh Budget. The
        // result is kept for the report and, for a paired scenario, as its baseline.
        run.compared = CompareWithReference(
            series, run.measured, run.scenario->settings.significance.value_or(profiler::Budget{}.significance));
        // As `run` prints it, without its closing hint about `run -o`.
        if (!json)
            PrintSeriesText(ctx.out,
                            {series.settings, series.appName, series.runs.size(), run.measured.previous,
                             paired ? &run.compared.comparisons : nullptr},
                            run.measured.groups);
        // The command's own result, not a budget verdict: budgets are judged once all scenarios
        // have run.
        return series.commandReturn;
    };
    run.status = RunSeries(ctx, run.options, loaded, argumentsOf(*run.scenario), finish);
    // Only a scenario without a series is reported here, and a quiet error is left unprinted.
    if (!run.status && !run.series && !run.status.error().quiet) {
        ctx.err << fmt::format("Error: scenario {}: {}\n", utils::ForTerminal(run.scenario->name),
                               utils::ForTerminal(utils::Trim(run.status.error().Text())));
    }
}

// Why a scenario could not start, for its report and its budget.
std::string notStarted(const ScenarioRun& run) {
    // Needs a status that holds an error, since error() is read without a check; callers come here
    // only when `series` is none. An error without text still gives a reason: exit code 1 becomes
    // "the scenario could not start (status 1)".
    const std::string text(utils::Trim(run.status.error().Text()));
    return text.empty() ? fmt::format("the scenario could not start (status {})", run.status.error().ExitCode())
                        : fmt::format("the scenario could not start: {}", utils::ForTerminal(text));
}

// A scenario's baseline: its totals per transaction and its traces grouped.
struct ScenarioBaseline {
    // The totals and the series describe the same traces in two forms, and the budget check is
    // handed both, so they must come from one source.
    profiler::Baseline totals;
    std::vector<profiler::TransactionSeries> series;
};

// Uses the reference groups already made by CompareWithReference, so the budget and the printed
// comparison rest on the same measurements.
ScenarioBaseline referenceBaseline(const ScenarioRun& run) {
    ScenarioBaseline baseline{{}, run.compared.reference};
    for (const auto& group : run.compared.reference) baseline.totals.emplace(group.transaction, group.Totals());
    return baseline;
}

// The baselines of the scenarios, in their order: the reference measured
// beside it, else the --baseline report's scenario of the same name, else
// the history.
std::vector<ScenarioBaseline> baselinesOf(const std::vector<std::unique_ptr<ScenarioRun>>& runs,
                                          const std::vector<profiler::ScenarioTraces>* report) {
    // Gets exactly one entry for each run, also for one that did not start, because judge looks
    // baselines up by the run's index.
    std::vector<ScenarioBaseline> baselines;
    baselines.reserve(runs.size());
    for (const auto& run : runs) {
        if (!run->scenario->reference.empty()) {
            baselines.push_back(referenceBaseline(*run));
            continue;
        }
        // Stays null without a report or without a scenario of that name; the search stops at the
        // first match, so a repeated name uses its earliest entry.
        const profiler::ScenarioTraces* same = nullptr;
        for (std::size_t i = 0; report != nullptr && i < report->size() && same == nullptr; ++i) {
            if ((*report)[i].name == run->scenario->name) same = &(*report)[i];
        }
        // The history is used only when no scenario matched. One that is in the report with no
        // traces gives an empty baseline and does not fall back to the history.
        const std::vector<profiler::Trace> traces =
            same ? same->report.traces : profiler::HistoryBaselineTraces(run->measured.previous);
        baselines.push_back({profiler::TotalsByTransaction(traces), profiler::SeriesOfReport(traces)});
    }
    return baselines;
}

// Whether a scenario's regression checks need the --baseline report: not
// when it has a reference of its own.
bool measuresRegression(const profiler::GateFile& file, const profiler::GateScenario& scenario) {
    // A reference measured beside the scenario takes precedence in baselinesOf, so a broken
    // --baseline file cannot affect it. Otherwise one rule with a regression limit that applies to
    // the scenario is enough.
    if (!scenario.reference.empty()) return false;
    return std::any_of(file.budgets.begin(), file.budgets.end(), [&](const profiler::BudgetRule& rule) {
        return rule.limits.maxRegression && rule.AppliesTo(scenario.name);
    });
}

// Builds one scenario's part of the gate report from its own verdict, not from the gate's.
profiler::SeriesReport reportOf(const ScenarioRun& run, const profiler::BudgetVerdict& verdict, bool failOpen) {
    profiler::SeriesReport report;
    // Nothing was measured, so the report is put together from the gate file and the error: the
    // project as the file names it, the exit status of the failure and the reason as `stopped`.
    if (!run.series) {
        report.project = run.scenario->settings.project.value_or("");
        report.samples = run.options.Samples();
        report.exitStatus = StatusNumber(run.status);
        report.stopped = notStarted(run);
        report.budget = verdict;
    } else {
        const FinishedSeries& series = *run.series;
        // A cancelled series reports the shell convention of 128 plus the signal, whatever its
        // verdict: SIGINT, which is 2, gives 130. Otherwise the command's failure goes before the
        // budget, as in DecideStatus.
        const int exitStatus = series.cancelledBy ? 128 + *series.cancelledBy
                                                  : StatusNumber(DecideStatus(series.commandReturn, verdict, failOpen));
        report = SeriesReportOf(series, run.measured.groups, verdict, exitStatus);
        if (!series.referenceCommand.empty()) {
            profiler::AddReference(report,
                                   {series.referenceCommand, static_cast<std::int64_t>(series.referenceRuns.size())},
                                   run.compared.reference, run.compared.comparisons);
        }
    }
    // Set last, because the branch for a finished series assigns the whole report and would
    // overwrite an earlier name.
    report.name = run.scenario->name;
    return report;
}

struct Judgement {
    profiler::GateVerdict verdict;
    profiler::GateReport report;
    // Starts as success and takes the first failure in file order.
    cli::Status commandResult;  // the first failed scenario's
};

// Works in two passes. The first collects the input of every run for a single budget check, and
// the second uses the verdicts to record the series and build the reports. They cannot be merged,
// since no scenario has a verdict before all inputs are known.
Judgement judge(Context& ctx, const GateOptions& options, const profiler::GateFile& file,
                const std::vector<std::unique_ptr<ScenarioRun>>& runs) {
    std::optional<std::string> baselineUnusable;
    std::vector<profiler::ScenarioTraces> baselineReport;
    // An unreadable baseline file does not end the gate, as the scenarios have already run. Its
    // error is kept and becomes the reason why the checks that depend on it cannot be made.
    if (options.baseline) {
        auto read = ReadGateReportFile(*options.baseline, "the baseline file");
        if (read) baselineReport = std::move(*read);
        if (!read) baselineUnusable = read.error();
    }
    // A null report makes baselinesOf fall back to the run history. That also happens for an
    // unreadable file, but the scenarios whose regression checks needed it are marked unusable
    // below, so they are not judged against the history instead.
    const std::vector<ScenarioBaseline> baselines =
        baselinesOf(runs, options.baseline && !baselineUnusable ? &baselineReport : nullptr);
    // Stands for the traces of a scenario that did not start. It is static so that it outlives the
    // inputs.
    static const std::vector<profiler::TransactionSeries> kNone;
    std::vector<profiler::ScenarioSeries> inputs;
    inputs.reserve(runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const ScenarioRun& run = *runs[i];
        // A scenario's own problem is named before the baseline's. The baseline error is added
        // only where a regression rule needs the file, so a scenario with nothing but absolute
        // limits is still checked.
        std::optional<std::string> unusable = run.series ? run.measured.unusable : notStarted(run);
        if (!unusable && baselineUnusable && measuresRegression(file, *run.scenario)) unusable = baselineUnusable;
        // The inputs point into `baselines`, which therefore must not change or go away before
        // CheckGateBudget has returned.
        inputs.push_back({.scenario = *run.scenario,
                          .series = run.series ? run.measured.groups : kNone,
                          .runsMade = run.series ? run.series->runs.size() : 0,
                          .unusable = unusable,
                          .baseline = &baselines[i].totals,
                          .baselineSeries = &baselines[i].series,
                          .projectPage = run.series ? profiler::ProjectPage(run.series->settings.ShownEndpoint(),
                                                                            run.series->appName)
                                                    : std::string()});
    }
    Judgement judged{.verdict = profiler::CheckGateBudget(file.budgets, inputs, options.failOnWarn, RunShortfallText),
                     .report = {.config = options.ConfigPath(), .failOpen = options.failOpen},
                     .commandResult = {}};
    for (std::size_t i = 0; i < runs.size(); ++i) {
        ScenarioRun& run = *runs[i];
        // The verdicts come in the order of the inputs, so index i is the same scenario in both.
        const profiler::BudgetVerdict& verdict = judged.verdict.scenarios[i];
        // Recorded only now because the record takes the verdict. A scenario that did not start
        // has no series to record.
        if (run.series) RecordSeries(ctx, *run.series, run.measured, verdict);
        // The second condition holds only until a failure is stored: scenarios that end with 0, 3
        // and 7 leave 3.
        if (!run.status && judged.commandResult) {
            // A scenario that could not start was said when it failed: its status only.
            judged.commandResult =
                run.series ? run.status : std::unexpected(cli::Error{"", run.status.error().ExitCode(), true});
        }
        judged.report.scenarios.push_back(reportOf(run, verdict, options.failOpen));
    }
    judged.report.budget = judged.verdict.gate;
    return judged;
}

// The callbacks capture `judged`, `options` and `runs` by reference. That holds because
// PublishVerdict calls them before it returns and keeps none of them. The fence is moved in, as it
// is lifted once.
cli::Status publish(Context& ctx, const GateOptions& options, const std::vector<std::unique_ptr<ScenarioRun>>& runs,
                    Judgement& judged, std::optional<profiler::WorkflowFence> fence) {
    const bool json = options.format == "json";
    return PublishVerdict(
        ctx, {.verdict = judged.verdict.gate,
              .documentOnly = json,
              .printDocument =
                  [&](std::ostream& out) {
                      // The text of each scenario came when it ended.
                      if (json) out << profiler::GateJson(judged.report);
                  },
              .writeFiles = [&](std::ostream& err) { return WriteExportFiles(err, options.exports, judged.report); },
              .commandResult = judged.commandResult,
              .failOpen = options.failOpen,
              .afterDocument =
                  [&] {
                      // Only scenarios with a finished series have warnings to give. They wait
                      // until here so that they follow the report.
                      for (const auto& run : runs) {
                          if (run->series) WarnAfterReport(ctx, *run->series, run->measured);
                      }
                  },
              .fence = std::move(fence)});
}

// Jobs that run the gate on merge requests, with the main branch's report
// kept as the next baseline.
std::string ciJobs(const std::string& path) {
    // Left out for the default file, so the printed jobs stay short; "perf.yaml" gives " --config
    // perf.yaml". The leading space belongs to the value, because {0} directly follows "gate" in
    // both jobs.
    const std::string config =
        path == profiler::kDefaultGateFile ? std::string() : fmt::format(" --config {}", utils::ForTerminal(path));
    // This is a fmt format string: a literal brace has to be doubled, as in the `with:` lines, and
    // {0} is used twice for the one argument.
    return fmt::format(
        "A GitLab job (.gitlab-ci.yml):\n\n"
        "performance:\n"
        "  script:\n"
        "    - morvalen gate{0} $(test -f main-gate.json && echo --baseline main-gate.json) --export-json gate.json "
        "--export-junit gate.xml "
        "--export-markdown gate.md\n"
        "  artifacts:\n"
        "    when: always\n"
        "    paths: [gate.json, gate.md]\n"
        "    reports:\n"
        "      junit: gate.xml\n"
        "  rules:\n"
        "    - if: $CI_PIPELINE_SOURCE == \"merge_request_event\"\n"
        "    - if: $CI_COMMIT_BRANCH == $CI_DEFAULT_BRANCH\n\n"
        "  (fetch main-gate.json from the main branch's last job first, for example with\n"
        "  the job artifacts API; without it the run history is the baseline)\n\n"
        "A GitHub Actions job (.github/workflows/performance.yml):\n\n"
        "on: [pull_request, push]\n"
        "jobs:\n"
        "  performance:\n"
        "    runs-on: ubuntu-latest\n"
        "    steps:\n"
        "      - uses: actions/checkout@v4\n"
        "      - uses: actions/download-artifact@v4\n"
        "        if: github.event_name == 'pull_request'\n"
        "        with: {{name: main-gate}}\n"
        "        continue-on-error: true\n"
        "      - run: morvalen gate{0} $(test -f main-gate.json && echo --baseline main-gate.json) --export-json "
        "gate.json --export-markdown "
        "\"$GITHUB_STEP_SUMMARY\"\n"
        "      - uses: actions/upload-artifact@v4\n"
        "        if: always() && github.ref == 'refs/heads/main'\n"
        "        with: {{name: main-gate, path: gate.json}}\n",
        config);
}

// Writes `content` to a new file `path`; an existing one is never replaced.
std::expected<void, std::string> writeNewFile(const std::string& path, const std::string& content) {
    // The umask of the process can still take permissions away from this mode.
    constexpr mode_t kMode = 0644;
    // O_CREAT with O_EXCL makes the existence test and the creation one step: an existing file
    // fails with EEXIST, and no other process can slip a file in between. A check made beforehand
    // could not promise that.
    const utils::Descriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kMode));
    if (!fd.Valid()) return std::unexpected(utils::ErrorText(errno));
    std::string_view left = content;
    while (!left.empty()) {
        // write may take fewer bytes than asked, so the loop goes on with the rest: of 5000 bytes,
        // a call that takes 4096 leaves 904. An interrupted call has written nothing and is
        // repeated.
        const ssize_t n = write(fd.Get(), left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(utils::ErrorText(errno));
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

// The one place where an empty --config becomes the default name. Reading, --init, completion and
// the report's `config` all go through it and so agree on the file.
std::string GateOptions::ConfigPath() const {
    return config.empty() ? std::string(profiler::kDefaultGateFile) : config;
}

// The order matters: whatever can be refused is refused before a command runs, so a mistake in the
// gate file or an export path costs no measuring time.
cli::Status RunGate(Context& ctx, const GateOptions& options) {
    const std::string path = options.ConfigPath();
    auto file = readGateFile(path);
    if (!file) return std::unexpected(cli::PlainError(file.error()));
    auto chosen = profiler::SelectScenarios(*file, options.scenarios, utils::ForTerminal(path));
    if (!chosen) return std::unexpected(cli::PlainError(chosen.error()));
    // The tool's own files are passed along so that an export cannot replace the settings or the
    // history.
    if (auto prepared = PrepareExportFiles(options.exports, ToolFiles(ctx.settings)); !prepared) {
        // Printed here, hence the quiet failure: the message should not appear a second time.
        ctx.err << "Error: " << prepared.error() << "\n";
        return std::unexpected(cli::QuietFailure(cli::ExitStatus::Failure));
    }
    auto loaded = LoadSettingsForRuns(ctx, options.failOpen);
    if (!loaded) return std::unexpected(loaded.error());

    const bool json = options.format == "json";
    // Opened before the first scenario, so that what the scenarios print already falls inside the
    // fence. It must reach publish, which lifts it.
    auto fence = StartWorkflowFence(ctx, json);
    // A cancel stops the scenario that runs and starts no other; what ran is still reported.
    const utils::CancelOnSignals cancel(kRepeatedSignalMerge);
    // Each run lives on the heap, so references to it stay valid however the vector is handled.
    std::vector<std::unique_ptr<ScenarioRun>> runs;
    runs.reserve(chosen->size());
    for (const profiler::GateScenario* scenario : *chosen) {
        // Checked before each start. Scenarios not reached get no entry in `runs`, and so appear
        // in neither the verdict nor the report.
        if (utils::CancelSignal()) break;
        auto& run = *runs.emplace_back(std::make_unique<ScenarioRun>(
            ScenarioRun{.scenario = scenario, .options = optionsFor(options, *scenario)}));
        runScenario(ctx, *loaded, run, json, runs.size() == 1);
    }
    // `file` has to live until here: its budgets are read now, and the runs point to its
    // scenarios.
    Judgement judged = judge(ctx, options, *file, runs);
    auto status = publish(ctx, options, runs, judged, std::move(fence));
    // Asked after publishing, so a cancelled gate still has its report and files. The signal then
    // replaces whatever status was decided: SIGTERM, which is 15, gives 143.
    if (auto sig = utils::CancelSignal()) return std::unexpected(cli::Error{"", 128 + *sig, true});
    return status;
}

// The CI jobs are printed only once the file is written, so a failure shows the error alone.
cli::Status RunGateInit(Context& ctx, const GateOptions& options) {
    const std::string path = options.ConfigPath();
    const std::string content = profiler::StarterGateFile(StoredProjectNameCandidates(ctx));
    if (auto written = writeNewFile(path, content); !written) {
        return std::unexpected(cli::PlainError(
            fmt::format("cannot write {}: {}", utils::Quote(utils::ForTerminal(path)), written.error())));
    }
    ctx.out << fmt::format("Wrote {}: edit its commands and budgets, then commit it.\n\n", utils::ForTerminal(path))
            << ciJobs(path);
    return {};
}

// The flags are bound to addresses inside `options`, which are used after this function has
// returned. The handler and the completion of --scenario share ownership and keep them valid.
// `ctx` is captured by reference and must outlive the command.
cli::Command NewGateCmd(Context& ctx, const RunHook<GateOptions>& run) {
    auto options = std::make_shared<GateOptions>();
    cli::Command gateCmd("gate [flags]", "Run the scenarios of a gate file and check its budgets");
    gateCmd.longHelp = kGateLong;
    gateCmd.argRule = cli::ArgRule::None();
    cli::FlagSet& flags = gateCmd.flags;
    flags.Bind(&options->config, "config", 0, "The gate `file` (default: morvalen.yaml in the current directory).");
    flags.Bind(&options->scenarios, "scenario", 0,
               "Run only the scenario of this `name` (repeatable); the scenarios run in the file's order.");
    flags.Bind(&options->baseline, "baseline", 0,
               "A report `file` written earlier by 'morvalen gate --format json': each scenario's baseline is its "
               "scenario of the same name there, else the run history.");
    flags.Bind(&options->format, "format", 0, {"text", "json"}, "Print the report as 'text' or 'json'.");
    flags.Bind(&options->failOpen, "fail-open", 0,
               "Run the scenarios without profiling when the settings cannot be loaded, as for 'run'. Also switched "
               "on by MORVALEN_FAIL_OPEN.");
    flags.Bind(&options->failOnWarn, "fail-on-warn", 0,
               "Fail with exit status 5 when a check of a 'warn' rule does not hold.");
    flags.Bind(&options->init, "init", 0,
               "Write a commented starter gate file built from the stored projects (never over an existing file) "
               "and print CI jobs that run the gate.");
    BindExportFlags(flags, options->exportFlags);
    gateCmd.completeFlagValues["config"] = [](const cli::Invocation&, const std::string&) {
        return cli::Completion{{}, {}, cli::kDirectiveYamlFiles};
    };
    gateCmd.completeFlagValues["baseline"] = [](const cli::Invocation&, const std::string&) {
        return cli::Completion{{}, {}, cli::kDirectiveJsonFiles};
    };
    // The scenarios of the file the command line names; none when it cannot be read.
    gateCmd.completeFlagValues["scenario"] = [options](const cli::Invocation&, const std::string&) {
        cli::Completion completion{{}, {}, cli::kDirectiveNoFileComp};
        // The path is worked out when completion runs, not when the command is built, so a
        // --config given on the line counts.
        if (auto file = readGateFile(options->ConfigPath())) {
            for (const auto& scenario : file->scenarios) completion.candidates.push_back(scenario.name);
        }
        return completion;
    };
    // The export flags are checked first, also for --init, and a mistake there is a usage error.
    // `options->exports` is set before the hook is called, so a hook sees the options complete.
    gateCmd.handler = [&ctx, options, run](const cli::Invocation&) -> cli::Status {
        auto exports = CheckExportFlags(options->exportFlags);
        if (!exports) return std::unexpected(cli::UsageError(exports.error()));
        options->exports = std::move(*exports);
        // A hook, when given, takes the place of the command itself: neither RunGate nor
        // RunGateInit is called.
        if (run) return run(*options, {});
        return cli::OneLineFailures(options->init ? RunGateInit(ctx, *options) : RunGate(ctx, *options));
    };
    return gateCmd;
}

}  // namespace morvalen::commands
