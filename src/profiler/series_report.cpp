/*
 * Builds the report of a series from its grouped traces and reads traces back out of reports
 * written earlier. On the way out, BuildSeriesReport turns each group into a transaction of the
 * report, and AddReference then attaches the reference command's figures to those transactions, so
 * it has to come second. On the way in, the text is parsed as JSON, checked for the member that
 * tells its kind, decoded into small structs that hold just the fields needed, and flattened by
 * tracesOf. Decoding problems gather in the decoder and are looked at once, after the whole
 * document has been decoded.
 */
#include "profiler/series_report.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include "utils/json.hpp"
#include "utils/significance.hpp"

namespace morvalen::profiler {

namespace {

const std::string kNotReport = "it is not a report written by 'morvalen run --format json'";

// What a reader takes from a series report: the traces and the counts of
// runs. The budget and the figures are the writer's: older releases wrote
// them in other shapes ("budget" as a list of checks), which read the same.
struct ReadTransaction {
    std::string transaction = {};
    std::vector<Trace> traces = {};

    static constexpr auto kFields =
        utils::Describe("TransactionReport", utils::Field{"transaction", &ReadTransaction::transaction},
                        utils::Field{"traces", &ReadTransaction::traces});
};

// A count of 0 or less is taken as not stated: tracesOf then turns from runs to samples, and from
// there to the default of ReportTraces.
struct ReadSeries {
    std::int64_t samples = 0;
    std::int64_t runs = 0;
    std::vector<ReadTransaction> transactions = {};

    static constexpr auto kFields = utils::Describe("SeriesReport", utils::Field{"samples", &ReadSeries::samples},
                                                    utils::Field{"runs", &ReadSeries::runs},
                                                    utils::Field{"transactions", &ReadSeries::transactions});
};

// The entry of `list` (sorted by transaction) for `transaction`, if any.
template <class Entry>
const Entry* sortedFind(const std::vector<Entry>& list, const std::string& transaction) {
    // lower_bound stops at the first entry not below the name, which may be another transaction:
    // looking for "b" among "a" and "c" lands on "c". Hence the equality test. The pointer
    // returned points into the list and lasts only as long as the list is unchanged.
    const auto found =
        std::lower_bound(list.begin(), list.end(), transaction,
                         [](const Entry& entry, const std::string& name) { return entry.transaction < name; });
    return found != list.end() && found->transaction == transaction ? &*found : nullptr;
}

// Carries the same three members as ReadSeries besides its name, so that tracesOf can take either.
struct ReadScenario {
    std::string name = {};
    std::int64_t samples = 0;
    std::int64_t runs = 0;
    std::vector<ReadTransaction> transactions = {};

    static constexpr auto kFields = utils::Describe(
        "SeriesReport", utils::Field{"name", &ReadScenario::name}, utils::Field{"samples", &ReadScenario::samples},
        utils::Field{"runs", &ReadScenario::runs}, utils::Field{"transactions", &ReadScenario::transactions});
};

struct ReadGate {
    std::vector<ReadScenario> scenarios = {};

