/*
 * Compares two saved reports and publishes the result together with a budget verdict.
 * NewCompareCmd binds the flags to a shared options record, and its handler checks them before
 * RunCompare opens a file. compareFiles finds out which kind of report each file holds and passes
 * the pair to compareRuns or compareGates; both give the same Comparison type, so printing,
 * exports and verdict need no second path. RunCompare then prepares the export files and hands the
 * verdict to PublishVerdict, with callbacks that print the document and write the files.
 */
#include "commands/compare.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <variant>

#include "commands/baseline_file.hpp"
#include "commands/commands.hpp"
#include "commands/comparison_table.hpp"
#include "commands/gate_publish.hpp"
#include "profiler/gate_budget.hpp"
#include "profiler/comparison.hpp"
#include "profiler/export_annotations.hpp"
#include "profiler/export_json.hpp"
#include "profiler/export_markdown.hpp"
#include "profiler/series_report.hpp"
#include "utils/environment.hpp"
#include "utils/strings.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::commands {

namespace {

// Ends without a line break, as HelpText trims the text and adds the empty line before the usage
// block itself.
constexpr const char* kCompareLong =
    "Compare two reports written by 'morvalen run --format json' (a gate report,\n"
    "an older series report or a single run's report), for example the one kept\n"
    "from the main branch and the one of a merge request. Per transaction and\n"
    "layer it shows the base and the new median and the change, with the p-value\n"
    "of the same Mann-Whitney test the gate uses and the confidence interval of\n"
    "the shift: \"+12.3% (95% CI +5.0% to +19.8%, p = 0.003)\" for a significant\n"
    "change, \"~ (95% CI -3.1% to +4.0%, p = 0.410)\" for none. Nothing runs: no\n"
    "settings, no token and no network are needed. Two reports of 'morvalen\n"
    "gate --format json' are compared scenario by scenario.\n\n"
    "The budget flags apply to the new report, the base report being the\n"
    "baseline of --max-regression: exit status 5 when the budget is exceeded, 6\n"
    "when it cannot be checked.\n\n"
    "Example:\n\n"
    "  morvalen compare main.json merge-request.json\n"
    "  morvalen compare main.json merge-request.json --max-regression 10 --format markdown";

void printTable(std::ostream& out, const std::vector<profiler::TransactionComparison>& transactions) {
    out << ComparisonTable(transactions, "Base", "New");
}

// Paths and scenario names come from outside the program, so they go through ForTerminal before
// they are printed.
void printText(std::ostream& out, const profiler::Comparison& comparison) {
    out << "Base: " << utils::ForTerminal(comparison.base) << "\nNew:  " << utils::ForTerminal(comparison.current)
        << "\n\n";
    // compareGates fills scenarios and compareRuns fills transactions, so one of the two parts
    // prints. A gate comparison without scenarios falls back to a table of no transactions.
    if (comparison.scenarios.empty()) printTable(out, comparison.transactions);
    for (std::size_t i = 0; i < comparison.scenarios.size(); ++i) {
        // The line break goes in front of the second and later scenarios, which separates them
        // without an empty line before the first.
        out << (i == 0 ? "" : "\n") << "Scenario " << utils::ForTerminal(comparison.scenarios[i].name) << ":\n";
        printTable(out, comparison.scenarios[i].transactions);
    }
}

// Two gate reports, scenario by scenario: each scenario of the new report
// against the base report's scenario of the same name (none: no baseline),
// the budget flags as one rule over all of them, its regression checks one family.
profiler::Comparison compareGates(const CompareOptions& options, const std::vector<std::string>& args,
                                  const std::vector<profiler::ScenarioTraces>& base,
                                  const std::vector<profiler::ScenarioTraces>& current) {
    // The four vectors below run in parallel: index i in each belongs to current[i]. An entry
    // added to one has to be added to the others in the same turn of the loop.
    profiler::Comparison comparison{.base = args[0], .current = args[1]};
    std::vector<profiler::GateScenario> scenarios;
    std::vector<std::vector<profiler::TransactionSeries>> currentSeries;
    std::vector<std::vector<profiler::TransactionSeries>> baseSeries;
    std::vector<profiler::Baseline> totals;
    scenarios.reserve(current.size());
    currentSeries.reserve(current.size());
    baseSeries.reserve(current.size());
    totals.reserve(current.size());
    for (const auto& scenario : current) {
        // Takes the first base scenario of that name if there are several. Since the loop runs
        // over the new report, a scenario found only in the base report does not appear in the
        // result.
        const auto same = std::find_if(base.begin(), base.end(), [&scenario](const profiler::ScenarioTraces& s) {
            return s.name == scenario.name;
        });
        // A scenario without a counterpart goes on with an empty list of traces instead of being
        // skipped, so it still gets its entry in the parallel vectors and in the comparison.
        const std::vector<profiler::Trace> baseTraces =
            same == base.end() ? std::vector<profiler::Trace>{} : same->report.traces;
        // The significance, sample and baseline settings are copied into each scenario, while the
        // limits themselves come in once, through the rule built below.
        scenarios.push_back({.name = scenario.name,
                             .settings = {.significance = options.budget.significance,
                                          .minSamples = options.budget.minSamples,
                                          .requireBaseline = options.budget.requireBaseline}});
        currentSeries.push_back(profiler::SeriesOfReport(scenario.report.traces));
        baseSeries.push_back(profiler::SeriesOfReport(baseTraces));
        totals.push_back(profiler::TotalsByTransaction(baseTraces));
        comparison.scenarios.push_back({scenario.name, profiler::CompareSeries(baseSeries.back(), currentSeries.back(),
                                                                               options.budget.significance)});
    }
    // Without a budget the comparison is complete here, and its verdict keeps the default value.
    if (!options.budget.Any()) return comparison;
    std::vector<profiler::ScenarioSeries> inputs;
    inputs.reserve(current.size());
    for (std::size_t i = 0; i < current.size(); ++i) {
        // Takes addresses inside totals and baseSeries. This is why a second loop does it: growing
        // those vectors after this point could move their elements and leave the pointers
        // dangling. They must also live until CheckGateBudget returns.
        inputs.push_back({.scenario = scenarios[i],
                          .series = currentSeries[i],
                          .runsMade = static_cast<std::size_t>(current[i].report.runs),
                          .baseline = &totals[i],
                          .baselineSeries = &baseSeries[i]});
    }
    const profiler::BudgetRule everything{.limits = options.budget};
    // CompareShortfallText is passed in so that a shortfall is worded in terms of the two reports;
    // compareRuns gets the same wording by calling it afterwards.
    comparison.budget = profiler::CheckGateBudget({everything}, inputs, false, CompareShortfallText).gate;
    return comparison;
}

}  // namespace

