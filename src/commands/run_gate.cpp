/*
 * Takes a finished series of runs to a verdict, a history record, a report and an exit status.
 * MeasureSeries reads the history, waits for the summaries and groups their traces; the reference
 * comparison, the budget check and the warnings then work on that one result. A look at a
 * sequential series follows the same path as far as the verdict and leaves its summaries in the
 * shared SequentialSeries, so that the final report waits only for runs not held there. The
 * history has to be read before the series is recorded, or the series would count towards its own
 * baseline.
 */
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
#include "commands/run_order.hpp"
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
#include "utils/significance.hpp"
#include "utils/strings.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::commands {

namespace {

using Summaries = SeriesSummaries;

// The failure text is built into a one-line reason here, so its line breaks become spaces; the
// notice printed by collectNew keeps them.
std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

using SummaryCache = std::map<std::pair<RunSide, std::size_t>, CollectedSummary>;

// The wait's runs of one side not collected yet: the reference's are
// numbered after the candidate's.
void askFor(const FinishedSeries& series, RunSide side, const SummaryCache& collected,
            std::vector<CollectedSummary>& pending, Summaries& result) {
    // Makes RunName add the side, which a series without a reference command has no use for.
    const bool paired = !series.referenceCommand.empty();
    const auto& runs = side == RunSide::Reference ? series.referenceRuns : series.runs;
    // With 4 candidate runs, the reference's first run (index 0) is asked for as 4 + 0 + 1 = 5, so
    // one number tells both side and run.
    const std::size_t offset = side == RunSide::Reference ? series.runs.size() : 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        // A run cut short is neither waited for nor given as the reason here: whyUnchecked puts
        // the cancel of the series before anything the summaries say.
        if (runs[i].cutShort) continue;
        if (runs[i].profiled) {
            // Failed requests are in the cache too, so a later look does not repeat them.
            if (collected.contains({side, i})) continue;
            pending.push_back({.run = offset + i + 1, .reference = runs[i].profilingHash.Uuid, .ended = runs[i].ended});
        } else if (!result.unusable) {
            // Only the first unprofiled run is named. It never enters the cache, so each look
            // finds this reason anew in its fresh `result`.
            const PlannedRun run{side, static_cast<std::int64_t>(i + 1)};
            result.unusable = fmt::format("{} was not profiled", RunName(run, false, paired));
        }
    }
}

// Waits for the summaries not in `collected` and adds them there; a failed
// request is told once, when it comes.
void collectNew(Context& ctx, const FinishedSeries& series, std::ostream& notices, SummaryCache& collected,
                Summaries& result) {
    std::vector<CollectedSummary> pending;
    // The candidate goes first, so that its unprofiled run is the one named when both sides have
    // one.
    askFor(series, RunSide::Candidate, collected, pending, result);
    askFor(series, RunSide::Reference, collected, pending, result);
    // Nothing new to wait for: no request is made and the progress line is left as it is, which is
    // why MeasureSeries clears it again.
    if (pending.empty()) return;
    if (series.progress) series.progress->WaitingForSummaries(pending.size());
    std::vector<CollectedSummary> arrived =
        CollectSummaries(ctx, series.settings, series.application, std::move(pending));
    if (series.progress) series.progress->Clear();  // before the notices of failed requests
    // Must be the same offset askFor used: with 4 candidate runs, number 4 is the candidate's
    // index 3 and number 5 the reference's index 0.
    const std::size_t candidateRuns = series.runs.size();
    for (auto& summary : arrived) {
        // Printed before the summary is moved into the cache below, which empties this one.
        if (summary.failure) notices << *summary.failure << SeeYourTraceLine(series.settings, series.appName);
        const bool reference = summary.run > candidateRuns;
        const std::size_t index = (reference ? summary.run - candidateRuns : summary.run) - 1;
        // A failure is stored like any other summary. That is what keeps its notice from being
        // printed again at the next look or in the final report.
        collected.insert_or_assign({reference ? RunSide::Reference : RunSide::Candidate, index}, std::move(summary));
    }
}