    static constexpr auto kFields = utils::Describe("GateReport", utils::Field{"scenarios", &ReadGate::scenarios});
};

// The traces of a series as read, and its runs when the report says.
template <typename Read>
ReportTraces tracesOf(Read& report) {
    // The traces are moved out, which is why the report is taken by non-const reference; its
    // transactions hold only moved-from traces afterwards.
    ReportTraces result;
    for (auto& transaction : report.transactions)
        result.traces.insert(result.traces.end(), std::make_move_iterator(transaction.traces.begin()),
                             std::make_move_iterator(transaction.traces.end()));
    const std::int64_t runs = report.runs > 0 ? report.runs : report.samples;
    // A count outside 1 to kMaxRuns is ignored rather than reported, and the default of 1 stays.
    // With runs 0 and samples 12 the result is 12; with runs 250 it is 1.
    if (runs > 0 && runs <= kMaxRuns) result.runs = runs;
    return result;
}

std::optional<std::string> decodingError(const utils::json::Decoder& decoder, const std::string& notReport) {
    // Asked first, so that a figure out of range is named itself instead of the document being
    // called no report at all.
    if (const auto& field = decoder.UnusableFigure())
        return *field + " of a trace is not a figure from 0 to " + std::to_string(kMaxMilliseconds) + " ms";
    if (decoder.Error()) return notReport + " (" + *decoder.Error() + ")";
    return std::nullopt;
}

}  // namespace

std::vector<Outlier> OutliersOf(const TransactionSeries& series) {
    std::vector<Outlier> outliers;
    // The indexes refer to the list of totals, which has one entry per trace in the same order, so
    // they also fit runOf and traces.
    for (const std::size_t index : utils::Outliers(series.Totals())) {
        outliers.push_back({static_cast<std::int64_t>(series.runOf[index]), series.traces[index].WallTime});
    }
    return outliers;
}

TransactionReport ReportTransaction(const TransactionSeries& series) {
    return {
        .transaction = series.transaction,
        .count = static_cast<std::int64_t>(series.traces.size()),
        .wallTime = SummaryOf(series.Totals()),
        .layers = series.layers,
        .medianTrace = series.median,
        .traces = series.traces,
        .outliers = OutliersOf(series),
    };
}

SeriesReport BuildSeriesReport(SeriesReport header, const std::vector<TransactionSeries>& groups) {
    // The header may already hold transactions; they are dropped, while its other fields pass
    // through unchanged.
    header.transactions.clear();
    header.transactions.reserve(groups.size());
    for (const auto& group : groups) header.transactions.push_back(ReportTransaction(group));
    return header;
}

void AddReference(SeriesReport& report, ReferenceRuns runs, const std::vector<TransactionSeries>& reference,
                  const std::vector<TransactionComparison>& comparisons) {
    report.reference = std::move(runs);
    // Goes by the candidate's transactions: one that only the reference produced gets no entry,
    // and one the reference lacks keeps an empty reference, which the JSON leaves out.
    for (auto& transaction : report.transactions) {
        const std::string& name = transaction.transaction;
        // Both lists are sorted by transaction: a search each, not a walk.
        if (const auto* group = sortedFind(reference, name)) {
            transaction.reference = ReferenceFigures{.count = static_cast<std::int64_t>(group->traces.size()),
                                                     .wallTime = SummaryOf(group->Totals()),
                                                     .layers = group->layers,
                                                     .traces = group->traces};
        }
        if (const auto* comparison = sortedFind(comparisons, name)) transaction.againstReference = *comparison;
    }
}

std::expected<ReportTraces, std::string> ParseReportTraces(std::string_view text) {
    auto parsed = utils::json::Parse(text);
    if (!parsed) return std::unexpected("it is not JSON: " + parsed.error());
    if (!parsed->is_object()) return std::unexpected(kNotReport);
    const bool series = utils::json::Decoder::Member(*parsed, "transactions") != nullptr;
    // "transactions" marks a series and wins when both members are present; "traces" alone marks
    // the report of a single run.
    if (!series && utils::json::Decoder::Member(*parsed, "traces") == nullptr) return std::unexpected(kNotReport);
    ReportTraces result;
    utils::json::Decoder decoder;
    if (series) {
        ReadSeries report;
        utils::json::DecodeValue(decoder, *parsed, report);
        result = tracesOf(report);
    } else {
        TraceResponse response;
        utils::json::DecodeValue(decoder, *parsed, response);
        // Missing traces read as an empty list, not as an error, and runs keeps its default of 1.
        result.traces = response.Traces.value_or(std::vector<Trace>{});
    }
    // Checked before anything is handed out: one unusable figure discards the traces already
    // collected.
    if (auto error = decodingError(decoder, kNotReport)) return std::unexpected(*error);
    return result;
}

std::expected<std::vector<ScenarioTraces>, std::string> ParseGateReport(std::string_view text) {
    const std::string notGate = "it is not a report written by 'morvalen gate --format json'";
    auto parsed = utils::json::Parse(text);
    if (!parsed) return std::unexpected("it is not JSON: " + parsed.error());
    if (!parsed->is_object() || utils::json::Decoder::Member(*parsed, "scenarios") == nullptr)
        return std::unexpected(notGate);
    utils::json::Decoder decoder;
    ReadGate report;
    utils::json::DecodeValue(decoder, *parsed, report);
    // One decoder served all scenarios, so a bad figure in any of them rejects the whole gate
    // report.
    if (auto error = decodingError(decoder, notGate)) return std::unexpected(*error);
    std::vector<ScenarioTraces> scenarios;
    scenarios.reserve(report.scenarios.size());
    for (auto& scenario : report.scenarios) scenarios.push_back({scenario.name, tracesOf(scenario)});
    return scenarios;
}

// Totals keep the order of the traces within their transaction: A 10, B 7, A 12 gives A {10, 12}
// and B {7}.
Baseline TotalsByTransaction(const std::vector<Trace>& traces) {
    Baseline baseline;
    for (const auto& trace : traces) baseline[trace.Transaction].push_back(trace.WallTime);
    return baseline;
}

}  // namespace morvalen::profiler
