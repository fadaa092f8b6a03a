#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profiler/budget.hpp"
#include "profiler/comparison.hpp"
#include "profiler/records.hpp"
#include "profiler/sequential.hpp"
#include "profiler/series.hpp"
#include "utils/record_fields.hpp"

// The report of a series as `run --format json` writes it and `--baseline`
// reads it back: declared once, so the reader reads exactly what the writer
// wrote.
namespace morvalen::profiler {

// The largest figure that is taken as a measurement (the field tables read
// every trace's figures against it).
inline constexpr std::int64_t kMaxMilliseconds = utils::kMaxMilliseconds;

// A total far from the others of its transaction.
struct Outlier {
    std::int64_t run = 0;  // 1 for the first run
    std::int64_t wallTime = 0;

    static constexpr auto kFields =
        utils::Describe("Outlier", utils::Field{"run", &Outlier::run}, utils::Field{"wallTime", &Outlier::wallTime});
};

// The figures of a transaction in the runs of the reference command, beside the candidate's.
struct ReferenceFigures {
    std::int64_t count = 0;  // traces
    FigureSummary wallTime = {};
    std::map<std::string, utils::Spread> layers = {};
    std::vector<Trace> traces = {};

    static constexpr auto kFields = utils::Describe("ReferenceFigures", utils::Field{"count", &ReferenceFigures::count},
                                                    utils::Field{"wallTime", &ReferenceFigures::wallTime},
                                                    utils::Field{"layers", &ReferenceFigures::layers},
                                                    utils::Field{"traces", &ReferenceFigures::traces});
};

// The reference command as its words, and the runs of it made.
struct ReferenceRuns {
    std::vector<std::string> command = {};
    std::int64_t runs = 0;

    static constexpr auto kFields = utils::Describe("ReferenceRuns", utils::Field{"command", &ReferenceRuns::command},
                                                    utils::Field{"runs", &ReferenceRuns::runs});
};

struct TransactionReport {
    std::string transaction = {};
    std::int64_t count = 0;  // traces
    FigureSummary wallTime = {};
    std::map<std::string, utils::Spread> layers = {};
    Trace medianTrace = {};
    std::vector<Trace> traces = {};
    std::vector<Outlier> outliers = {};
    std::optional<ReferenceFigures> reference = {};  // with a reference command: its figures
    // With a reference command: the candidate against it per layer, for the
    // text and Markdown reports (the JSON has both sides' figures instead).
    std::optional<TransactionComparison> againstReference = {};

    static constexpr auto kFields = utils::Describe(
        "TransactionReport", utils::Field{"transaction", &TransactionReport::transaction},
        utils::Field{"count", &TransactionReport::count}, utils::Field{"wallTime", &TransactionReport::wallTime},
        utils::Field{"layers", &TransactionReport::layers},
        utils::Field{"medianTrace", &TransactionReport::medianTrace},
        utils::Field{"traces", &TransactionReport::traces}, utils::Field{"outliers", &TransactionReport::outliers},
        utils::Field{"reference", &TransactionReport::reference, utils::Presence::OmitWhenEmpty});
};

struct SeriesReport {
    std::string name = {};  // a gate file's scenario; left out of `run`'s report
    std::string project = {};
    std::int64_t samples = 0;  // the runs asked for
    std::int64_t runs = 0;     // the runs made (of the candidate, with a reference command)
    std::optional<ReferenceRuns> reference = {};
    std::int64_t exitStatus = 0;              // the status the tool ends with
    std::optional<std::string> signal = {};   // "SIGSEGV": what ended the last run; left out when none did
    std::optional<std::string> stopped = {};  // why the series ended early; null when it did not
    std::vector<TransactionReport> transactions = {};
    BudgetVerdict budget = {};
    // --max-samples: the most samples, whether the series stopped before
    // them, and its looks; left out without it.
    std::optional<std::int64_t> maxSamples = {};
    std::optional<bool> stoppedEarly = {};
    std::optional<std::vector<Look>> looks = {};
    // --max-samples: how the verdict was reached, for the text, Markdown and
    // JUnit reports ("Stopped after 14 of at most 40 runs: every check
    // decided"); not in the document, whose fields above say it.
    std::string sequential = {};
    // --fail-open: a budget left unchecked passes the job. Not in the
    // document; the JUnit file shows it as skipped.
    bool failOpen = false;

