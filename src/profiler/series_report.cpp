#include "profiler/series_report.hpp"

#include <cmath>
#include <iterator>

#include "profiler/figures.hpp"
#include "utils/json.hpp"
#include "utils/significance.hpp"

namespace morvalen::profiler {

namespace {

double oneDecimal(double value) { return std::round(value * 10.0) / 10.0; }

// More runs than a series can make are no count of runs.
constexpr std::int64_t kMaxReportRuns = 100;

const std::string kNotReport = "it is not a report written by 'morvalen run --format json'";

// Every trace object of a report, in either shape.
std::vector<const utils::json::Value*> rawTraces(const utils::json::Value& report) {
    std::vector<const utils::json::Value*> traces;
    const auto collect = [&traces](const utils::json::Value* list) {
        if (list == nullptr || !list->is_array()) return;
        for (const auto& trace : *list) traces.push_back(&trace);
    };
    if (const auto* transactions = utils::json::Decoder::Member(report, "transactions")) {
        if (!transactions->is_array()) return traces;
        for (const auto& entry : *transactions) {
            if (entry.is_object()) collect(utils::json::Decoder::Member(entry, "traces"));
        }
        return traces;
    }
    collect(utils::json::Decoder::Member(report, "traces"));
    return traces;
}

}  // namespace

std::vector<Outlier> OutliersOf(const TransactionSeries& series) {
    std::vector<Outlier> outliers;
    for (const std::size_t index : utils::Outliers(series.Totals())) {
        outliers.push_back({static_cast<std::int64_t>(series.runOf[index]), series.traces[index].WallTime});
    }
    return outliers;
}

TransactionReport ReportTransaction(const TransactionSeries& series) {
    const auto deviation = utils::MeanAndDeviation(series.Totals());
    return {
        .transaction = series.transaction,
        .count = static_cast<std::int64_t>(series.traces.size()),
        .wallTime = {series.total.min, series.total.median, series.total.max, oneDecimal(deviation.mean),
                     oneDecimal(deviation.stddev)},
        .layers = series.layers,
        .medianTrace = series.median,
        .traces = series.traces,
        .outliers = OutliersOf(series),
    };
}

std::expected<ReportTraces, std::string> ParseReportTraces(std::string_view text) {
    auto parsed = utils::json::Parse(text);
    if (!parsed) return std::unexpected("it is not JSON: " + parsed.error());
    if (!parsed->is_object()) return std::unexpected(kNotReport);
    const bool series = utils::json::Decoder::Member(*parsed, "transactions") != nullptr;
    if (!series && utils::json::Decoder::Member(*parsed, "traces") == nullptr) return std::unexpected(kNotReport);
    for (const auto* trace : rawTraces(*parsed)) {
        if (auto field = UnusableFigure(*trace))
            return std::unexpected(*field + " of a trace is not a figure from 0 to " +
                                   std::to_string(kMaxMilliseconds) + " ms");
    }
    ReportTraces result;
    utils::json::Decoder decoder;
    if (series) {
        SeriesReport report;
        utils::json::DecodeValue(decoder, *parsed, report);
        for (auto& transaction : report.transactions)
            result.traces.insert(result.traces.end(), std::make_move_iterator(transaction.traces.begin()),
                                 std::make_move_iterator(transaction.traces.end()));
        const std::int64_t runs = report.runs > 0 ? report.runs : report.samples;
        if (runs > 0 && runs <= kMaxReportRuns) result.runs = runs;
    } else {
        TraceResponse response;
        utils::json::DecodeValue(decoder, *parsed, response);
        result.traces = response.Traces.value_or(std::vector<Trace>{});
    }
    if (decoder.Error()) return std::unexpected(kNotReport + " (" + *decoder.Error() + ")");
    return result;
}

std::expected<Baseline, std::string> ParseBaselineReport(std::string_view text) {
    auto report = ParseReportTraces(text);
    if (!report) return std::unexpected(report.error());
    Baseline baseline;
    for (const auto& trace : report->traces) baseline[trace.Transaction].push_back(trace.WallTime);
    return baseline;
}

}  // namespace morvalen::profiler
