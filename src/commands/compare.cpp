#include "commands/compare.hpp"

#include <fmt/format.h>

#include <memory>

#include "cli/flags.hpp"
#include "commands/baseline_file.hpp"
#include "commands/commands.hpp"
#include "commands/gate_report.hpp"
#include "commands/run_gate.hpp"
#include "profiler/comparison.hpp"
#include "profiler/exports.hpp"
#include "profiler/series_report.hpp"
#include "utils/environment.hpp"
#include "utils/files.hpp"
#include "utils/strings.hpp"
#include "utils/terminal_text.hpp"
#include "utils/text_table.hpp"

namespace morvalen::commands {

namespace {

constexpr const char* kCompareLong =
    "Compare two reports written by 'morvalen run --format json' (a gate report,\n"
    "an older series report or a single run's report), for example the one kept\n"
    "from the main branch and the one of a merge request. Per transaction and\n"
    "layer it shows the base and the new median and the change, with the p-value\n"
    "of the same Mann-Whitney test the gate uses and the confidence interval of\n"
    "the shift: \"+12.3% (95% CI +5.0% to +19.8%, p = 0.003)\" for a significant\n"
    "change, \"~ (95% CI -3.1% to +4.0%, p = 0.410)\" for none. Nothing runs: no\n"
    "settings, no token and no network are needed.\n\n"
    "The budget flags apply to the new report, the base report being the\n"
    "baseline of --max-regression: exit status 5 when the budget is exceeded, 6\n"
    "when it cannot be checked.\n\n"
    "Example:\n\n"
    "  morvalen compare main.json merge-request.json\n"
    "  morvalen compare main.json merge-request.json --max-regression 10 --format markdown";

std::expected<profiler::ReportTraces, std::string> readReport(const std::string& path) {
    const auto unusable = [&path](const std::string& why) {
        return std::unexpected(
            fmt::format("the report {} cannot be used: {}", utils::Quote(utils::ForTerminal(path)), why));
    };
    auto content = utils::ReadWholeFile(path, kMaxBaselineBytes);
    if (!content) return unusable(utils::ForTerminal(content.error()));
    auto report = profiler::ParseReportTraces(*content);
    if (!report) return unusable(report.error());
    return report;
}

std::string median(const std::optional<profiler::SideSummary>& side) {
    return side ? fmt::format("{} ms", side->median) : std::string("-");
}

void printText(std::ostream& out, const profiler::Comparison& comparison) {
    out << "Base: " << utils::ForTerminal(comparison.base) << "\nNew:  " << utils::ForTerminal(comparison.current)
        << "\n\n";
    utils::TextTable table(
        {"Transaction", "Layer", "Base", "New", "Change"},
        {utils::Align::Left, utils::Align::Left, utils::Align::Right, utils::Align::Right, utils::Align::Left});
    for (const auto& transaction : comparison.transactions) {
        const auto total = transaction.Total();
        table.AddRow({utils::ForTerminal(transaction.transaction), "Total", median(total.base), median(total.current),
                      profiler::ChangeVerdict(total)});
        for (const auto& [layer, figure] : transaction.layers) {
            table.AddRow({"", utils::ForTerminal(layer), median(figure.base), median(figure.current),
                          profiler::ChangeVerdict(figure)});
        }
    }
    out << table.Render();
}

// The budget of `compare` from its flags, checked before any file is read.
std::expected<profiler::Budget, std::string> budgetOf(const CompareOptions& options, const cli::FlagSet& flags) {
    profiler::BudgetFlags budget{.maxLayers = options.maxLayers, .requireBaseline = options.requireBaseline};
    if (flags.Changed("max-response-time")) budget.maxResponseTime = options.maxResponseTime;
    if (flags.Changed("max-regression")) budget.maxRegression = options.maxRegression;
    if (flags.Changed("significance")) budget.significance = options.significance;
    if (flags.Changed("min-samples")) budget.minSamples = options.minSamples;
    return profiler::BudgetFromFlags(budget, cli::ParseIntText);
}

}  // namespace

cli::Status RunCompare(Context& ctx, const CompareOptions& options, const std::vector<std::string>& args) {
    auto base = readReport(args.at(0));
    if (!base) return std::unexpected(cli::PlainError(base.error()));
    auto current = readReport(args.at(1));
    if (!current) return std::unexpected(cli::PlainError(current.error()));
    if (auto prepared = PrepareExportFiles(options.exports); !prepared) {
        ctx.err << "Error: " << prepared.error() << "\n";
        return std::unexpected(cli::QuietFailure(cli::ExitStatus::Failure));
    }

    const auto baseSeries = profiler::SeriesOfReport(base->traces);
    const auto currentSeries = profiler::SeriesOfReport(current->traces);
    profiler::Baseline baseline;
    for (const auto& group : baseSeries) baseline[group.transaction] = group.Totals();
    profiler::Comparison comparison{
        .base = args[0],
        .current = args[1],
        .transactions = profiler::CompareSeries(baseSeries, currentSeries, options.budget.significance),
        .budget = profiler::CheckBudget(options.budget, {.series = currentSeries,
                                                         .runsMade = static_cast<std::size_t>(current->runs),
                                                         .baseline = &baseline,
                                                         .baselineSeries = &baseSeries}),
    };

    const bool text = options.format == "text";
    if (options.format == "json") {
        ctx.out << profiler::ComparisonJson(comparison);
    } else if (options.format == "markdown") {
        ctx.out << profiler::ComparisonMarkdown(comparison);
    } else {
        printText(ctx.out, comparison);
    }
    PrintBudgetLines(text ? ctx.out : ctx.err, comparison.budget);
    if (text && ctx.env.Get("GITHUB_ACTIONS") == "true") {
        for (const auto& line : profiler::BudgetAnnotations(comparison.budget)) ctx.out << line << "\n";
    }
    const bool exported = WriteExportFiles(
        ctx.err, options.exports,
        {.json = options.exports.json.empty() ? "" : profiler::ComparisonJson(comparison),
         .markdown = options.exports.markdown.empty() ? "" : profiler::ComparisonMarkdown(comparison),
         .junit = options.exports.junit.empty() ? "" : profiler::BudgetJunit(comparison.budget, args[1])});
    auto status = BudgetStatus(ctx.err, comparison.budget, false);
    if (!exported && status) return std::unexpected(cli::QuietFailure(cli::ExitStatus::Failure));
    return status;
}

cli::Command NewCompareCmd(Context& ctx, const RunHook<CompareOptions>& run) {
    auto options = std::make_shared<CompareOptions>();
    cli::Command compareCmd("compare [flags] <base.json> <new.json>", "Compare two reports of 'morvalen run'");
    compareCmd.longHelp = kCompareLong;
    compareCmd.argRule = cli::ArgRule::Exactly(2);
    cli::FlagSet& flags = compareCmd.flags;
    flags.Bind(&options->format, "format", 0, {"text", "json", "markdown"},
               "Print the comparison as 'text', 'json' or 'markdown'.");
    flags.Bind(&options->maxResponseTime, "max-response-time", 0,
               "Fail with exit status 5 when the median response time of a transaction in the new report exceeds "
               "this many milliseconds.");
    flags.Bind(&options->maxLayers, "max-layer", 0,
               "Fail with exit status 5 when the median time of a layer in the new report exceeds a limit, given as "
               "NAME=MILLISECONDS (for example sql=50). Repeatable.");
    flags.Bind(&options->maxRegression, "max-regression", 0,
               "Fail with exit status 5 when the median response time of a transaction exceeds its median in the "
               "base report by more than this many percent (1 to 1000) and the change is significant.");
    flags.Bind(&options->significance, "significance", 0,
               "The significance level of the comparison and of --max-regression (0.001 to 0.5, default 0.05).");
    flags.Bind(&options->minSamples, "min-samples", 0,
               "The traces each transaction of the new report needs for the budget to be checked (1 to 100; "
               "default: half the new report's runs, rounded up).");
    flags.Bind(&options->requireBaseline, "require-baseline", 0,
               "Leave the budget unchecked (exit status 6) when a transaction of the new report is not in the base "
               "report, instead of skipping its regression check.");
    BindExportFlags(flags, options->exportFlags);
    compareCmd.completeArgs = [](const cli::Invocation& inv, const std::string&) {
        // File names for the two reports, nothing after them.
        return cli::Completion{{}, {}, inv.args.size() < 2 ? cli::kDirectiveDefault : cli::kDirectiveNoFileComp};
    };
    compareCmd.completeFlagValues["significance"] = [](const cli::Invocation&, const std::string&) {
        return cli::Completion{{"0.05", "0.01", "0.1"}, {}, cli::kDirectiveNoFileComp};
    };
    compareCmd.handler = [&ctx, options, run](const cli::Invocation& inv) -> cli::Status {
        auto budget = budgetOf(*options, inv.flags);
        if (!budget) return std::unexpected(cli::PlainError(budget.error()));
        options->budget = std::move(*budget);
        auto exports = CheckExportFlags(options->exportFlags);
        if (!exports) return std::unexpected(cli::PlainError(exports.error()));
        options->exports = std::move(*exports);
        return run ? run(*options, inv.args) : RunCompare(ctx, *options, inv.args);
    };
    return compareCmd;
}

}  // namespace morvalen::commands