    static constexpr auto kFields = utils::Describe(
        "SeriesReport", utils::Field{"name", &SeriesReport::name, utils::Presence::OmitWhenEmpty},
        utils::Field{"project", &SeriesReport::project}, utils::Field{"samples", &SeriesReport::samples},
        utils::Field{"runs", &SeriesReport::runs},
        utils::Field{"reference", &SeriesReport::reference, utils::Presence::OmitWhenEmpty},
        utils::Field{"exitStatus", &SeriesReport::exitStatus},
        utils::Field{"signal", &SeriesReport::signal, utils::Presence::OmitWhenEmpty},
        utils::Field{"stopped", &SeriesReport::stopped}, utils::Field{"transactions", &SeriesReport::transactions},
        utils::Field{"budget", &SeriesReport::budget},
        utils::Field{"maxSamples", &SeriesReport::maxSamples, utils::Presence::OmitWhenEmpty},
        utils::Field{"stoppedEarly", &SeriesReport::stoppedEarly, utils::Presence::OmitWhenEmpty},
        utils::Field{"looks", &SeriesReport::looks, utils::Presence::OmitWhenEmpty});
};

// The report of `gate`: each scenario's series report (its budget the
// scenario's checks), then the checks of the whole gate.
struct GateReport {
    std::string config = {};  // the gate file as named
    std::vector<SeriesReport> scenarios = {};
    BudgetVerdict budget = {};
    // --fail-open, as SeriesReport::failOpen; not in the document.
    bool failOpen = false;

    static constexpr auto kFields =
        utils::Describe("GateReport", utils::Field{"config", &GateReport::config},
                        utils::Field{"scenarios", &GateReport::scenarios}, utils::Field{"budget", &GateReport::budget});
};

// The statistics of one transaction as the reports show them.
TransactionReport ReportTransaction(const TransactionSeries& series);

// The report of a series: `header` (project, counts, status, budget) with a
// transaction for each group.
SeriesReport BuildSeriesReport(SeriesReport header, const std::vector<TransactionSeries>& groups);

// Puts the reference command beside the candidate: its words and runs at the
// top, and for each transaction of the candidate the reference's figures (of
// `reference`) and the comparison with them (of `comparisons`, by CompareSeries).
void AddReference(SeriesReport& report, ReferenceRuns runs, const std::vector<TransactionSeries>& reference,
                  const std::vector<TransactionComparison>& comparisons);

// The outliers of a transaction, in run order.
std::vector<Outlier> OutliersOf(const TransactionSeries& series);

// The traces of a report written by `run --format json` (a gate report, an
// older series report or a single run's {"traces": [...]}) and the runs it
// says were made: "runs", else "samples", else 1 for a single run's report.
struct ReportTraces {
    std::vector<Trace> traces;
    std::int64_t runs = 1;
};
// A figure outside 0..kMaxMilliseconds makes the whole report unusable.
[[nodiscard]] std::expected<ReportTraces, std::string> ParseReportTraces(std::string_view text);

// The traces of each scenario of a report written by `gate --format json`,
// in its order; "it is not a gate report" for any other document.
struct ScenarioTraces {
    std::string name;
    ReportTraces report;
};
[[nodiscard]] std::expected<std::vector<ScenarioTraces>, std::string> ParseGateReport(std::string_view text);

// The totals of the traces per transaction, as a baseline.
Baseline TotalsByTransaction(const std::vector<Trace>& traces);

}  // namespace morvalen::profiler