// Builds the result from the cache, not from what has just arrived, so that runs collected at
// earlier looks count again in full.
Summaries waitForSummaries(Context& ctx, const FinishedSeries& series, std::ostream& notices) {
    // Without a sequential series the cache lives only for this call, and every profiled run that
    // was not cut short is asked for.
    SummaryCache local;
    SummaryCache& collected = series.sequential ? series.sequential->summaries : local;
    Summaries result;
    collectNew(ctx, series, notices, collected, result);
    const bool paired = !series.referenceCommand.empty();
    // Candidate before reference, and runs in order: the first reason found stays, and one already
    // set by collectNew for an unprofiled run comes before both.
    for (const RunSide side : {RunSide::Candidate, RunSide::Reference}) {
        const std::size_t count = side == RunSide::Reference ? series.referenceRuns.size() : series.runs.size();
        for (std::size_t i = 0; i < count; ++i) {
            const auto found = collected.find({side, i});
            // Runs that were not asked for, such as those cut short or not profiled, have no
            // entry. They add no traces and do not count as lacking a summary.
            if (found == collected.end()) continue;
            const CollectedSummary& summary = found->second;
            const PlannedRun run{side, static_cast<std::int64_t>(i + 1)};
            if (summary.failure) {
                // The reason is set once, but the loop goes on: the traces and counts of the
                // remaining runs are still needed for the report and the history.
                if (!result.unusable) result.unusable = "a summary could not be fetched: " + oneLine(*summary.failure);
            } else if (summary.unusable && !result.unusable) {
                result.unusable =
                    fmt::format("{} has no usable summary: {} is not a figure from 0 to {} ms",
                                RunName(run, false, paired), *summary.unusable, profiler::kMaxMilliseconds);
            }
            // Counts both sides, and failed requests that brought no traces, to match the total of
            // both sides that warnOfMissingSummaries prints.
            if (summary.traces.empty()) ++result.withoutSummary;
            if (side == RunSide::Reference) {
                // The number is the run's place in its side, not in this list. If run 2 was cut
                // short, the list holds 1 and 3. The traces are copied because the cache keeps its
                // own for later looks.
                result.referenceRuns.push_back({i + 1, summary.traces});
                continue;
            }
            // Kept for RecordSeries, which stamps the run's traces as not measured; the traces
            // themselves still go into the groups and the report.
            if (summary.unusable) result.unmeasured.insert(i + 1);
            result.runs.push_back({i + 1, summary.traces});
        }
    }
    return result;
}

// The traces of the baseline of --max-regression, or why they cannot be had.
// The reference command's come with its summaries.
std::expected<std::vector<profiler::Trace>, std::string> baselineOf(
    const profiler::Budget& budget, const std::vector<profiler::RecordedTrace>& previous) {
    // An empty list here is a success, not an error: without a regression limit no baseline is
    // needed, and against a reference checkBudget takes the totals from `compared`.
    if (!budget.maxRegression || budget.againstReference) return std::vector<profiler::Trace>{};
    if (budget.baselineFile.empty()) return profiler::HistoryBaselineTraces(previous);
    auto report = ReadReportFile(budget.baselineFile, "the baseline file");
    // The error text becomes the verdict's reason in checkBudget, unless the series itself already
    // has one.
    if (!report) return std::unexpected(std::move(report.error()));
    return std::move(report->traces);
}

// Why the budget cannot be checked whatever the baseline, the most telling reason first.
std::optional<std::string> whyUnchecked(const FinishedSeries& series, const Summaries& summaries) {
    // A cancel comes first because it may also have made the last run fail, and the failure would
    // then hide the real cause.
    if (series.cancelledBy) return series.stopped;
    // After a failed command, the reason the series stopped is preferred to the plain account of
    // the failed run.
    if (!series.commandReturn) return series.stopped ? series.stopped : series.failure;
    if (series.unusable) return series.unusable;
    if (summaries.unusable) return summaries.unusable;
    return std::nullopt;
}

}  // namespace

