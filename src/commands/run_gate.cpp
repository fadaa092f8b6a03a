#include "commands/run_gate.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>

#include "commands/baseline_file.hpp"
#include "commands/gate_report.hpp"
#include "commands/run_report.hpp"
#include "commands/summary_collector.hpp"
#include "profiler/comparison.hpp"
#include "profiler/exports.hpp"
#include "profiler/links.hpp"
#include "profiler/series.hpp"
#include "profiler/series_report.hpp"
#include "profiler/run_history.hpp"
#include "profiler/settings.hpp"
#include "utils/strings.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::commands {

namespace {

// What the wait for summaries left: each run's traces and why the budget
// cannot be counted on them, if it cannot.
struct Summaries {
    std::vector<profiler::RunTraces> runs;
    std::optional<std::string> unusable;
    std::size_t withoutSummary = 0;
};

std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

Summaries waitForSummaries(Context& ctx, const FinishedSeries& series, std::ostream& notices) {
    std::vector<CollectedSummary> pending;
    Summaries result;
    for (std::size_t i = 0; i < series.runs.size(); ++i) {
        if (series.runs[i].profiled) {
            pending.push_back({.run = i + 1, .reference = series.runs[i].profilingHash.Uuid});
        } else if (!result.unusable) {
            result.unusable = fmt::format("run {} was not profiled", i + 1);
        }
    }
    if (pending.empty()) return result;
    if (series.format == "text")
        ctx.out << (series.runs.size() == 1 ? "\n[Morvalen] Waiting for summary from backend.."
                                            : "\n[Morvalen] Waiting for summaries from backend..")
                << std::flush;
    std::vector<CollectedSummary> collected =
        CollectSummaries(ctx, series.settings, series.application, std::move(pending));
    for (auto& summary : collected) {
        if (summary.failure) {
            notices << *summary.failure << SeeYourTraceLine(series.settings, series.appName);
            if (!result.unusable) result.unusable = "a summary could not be fetched: " + oneLine(*summary.failure);
        } else if (summary.unusable && !result.unusable) {
            result.unusable = fmt::format("run {} has no usable summary: {} is not a figure from 0 to {} ms",
                                          summary.run, *summary.unusable, profiler::kMaxMilliseconds);
        }
        if (summary.traces.empty()) ++result.withoutSummary;
        result.runs.push_back({summary.run, std::move(summary.traces)});
    }
    return result;
}

// The traces of the baseline of --max-regression, or why they cannot be had.
std::expected<std::vector<profiler::Trace>, std::string> baselineOf(
    const profiler::Budget& budget, const std::vector<profiler::RecordedTrace>& previous) {
    if (!budget.maxRegression) return std::vector<profiler::Trace>{};
    if (budget.baselineFile.empty()) return profiler::HistoryBaselineTraces(previous);
    return ReadBaselineTraces(budget.baselineFile);
}

// Why the budget cannot be checked, the most telling reason first.
std::optional<std::string> whyUnchecked(const FinishedSeries& series, const Summaries& summaries,
                                        const std::expected<std::vector<profiler::Trace>, std::string>& baseline) {
    if (!series.commandReturn) {
        if (series.stopped) return series.stopped;
        return fmt::format("run {} exited with status {}", series.runs.size(), series.commandReturn.error().ExitCode());
    }
    if (series.unusable) return series.unusable;
    if (summaries.unusable) return summaries.unusable;
    if (!baseline) return baseline.error();
    return std::nullopt;
}

// Every trace of the series into the history, stamped with its run's status
// and the verdict, so that a failed run never becomes a baseline.
void recordSeries(Context& ctx, const FinishedSeries& series, const Summaries& summaries,
                  const profiler::BudgetVerdict& verdict) {
    std::vector<profiler::Trace> traces;
    std::vector<HistoryStamp> stamps;
    const std::string id = fmt::format("{:%Y%m%dT%H%M%S}-{:04x}", std::chrono::floor<std::chrono::seconds>(ctx.clock()),
                                       ctx.randomBelow(65536));
    for (const auto& run : summaries.runs) {
        for (const auto& trace : run.traces) {
            traces.push_back(trace);
            stamps.push_back({series.runs[run.run - 1].exitStatus, verdict.status, id});
        }
    }
    if (!traces.empty()) RecordTraces(ctx, series.appName, traces, stamps);
}

profiler::SeriesReport reportOf(const FinishedSeries& series, const std::vector<profiler::TransactionSeries>& groups,
                                const profiler::BudgetVerdict& verdict) {
    profiler::SeriesReport report{
        .project = series.appName,
        .samples = static_cast<std::int64_t>(series.samples),
        .runs = static_cast<std::int64_t>(series.runs.size()),
        .exitStatus = series.runs.empty() ? 0 : series.runs.back().exitStatus,
        .stopped = series.stopped,
        .budget = verdict,
    };
    for (const auto& group : groups) report.transactions.push_back(profiler::ReportTransaction(group));
    return report;
}

void printText(Context& ctx, const FinishedSeries& series, const std::vector<profiler::TransactionSeries>& groups,
               const Summaries& summaries, const std::vector<profiler::RecordedTrace>& previous) {
    PrintSeriesText(ctx.out, {series.settings, series.appName, series.runs.size(), previous}, groups);
    if (summaries.withoutSummary > 0) {
        ctx.out << fmt::format("\n[Morvalen] {} of {} runs have no summary yet: {}\n", summaries.withoutSummary,
                               series.runs.size(), TracesPage(series.settings, series.appName));
    }
    PrintClosingHint(ctx.out, series.appName, series.chatty);
}

void warnOfOutliers(Context& ctx, const std::vector<profiler::TransactionSeries>& groups) {
    for (const auto& group : groups) {
        const auto outliers = profiler::OutliersOf(group);
        if (outliers.empty()) continue;
        ctx.err << fmt::format(
            "[Morvalen] Warning: {} statistical outliers in {}; a warm-up (--warmup) or a quieter machine may help\n",
            outliers.size(), utils::ForTerminal(group.transaction));
    }
}

// A history baseline cannot work where the medians of earlier jobs vary by
// more than the limit: say so, once per transaction.
void warnOfNoisyHistory(Context& ctx, const profiler::Budget& budget,
                        const std::vector<profiler::TransactionSeries>& groups,
                        const std::vector<profiler::RecordedTrace>& previous) {
    if (!budget.ReadsHistory()) return;
    std::vector<std::string> transactions;
    transactions.reserve(groups.size());
    for (const auto& group : groups) transactions.push_back(group.transaction);
    for (const auto& noise : profiler::NoisyHistoryBaselines(previous, transactions, *budget.maxRegression)) {
        ctx.err << fmt::format(
            "[Morvalen] Warning: the medians of the last {} series of {} vary by ±{:.1f}% between jobs; a limit of "
            "+{}% will fail on that noise alone; --reference measures both in one job\n",
            noise.series, utils::ForTerminal(noise.transaction), noise.variation, *budget.maxRegression);
    }
}

cli::Status statusOf(Context& ctx, const FinishedSeries& series, const profiler::BudgetVerdict& verdict) {
    if (!series.commandReturn) return series.commandReturn;
    if (auto budget = BudgetStatus(ctx.err, verdict, series.failOpen); !budget) return budget;
    return series.commandReturn;
}

}  // namespace