// Words why a budget could not be checked, for a user who has two files and no running series.
// Used by both compareGates and compareRuns, so a change of text shows in either kind of
// comparison.
std::string CompareShortfallText(const profiler::Shortfall& shortfall) {
    if (const auto* few = std::get_if<profiler::TooFewSummaries>(&shortfall)) {
        return fmt::format("{} has {} in the new report, fewer than the {} required",
                           utils::ForTerminal(few->transaction), utils::Counted(few->summaries, "trace", "traces"),
                           few->needed);
    }
    // std::get throws if the shortfall holds another type, so a further alternative in Shortfall
    // needs its own branch above this line.
    const auto& tell = std::get<profiler::TooFewToTell>(shortfall);
    // When needed holds a number, say 8, the advice names it twice through {0}: "needs 8 or more
    // traces" and "run --samples 8". When it is empty there is no number to advise, and the base
    // report is named as the cause.
    return fmt::format(
        "{} of the new report against {} of the base report cannot show a significant change at {}; {}",
        utils::Counted(tell.samples, "trace", "traces"), tell.baselineSamples, tell.alpha,
        tell.needed ? fmt::format("the new report needs {0} or more traces of the transaction (run --samples {0})",
                                  *tell.needed)
                    : std::string("the base report has too few traces"));
}