// Every trace of the series into the history, stamped with its run's status
// and the verdict, so that a failed run never becomes a baseline.
void RecordSeries(Context& ctx, const FinishedSeries& series, MeasuredSeries& measured,
                  const profiler::BudgetVerdict& verdict) {
    // Only the candidate's runs are read from here on; the reference command's traces stay out of
    // the history, where they would mix with those of the project's own command.
    const Summaries& summaries = measured.summaries;
    std::vector<profiler::Trace> traces;
    std::vector<HistoryStamp> stamps;
    // One id for the whole series, so that its traces can be told apart from those of other jobs.
    // The random part keeps two series recorded in the same second apart: 255 is written as 00ff,
    // and the largest value, 65535, still fits four digits as ffff.
    const std::string id = fmt::format("{:%Y%m%dT%H%M%S}-{:04x}", std::chrono::floor<std::chrono::seconds>(ctx.clock()),
                                       ctx.randomBelow(65536));
    for (const auto& run : summaries.runs) {
        for (const auto& trace : run.traces) {
            // Traces and stamps grow together, so that the stamp at an index belongs to the trace
            // at the same index.
            traces.push_back(trace);
            // Run numbers start at 1: the traces of run 3 take the exit status of series.runs[2],
            // even where run 2 left no entry.
            stamps.push_back({series.runs[run.run - 1].exitStatus, std::string(utils::NameOf(verdict.status)), id,
                              !summaries.unmeasured.contains(run.run)});
        }
    }
    if (!traces.empty()) RecordTraces(ctx, series.appName, traces, stamps, measured.before, true);
}

namespace {

// The final verdict of a sequential series is taken at its last look's level.
std::optional<double> levelOfVerdict(const FinishedSeries& series) {
    // Before the first look there is no last level to ask for, for example when the series ended
    // early. The budget check then gets no level.
    if (!series.sequential || series.sequential->looks.Looks().empty()) return std::nullopt;
    return series.sequential->looks.LastLevel();
}

// Needs a sequential series: both callers test the pointer first. The runs of both sides are added
// up, so 6 pairs are passed as 12 runs with 2 sides.
std::string sequentialText(const FinishedSeries& series) {
    return profiler::SequentialText(series.sequential->looks,
                                    static_cast<std::int64_t>(series.runs.size() + series.referenceRuns.size()),
                                    series.referenceCommand.empty() ? 1 : 2);
}

}  // namespace

// `samples` is what was asked for and `runs` what the candidate made, so a series that ended early
// shows the difference. The reference command's part is not in here; ReportGate adds it
// afterwards.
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
    if (series.lastSignal) report.signal = utils::SignalName(*series.lastSignal);
    if (series.sequential) {
        const profiler::SequentialLooks& looks = series.sequential->looks;
        report.maxSamples = looks.MaxSamples();
        report.stoppedEarly = looks.StoppedEarly();
        report.looks = looks.Looks();
        // Left empty for a series that was stopped or failed, since it did not end by the decision
        // of a look. printText takes the empty text as the sign to leave out its line on the
        // looks.
        if (!series.stopped && !series.failure) report.sequential = sequentialText(series);
    }
    return report;
}