cli::Status BudgetStatus(std::ostream& err, const profiler::BudgetVerdict& verdict, bool failOpen) {
    if (verdict.status == profiler::kBudgetFailed) {
        std::vector<std::string> failed;
        for (const auto& check : verdict.checks) {
            if (check.status == profiler::kCheckFail) failed.push_back(check.Describe());
        }
        err << "Error: performance budget exceeded: " << utils::Join(failed, "; ") << "\n";
        return std::unexpected(cli::QuietFailure(cli::ExitStatus::BudgetExceeded));
    }
    if (verdict.status != profiler::kBudgetNotChecked) return {};
    if (failOpen) {
        err << "[Morvalen] Performance budget not checked: " << verdict.reason << "\n";
        return {};
    }
    err << "Error: cannot check the performance budget: " << verdict.reason << "\n";
    return std::unexpected(cli::QuietFailure(cli::ExitStatus::BudgetNotChecked));
}

cli::Status ReportGate(Context& ctx, const FinishedSeries& series) {
    const bool json = series.format == "json";
    std::ostream& notices = json ? ctx.err : ctx.out;
    const std::vector<profiler::RecordedTrace> previous =
        profiler::RunHistoryFile(ctx.settings).ReadRepairing()[series.appName];
    const auto baseline = baselineOf(series.budget, previous);

    const Summaries summaries = waitForSummaries(ctx, series, notices);
    const auto groups = profiler::GroupByTransaction(summaries.runs);
    const profiler::Baseline totals = baseline ? profiler::BaselineOf(*baseline) : profiler::Baseline{};
    const auto baselineGroups =
        baseline ? profiler::SeriesOfReport(*baseline) : std::vector<profiler::TransactionSeries>{};
    const profiler::BudgetVerdict verdict = profiler::CheckBudget(
        series.budget, {.series = groups,
                        .runsMade = series.runs.size(),
                        .unusable = whyUnchecked(series, summaries, baseline),
                        .baseline = baseline ? &totals : nullptr,
                        .baselineSeries = &baselineGroups,
                        .projectPage = profiler::ProjectPage(series.settings.ShownEndpoint(), series.appName)});
    recordSeries(ctx, series, summaries, verdict);

    const profiler::SeriesReport report = reportOf(series, groups, verdict);
    if (json) {
        ctx.out << profiler::ReportJson(report);
    } else {
        printText(ctx, series, groups, summaries, previous);
    }
    warnOfOutliers(ctx, groups);
    warnOfNoisyHistory(ctx, series.budget, groups, previous);
    PrintBudgetLines(notices, verdict);
    if (!json && ctx.env.Get("GITHUB_ACTIONS") == "true") {
        for (const auto& line : profiler::BudgetAnnotations(verdict)) ctx.out << line << "\n";
    }
    const bool exported =
        WriteExportFiles(ctx.err, series.exports,
                         {.json = series.exports.json.empty() ? "" : profiler::ReportJson(report),
                          .markdown = series.exports.markdown.empty() ? "" : profiler::ReportMarkdown(report),
                          .junit = series.exports.junit.empty() ? "" : profiler::BudgetJunit(verdict, series.appName)});
    auto status = statusOf(ctx, series, verdict);
    if (!exported && status) return std::unexpected(cli::QuietFailure(cli::ExitStatus::Failure));
    return status;
}

}  // namespace morvalen::commands