namespace {

// Two reports of `run`, transaction by transaction.
profiler::Comparison compareRuns(const CompareOptions& options, const std::vector<std::string>& args,
                                 const profiler::ReportTraces& base, const profiler::ReportTraces& current) {
    // Both series and the baseline are named locals because CheckBudget receives the baseline and
    // the base series by pointer; they have to exist until the comparison is built.
    const auto baseSeries = profiler::SeriesOfReport(base.traces);
    const auto currentSeries = profiler::SeriesOfReport(current.traces);
    const profiler::Baseline baseline = profiler::TotalsByTransaction(base.traces);
    profiler::Comparison comparison{
        .base = args[0],
        .current = args[1],
        .transactions = profiler::CompareSeries(baseSeries, currentSeries, options.budget.significance),
        .budget = profiler::CheckBudget(options.budget, {.series = currentSeries,
                                                         .runsMade = static_cast<std::size_t>(current.runs),
                                                         .baseline = &baseline,
                                                         .baselineSeries = &baseSeries}),
    };
    // Replaces whatever reason CheckBudget left with the wording for two reports; a verdict
    // without a shortfall keeps its reason.
    if (comparison.budget.shortfall) comparison.budget.reason = CompareShortfallText(*comparison.budget.shortfall);
    return comparison;
}

// Both reports compared, gate reports scenario by scenario; or why a file cannot be.
std::expected<profiler::Comparison, std::string> compareFiles(const CompareOptions& options,
                                                              const std::vector<std::string>& args) {
    // Each file is first tried as a gate report. A failure is not reported yet, since it may just
    // mean that the file is a plain report. The at() calls throw if fewer than two arguments
    // arrive; the command's rule of exactly two prevents that.
    auto baseGate = ReadGateReportFile(args.at(0), "the report");
    auto currentGate = ReadGateReportFile(args.at(1), "the report");
    if (baseGate && currentGate) return compareGates(options, args, *baseGate, *currentGate);
    // A file already read as a gate report gets a default expected, which holds an empty value and
    // so passes the error test. Any other file is read again as a plain report, and that second
    // error is the one shown.
    auto base = baseGate ? std::expected<profiler::ReportTraces, std::string>() : ReadReportFile(args[0], "the report");
    if (!base) return std::unexpected(base.error());
    auto current =
        currentGate ? std::expected<profiler::ReportTraces, std::string>() : ReadReportFile(args[1], "the report");
    if (!current) return std::unexpected(current.error());
    // Two gate reports have returned above, so here exactly one file is a gate report and the
    // other is a readable plain one. A missing or broken file has therefore been reported as such,
    // not as a mismatch.
    if (baseGate || currentGate)
        return std::unexpected(fmt::format("cannot compare {} with {}: only one of them is a gate report",
                                           utils::Quote(utils::ForTerminal(args[0])),
                                           utils::Quote(utils::ForTerminal(args[1]))));
    return compareRuns(options, args, *base, *current);
}

}  // namespace

cli::Status RunCompare(Context& ctx, const CompareOptions& options, const std::vector<std::string>& args) {
    auto compared = compareFiles(options, args);
    if (!compared) return std::unexpected(cli::PlainError(compared.error()));
    // Comes after the comparison, so reports that cannot be used end the command before any export
    // file is prepared, and before the output, so a bad export path fails without a printed
    // result.
    if (auto prepared = PrepareExportFiles(options.exports, ToolFiles(ctx.settings)); !prepared) {
        ctx.err << "Error: " << prepared.error() << "\n";
        // The reason is already on err; the quiet failure keeps Run from printing it a second time
        // with the usage block.
        return std::unexpected(cli::QuietFailure(cli::ExitStatus::Failure));
    }
    const profiler::Comparison& comparison = *compared;
    const bool documentOnly = options.format != "text";
    auto fence = StartWorkflowFence(ctx, documentOnly);
    // The callbacks capture comparison, options and ctx by reference, so they must be called
    // before RunCompare returns. The fence is moved in and must not be used here afterwards.
    return PublishVerdict(
        ctx, {.verdict = comparison.budget,
              .documentOnly = documentOnly,
              .printDocument =
                  [&](std::ostream& out) {
                      if (options.format == "json") {
                          out << profiler::ComparisonJson(comparison);
                      } else if (options.format == "markdown") {
                          out << profiler::ComparisonMarkdown(comparison);
                      } else {
                          printText(out, comparison);
                      }
                  },
              .writeFiles = [&](std::ostream& err) { return WriteExportFiles(err, options.exports, comparison); },
              .fence = std::move(fence)});
}