namespace {

// The fewest runs of each side whose test could show a change at `alpha`:
// with a reference command both grow with --samples.
std::size_t fewestPairs(double alpha) {
    // Tries equal sizes upwards from 1 until the smallest p such a test can reach is strictly
    // below `alpha`; a p equal to it is not enough. The search ends at kMaxRuns, so that value can
    // also mean that no allowed size would do.
    std::size_t n = 1;
    while (n < static_cast<std::size_t>(profiler::kMaxRuns) && !(utils::SmallestPossibleP(n, n) < alpha)) ++n;
    return n;
}

// The verdict: against the reference's traces with --reference, else against
// the --baseline report's or the history's (`baseline`).
profiler::BudgetVerdict checkBudget(const FinishedSeries& series, const MeasuredSeries& measured,
                                    const Compared& compared,
                                    const std::expected<std::vector<profiler::Trace>, std::string>& baseline,
                                    std::optional<double> level) {
    // With a reference, baselineOf has returned an empty list and no error, so `baseline` must not
    // be used for the totals.
    const bool paired = series.budget.againstReference;
    profiler::Baseline totals;
    std::vector<profiler::TransactionSeries> baselineGroups;
    if (paired) {
        for (const auto& group : compared.reference) totals.emplace(group.transaction, group.Totals());
    } else if (baseline) {
        // Both forms are needed: the totals by transaction and the grouped series with their
        // layers come from the same traces.
        totals = profiler::TotalsByTransaction(*baseline);
        baselineGroups = profiler::SeriesOfReport(*baseline);
    }
    // A reason found in the series itself goes before a baseline that could not be read, because a
    // better baseline would not help.
    std::optional<std::string> unusable = measured.unusable;
    if (!unusable && !baseline) unusable = baseline.error();
    // The input points at the local `totals` and `baselineGroups`, which live only until this
    // function returns. A null baseline says it could not be had, whereas an empty one says it
    // holds no traces.
    profiler::BudgetVerdict verdict = profiler::CheckBudget(
        series.budget, {.series = measured.groups,
                        .runsMade = series.runs.size(),
                        .unusable = unusable,
                        .baseline = paired || baseline ? &totals : nullptr,
                        .baselineSeries = paired ? &compared.reference : &baselineGroups,
                        .projectPage = profiler::ProjectPage(series.settings.ShownEndpoint(), series.appName),
                        .level = level});
    // Replaces the reason with one that names --samples, the option a user of `run` can change.
    if (verdict.shortfall) verdict.reason = RunShortfallText(*verdict.shortfall);
    return verdict;
}

void printText(Context& ctx, const FinishedSeries& series, const MeasuredSeries& measured, const Compared& compared,
               const profiler::SeriesReport& report) {
    // The null pointer means there is no reference command; an empty list of comparisons would
    // mean there is one with nothing to compare.
    PrintSeriesText(ctx.out,
                    {series.settings, series.appName, series.runs.size(), measured.previous,
                     series.referenceCommand.empty() ? nullptr : &compared.comparisons},
                    measured.groups);
    if (!report.sequential.empty())
        ctx.out << fmt::format("\n{}; {}.\n", report.sequential,
                               profiler::LooksText(report.looks.value_or(std::vector<profiler::Look>{})));
    PrintClosingHint(ctx.out, series.appName, series.chatty);
}

// Runs that the wait left without a summary are said whatever the format:
// a job that passed on fewer samples than it made must show why.
void warnOfMissingSummaries(Context& ctx, const FinishedSeries& series, const Summaries& summaries) {
    if (summaries.withoutSummary == 0) return;
    ctx.err << fmt::format("[Morvalen] {} of {} runs have no summary yet: {}\n", summaries.withoutSummary,
                           series.runs.size() + series.referenceRuns.size(),
                           TracesPage(series.settings, series.appName));
}

// Goes to the error stream, so that a JSON document on standard output stays parseable.
// Transaction names pass through ForTerminal because they come from the traces.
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
    // The limit is dereferenced below without a test, so ReadsHistory may only be true for a
    // budget that has one.
    if (!budget.ReadsHistory()) return;
    std::vector<std::string> transactions;
    transactions.reserve(groups.size());
    // Restricts the check to the transactions of this series; others in the project's history play
    // no part in this verdict.
    for (const auto& group : groups) transactions.push_back(group.transaction);
    for (const auto& noise : profiler::NoisyHistoryBaselines(previous, transactions, *budget.maxRegression)) {
        ctx.err << fmt::format(
            "[Morvalen] Warning: the medians of the last {} series of {} vary by ±{:.1f}% between jobs; a limit of "
            "+{}% will fail on that noise alone; --reference measures both in one job\n",
            noise.series, utils::ForTerminal(noise.transaction), noise.variation, *budget.maxRegression);
    }
}

}  // namespace

