#include "commands/run_gate.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <variant>

#include "commands/baseline_file.hpp"
#include "commands/gate_publish.hpp"
#include "commands/gate_report.hpp"
#include "commands/run_exec.hpp"
#include "commands/run_report.hpp"
#include "commands/summary_collector.hpp"
#include "profiler/export_annotations.hpp"
#include "profiler/comparison.hpp"
#include "profiler/export_json.hpp"
#include "profiler/history_noise.hpp"
#include "profiler/links.hpp"
#include "profiler/series.hpp"
#include "profiler/series_report.hpp"
#include "profiler/run_history.hpp"
#include "profiler/settings.hpp"
#include "utils/process.hpp"
#include "utils/strings.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::commands {

namespace {

using Summaries = SeriesSummaries;

std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

Summaries waitForSummaries(Context& ctx, const FinishedSeries& series, std::ostream& notices) {
    std::vector<CollectedSummary> pending;
    Summaries result;
    for (std::size_t i = 0; i < series.runs.size(); ++i) {
        if (series.runs[i].cutShort) continue;
        if (series.runs[i].profiled) {
            pending.push_back(
                {.run = i + 1, .reference = series.runs[i].profilingHash.Uuid, .ended = series.runs[i].ended});
        } else if (!result.unusable) {
            result.unusable = fmt::format("run {} was not profiled", i + 1);
        }
    }
    if (pending.empty()) return result;
    if (series.progress) series.progress->WaitingForSummaries(pending.size());
    std::vector<CollectedSummary> collected =
        CollectSummaries(ctx, series.settings, series.application, std::move(pending));
    if (series.progress) series.progress->Clear();  // before the notices of failed requests
    for (auto& summary : collected) {
        if (summary.failure) {
            notices << *summary.failure << SeeYourTraceLine(series.settings, series.appName);
            if (!result.unusable) result.unusable = "a summary could not be fetched: " + oneLine(*summary.failure);
        } else if (summary.unusable && !result.unusable) {
            result.unusable = fmt::format("run {} has no usable summary: {} is not a figure from 0 to {} ms",
                                          summary.run, *summary.unusable, profiler::kMaxMilliseconds);
        }
        if (summary.unusable) result.unmeasured.insert(summary.run);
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
    auto report = ReadReportFile(budget.baselineFile, "the baseline file");
    if (!report) return std::unexpected(std::move(report.error()));
    return std::move(report->traces);
}

// Why the budget cannot be checked whatever the baseline, the most telling reason first.
std::optional<std::string> whyUnchecked(const FinishedSeries& series, const Summaries& summaries) {
    if (series.cancelledBy) return series.stopped;
    if (!series.commandReturn) {
        if (series.stopped || series.runs.empty()) return series.stopped;
        const SampledRun& last = series.runs.back();
        return fmt::format("run {} {}", series.runs.size(), EndingText(last.exitStatus, last.signal));
    }
    if (series.unusable) return series.unusable;
    if (summaries.unusable) return summaries.unusable;
    return std::nullopt;
}

}  // namespace

// Every trace of the series into the history, stamped with its run's status
// and the verdict, so that a failed run never becomes a baseline.
void RecordSeries(Context& ctx, const FinishedSeries& series, MeasuredSeries& measured,
                  const profiler::BudgetVerdict& verdict) {
    const Summaries& summaries = measured.summaries;
    std::vector<profiler::Trace> traces;
    std::vector<HistoryStamp> stamps;
    const std::string id = fmt::format("{:%Y%m%dT%H%M%S}-{:04x}", std::chrono::floor<std::chrono::seconds>(ctx.clock()),
                                       ctx.randomBelow(65536));
    for (const auto& run : summaries.runs) {
        for (const auto& trace : run.traces) {
            traces.push_back(trace);
            stamps.push_back({series.runs[run.run - 1].exitStatus, std::string(utils::NameOf(verdict.status)), id,
                              !summaries.unmeasured.contains(run.run)});
        }
    }
    if (!traces.empty()) RecordTraces(ctx, series.appName, traces, stamps, measured.before, true);
}

profiler::SeriesReport SeriesReportOf(const FinishedSeries& series,
                                      const std::vector<profiler::TransactionSeries>& groups,
                                      const profiler::BudgetVerdict& verdict, int exitStatus) {
    profiler::SeriesReport report = profiler::BuildSeriesReport({.project = series.appName,
                                                                 .samples = static_cast<std::int64_t>(series.samples),
                                                                 .runs = static_cast<std::int64_t>(series.runs.size()),
                                                                 .exitStatus = exitStatus,
                                                                 .stopped = series.stopped,
                                                                 .budget = verdict,
                                                                 .failOpen = series.failOpen},
                                                                groups);
    if (!series.runs.empty() && series.runs.back().signal)
        report.signal = utils::SignalName(*series.runs.back().signal);
    return report;
}

namespace {

void printText(Context& ctx, const FinishedSeries& series, const MeasuredSeries& measured) {
    PrintSeriesText(ctx.out, {series.settings, series.appName, series.runs.size(), measured.previous}, measured.groups);
    PrintClosingHint(ctx.out, series.appName, series.chatty);
}

// Runs that the wait left without a summary are said whatever the format:
// a job that passed on fewer samples than it made must show why.
void warnOfMissingSummaries(Context& ctx, const FinishedSeries& series, const Summaries& summaries) {
    if (summaries.withoutSummary == 0) return;
    ctx.err << fmt::format("[Morvalen] {} of {} runs have no summary yet: {}\n", summaries.withoutSummary,
                           series.runs.size(), TracesPage(series.settings, series.appName));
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

}  // namespace

void WarnAfterReport(Context& ctx, const FinishedSeries& series, const MeasuredSeries& measured) {
    warnOfMissingSummaries(ctx, series, measured.summaries);
    warnOfOutliers(ctx, measured.groups);
}

MeasuredSeries MeasureSeries(Context& ctx, const FinishedSeries& series, std::ostream& notices) {
    MeasuredSeries measured;
    // Parsed once: recording uses this reading unless the file changed meanwhile.
    measured.before = profiler::RunHistoryFile(ctx.settings).Read();
    measured.previous = PreviousTraces(ctx, measured.before, series.appName);
    measured.summaries = waitForSummaries(ctx, series, notices);
    if (series.progress) series.progress->Clear();
    measured.groups = profiler::GroupByTransaction(measured.summaries.runs);
    measured.unusable = whyUnchecked(series, measured.summaries);
    return measured;
}

std::string RunShortfallText(const profiler::Shortfall& shortfall) {
    if (const auto* few = std::get_if<profiler::TooFewSummaries>(&shortfall)) {
        return fmt::format("{} has {} of {}, fewer than the {} required", utils::ForTerminal(few->transaction),
                           utils::Counted(few->summaries, "summary", "summaries"),
                           utils::Counted(few->runsMade, "run", "runs"), few->needed);
    }
    const auto& tell = std::get<profiler::TooFewToTell>(shortfall);
    return fmt::format("{} against {} cannot show a significant change at {}; {}",
                       utils::Counted(tell.samples, "run", "runs"),
                       utils::Counted(tell.baselineSamples, "baseline trace", "baseline traces"), tell.alpha,
                       tell.needed ? fmt::format("use --samples {} or more", *tell.needed)
                                   : std::string("the baseline has too few traces"));
}

cli::Status ReportGate(Context& ctx, const FinishedSeries& series) {
    const bool json = series.format == "json";
    std::ostream& notices = json ? ctx.err : ctx.out;
    // On GitHub, nothing the service sent may act as a workflow command.
    auto fence = StartWorkflowFence(ctx, json);
    MeasuredSeries measured = MeasureSeries(ctx, series, notices);
    const auto baseline = baselineOf(series.budget, measured.previous);
    const auto& groups = measured.groups;
    std::optional<std::string> unusable = measured.unusable;
    if (!unusable && !baseline) unusable = baseline.error();
    const profiler::Baseline totals = baseline ? profiler::TotalsByTransaction(*baseline) : profiler::Baseline{};
    const auto baselineGroups =
        baseline ? profiler::SeriesOfReport(*baseline) : std::vector<profiler::TransactionSeries>{};
    profiler::BudgetVerdict verdict = profiler::CheckBudget(
        series.budget, {.series = groups,
                        .runsMade = series.runs.size(),
                        .unusable = unusable,
                        .baseline = baseline ? &totals : nullptr,
                        .baselineSeries = &baselineGroups,
                        .projectPage = profiler::ProjectPage(series.settings.ShownEndpoint(), series.appName)});
    if (verdict.shortfall) verdict.reason = RunShortfallText(*verdict.shortfall);
    RecordSeries(ctx, series, measured, verdict);

    const cli::Status decided = DecideStatus(series.commandReturn, verdict, series.failOpen);
    // A cancelled gate ends as the signal would have ended it.
    const int exitStatus = series.cancelledBy ? 128 + *series.cancelledBy : StatusNumber(decided);
    const profiler::SeriesReport report = SeriesReportOf(series, groups, verdict, exitStatus);
    return PublishVerdict(
        ctx, {.verdict = verdict,
              .documentOnly = json,
              .printDocument =
                  [&](std::ostream& out) {
                      if (json) {
                          out << profiler::ReportJson(report);
                      } else {
                          printText(ctx, series, measured);
                      }
                  },
              .writeFiles = [&](std::ostream& err) { return WriteExportFiles(err, series.exports, report); },
              .commandResult = series.commandReturn,
              .failOpen = series.failOpen,
              .afterDocument =
                  [&ctx, &series, &measured] {
                      WarnAfterReport(ctx, series, measured);
                      warnOfNoisyHistory(ctx, series.budget, measured.groups, measured.previous);
                  },
              .fence = std::move(fence)});
}

}  // namespace morvalen::commands