cli::Command NewCompareCmd(Context& ctx, const RunHook<CompareOptions>& run) {
    // Shared, because the flags write to addresses inside this record after the function has
    // returned. The handler's copy of the pointer keeps it alive for as long as the command has
    // its handler.
    auto options = std::make_shared<CompareOptions>();
    cli::Command compareCmd("compare [flags] <base.json> <new.json>", "Compare two reports of 'morvalen run'");
    compareCmd.longHelp = kCompareLong;
    compareCmd.argRule = cli::ArgRule::Exactly(2);
    cli::FlagSet& flags = compareCmd.flags;
    flags.Bind(&options->format, "format", 0, {"text", "json", "markdown"},
               "Print the comparison as 'text', 'json' or 'markdown'.");
    // The baseline help is empty, so --baseline is not bound and baselineFile stays unset; the
    // first argument plays that part.
    BindBudgetFlags(
        compareCmd, options->budgetFlags, options->exportFlags,
        {.maxResponseTime = "Fail with exit status 5 when the median response time of a transaction in the new report "
                            "exceeds this many milliseconds.",
         .maxLayer = "Fail with exit status 5 when the median time of a layer in the new report exceeds a limit, "
                     "given as `NAME=MILLISECONDS` (for example sql=50). Repeatable; a layer that no trace has "
                     "leaves the budget unchecked (exit status 6).",
         .maxRegression = "Fail with exit status 5 when the median response time of a transaction exceeds its median "
                          "in the base report by more than this many percent (1 to 1000) and the change is "
                          "significant.",
         .baseline = {},
         .significance = "The significance level of the comparison and of --max-regression, a `number` from 0.001 "
                         "to 0.5 (default 0.05).",
         .minSamples = "The traces each transaction of the new report needs for the budget to be checked (1 to 100; "
                       "default: half the new report's runs, rounded up).",
         .requireBaseline = "Leave the budget unchecked (exit status 6) when a transaction of the new report is not "
                            "in the base report, instead of skipping its regression check."});
    compareCmd.completeArgs = [](const cli::Invocation& inv, const std::string&) {
        // Reports for the two arguments, *.json first; nothing after them.
        return cli::Completion{{}, {}, inv.args.size() < 2 ? cli::kDirectiveJsonFiles : cli::kDirectiveNoFileComp};
    };
    // ctx is held by reference and must outlive the command. The hook is copied, since its default
    // argument is a temporary that ends with the call to NewCompareCmd.
    compareCmd.handler = [&ctx, options, run](const cli::Invocation& inv) -> cli::Status {
        // Runs before either report is opened, so a wrong flag is a usage error even when the
        // files are missing as well.
        auto checked = CheckGateFlags(options->budgetFlags, options->exportFlags);
        if (!checked) return std::unexpected(cli::UsageError(checked.error()));
        options->budget = std::move(checked->budget);
        options->exports = std::move(checked->exports);
        // A given hook takes the place of RunCompare and receives the options after checking, with
        // the flags as typed still beside the checked budget and exports.
        return cli::OneLineFailures(run ? run(*options, inv.args) : RunCompare(ctx, *options, inv.args));
    };
    return compareCmd;
}

}  // namespace morvalen::commands