// Leaves out the warning on noisy history, which needs the history as the baseline; ReportGate
// gives that one itself.
void WarnAfterReport(Context& ctx, const FinishedSeries& series, const MeasuredSeries& measured) {
    warnOfMissingSummaries(ctx, series, measured.summaries);
    warnOfOutliers(ctx, measured.groups);
}

Compared CompareWithReference(const FinishedSeries& series, const MeasuredSeries& measured, double alpha) {
    if (series.referenceCommand.empty()) return {};
    Compared compared{profiler::GroupByTransaction(measured.summaries.referenceRuns), {}};
    // Reads the reference groups from the struct being filled, so they have to be in place before
    // this call. The reference comes first as the side the candidate is measured against.
    compared.comparisons = profiler::CompareSeries(compared.reference, measured.groups, alpha);
    return compared;
}

MeasuredSeries MeasureSeries(Context& ctx, const FinishedSeries& series, std::ostream& notices) {
    MeasuredSeries measured;
    // Parsed once: recording uses this reading unless the file changed meanwhile.
    measured.before = profiler::RunHistoryFile(ctx.settings).Read();
    // Taken from the reading above, before the series is recorded, so the baseline holds earlier
    // jobs only.
    measured.previous = PreviousTraces(ctx, measured.before, series.appName);
    measured.summaries = waitForSummaries(ctx, series, notices);
    // collectNew clears the line only when it had something to wait for; this covers the runs that
    // were all in the cache.
    if (series.progress) series.progress->Clear();
    measured.groups = profiler::GroupByTransaction(measured.summaries.runs);
    // Last, because the reason may come from the summaries. Problems with the baseline are not
    // known yet and are added by checkBudget.
    measured.unusable = whyUnchecked(series, measured.summaries);
    return measured;
}

// Turns either kind of shortfall into one sentence. std::get throws on a kind not handled here, so
// a new one needs its own branch.
std::string RunShortfallText(const profiler::Shortfall& shortfall) {
    // With 3 summaries from 5 runs and 4 needed, the text says 3 of 5, fewer than the 4 required:
    // more runs were made than could be counted.
    if (const auto* few = std::get_if<profiler::TooFewSummaries>(&shortfall)) {
        return fmt::format("{} has {} of {}, fewer than the {} required", utils::ForTerminal(few->transaction),
                           utils::Counted(few->summaries, "summary", "summaries"),
                           utils::Counted(few->runsMade, "run", "runs"), few->needed);
    }
    const auto& tell = std::get<profiler::TooFewToTell>(shortfall);
    std::string advice;
    const bool againstReference = tell.againstReference;
    if (againstReference) {
        // Each further sample adds a trace to both sides, so the number is worked out for equal
        // sizes instead of against a baseline of fixed size.
        advice = fmt::format("use --samples {} or more", fewestPairs(tell.alpha));
    } else if (tell.needed) {
        // The baseline keeps its size here, so only the candidate's runs can grow to this number.
        advice = fmt::format("use --samples {} or more", *tell.needed);
    } else {
        // No number of samples is given for this case, so the advice points at the baseline
        // instead.
        advice.assign("the baseline has too few traces");
    }
    return fmt::format("{} against {} cannot show a significant change at {}; {}",
                       utils::Counted(tell.samples, "run", "runs"),
                       againstReference ? utils::Counted(tell.baselineSamples, "reference trace", "reference traces")
                                        : utils::Counted(tell.baselineSamples, "baseline trace", "baseline traces"),
                       tell.alpha, advice);
}

// Requires series.sequential. It judges the series so far but records nothing in the history and
// prints no report; those wait for ReportGate.
bool LookAtSeries(Context& ctx, const FinishedSeries& series) {
    // With JSON, standard output belongs to the document that ReportGate prints later.
    std::ostream& notices = series.format == "json" ? ctx.err : ctx.out;
    const MeasuredSeries measured = MeasureSeries(ctx, series, notices);
    const auto baseline = baselineOf(series.budget, measured.previous);
    const Compared compared = CompareWithReference(series, measured, series.budget.significance);
    profiler::SequentialLooks& looks = series.sequential->looks;
    // Counts the candidate's runs only, so 6 pairs are a look at 6 samples, not 12.
    const auto samples = static_cast<std::int64_t>(series.runs.size());
    // Uses the level that belongs to this number of samples; the final verdict in ReportGate uses
    // the level of the last look taken.
    const profiler::BudgetVerdict verdict = checkBudget(series, measured, compared, baseline, looks.LevelAt(samples));
    return looks.Take(samples, verdict, measured.groups);
}

cli::Status ReportGate(Context& ctx, const FinishedSeries& series) {
    const bool json = series.format == "json";
    std::ostream& notices = json ? ctx.err : ctx.out;
    // On GitHub, nothing the service sent may act as a workflow command.
    auto fence = StartWorkflowFence(ctx, json);
    MeasuredSeries measured = MeasureSeries(ctx, series, notices);
    // A cancel during the wait for summaries ends the tool as one during the runs does.
    const std::optional<int> cancelledBy = series.cancelledBy ? series.cancelledBy : utils::CancelSignal();
    // True only for a signal that came after the runs. One that ended the series already has its
    // reason in `series`, and the wait was not what it cut.
    const bool cutWait = cancelledBy && !series.cancelledBy;
    if (cutWait)
        ctx.err << fmt::format("[Morvalen] The wait for summaries was cut short by {}\n",
                               utils::SignalName(*cancelledBy));
    const auto baseline = baselineOf(series.budget, measured.previous);
    const auto& groups = measured.groups;
    const Compared compared = CompareWithReference(series, measured, series.budget.significance);
    profiler::BudgetVerdict verdict = checkBudget(series, measured, compared, baseline, levelOfVerdict(series));
    if (series.sequential) {
        // Has to come before the recording, the status and the report, which all read `verdict`
        // and must agree with one another.
        series.sequential->looks.Apply(verdict);
        if (!series.stopped && !series.failure) ctx.err << "[Morvalen] " << sequentialText(series) << "\n";
    }
    // `previous` was read earlier, so the noise warning after the report still sees the history
    // without this series.
    RecordSeries(ctx, series, measured, verdict);

    // Used only when no signal came: after SIGINT, which is signal 2, the report shows 128 + 2 =
    // 130 instead.
    const cli::Status decided = DecideStatus(series.commandReturn, verdict, series.failOpen);
    // A cancelled gate ends as the signal would have ended it.
    const int exitStatus = cancelledBy ? 128 + *cancelledBy : StatusNumber(decided);
    profiler::SeriesReport report = SeriesReportOf(series, groups, verdict, exitStatus);
    // Keeps a reason the series already has, since that one ended the runs themselves.
    if (cutWait && !report.stopped)
        report.stopped = fmt::format("the wait for summaries was cut short by {}", utils::SignalName(*cancelledBy));
    if (!series.referenceCommand.empty()) {
        profiler::AddReference(report,
                               {series.referenceCommand, static_cast<std::int64_t>(series.referenceRuns.size())},
                               compared.reference, compared.comparisons);
    }
    // The callbacks hold references to locals of this function, `report` and `compared` among
    // them, so PublishVerdict has to call them before it returns and must not keep them.
    return PublishVerdict(
        ctx, {.verdict = verdict,
              .documentOnly = json,
              .printDocument =
                  [&](std::ostream& out) {
                      if (json) {
                          out << profiler::ReportJson(report);
                      } else {
                          printText(ctx, series, measured, compared, report);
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
