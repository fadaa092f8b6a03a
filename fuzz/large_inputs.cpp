#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "profiler/comparison.hpp"
#include "profiler/series.hpp"
#include "profiler/series_report.hpp"
#include "targets.hpp"
#include "utils/json.hpp"
#include "utils/significance.hpp"
#include "utils/statistics.hpp"

namespace morvalen::fuzz {

namespace {

// The input's bytes in turn, again from the start once used up.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t Next() { return size_ == 0 ? 0 : data_[next_++ % size_]; }
    std::size_t Below(std::size_t bound) {
        const std::size_t high = Next();  // read first: the operands of | have no order
        const std::size_t wide = high << 8 | static_cast<std::size_t>(Next());
        return bound == 0 ? 0 : wide % bound;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t next_ = 0;
};

// The comparisons written out as JSON, and the most layers each may have.
constexpr std::size_t kWrittenComparisons = 16;
constexpr std::size_t kWrittenLayers = 64;

// A figure: mostly small, now and then 0 or an extreme, as a hostile service sends them.
std::int64_t figure(Bytes& bytes) {
    const std::uint8_t kind = bytes.Next();
    if (kind < 8) return kind % 2 == 0 ? INT64_MAX : INT64_MIN;
    if (kind < 24) return 0;
    return static_cast<std::int64_t>(bytes.Below(2000)) - (kind < 32 ? 1000 : 0);
}

// Up to 40,000 traces (the size the body limit lets in), chosen by the first
// bytes: how many, over how many transactions and runs, and whether layer
// names are shared, each trace's own, or a mix.
std::vector<profiler::RunTraces> generated(Bytes& bytes) {
    const std::size_t traces = 1 + bytes.Below(40'000);
    const std::size_t transactions = 1 + bytes.Below(bytes.Next() < 128 ? 4 : 2000);
    const std::size_t runs = 1 + bytes.Below(100);
    const auto naming = static_cast<std::uint8_t>(bytes.Next() % 3);
    std::vector<profiler::RunTraces> result(runs);
    for (std::size_t run = 0; run < runs; ++run) result[run].run = run + 1;
    for (std::size_t i = 0; i < traces; ++i) {
        profiler::Trace trace;
        trace.Transaction = fmt::format("t{}", bytes.Below(transactions));
        trace.WallTime = figure(bytes);
        trace.Layers.emplace();
        const auto layers = static_cast<std::size_t>(bytes.Next() % 4);
        for (std::size_t l = 0; l < layers; ++l) {
            const bool own = naming == 1 || (naming == 2 && l == 0);
            const std::string name = own ? fmt::format("own{}-{}", i, l) : fmt::format("shared{}", bytes.Next() % 8);
            (*trace.Layers)[name] = figure(bytes);
        }
        result[bytes.Below(runs)].traces.push_back(std::move(trace));
    }
    return result;
}

// The layers of a small group written out in full, as they were once
// computed: the sparse figures must agree with them exactly.
void checkAgainstWrittenOut(const profiler::TransactionSeries& group) {
    for (const auto& [layer, spread] : group.layers) {
        std::vector<std::int64_t> times;
        long double largest = 1;
        for (const auto& trace : group.traces) {
            std::int64_t time = 0;
            if (trace.Layers) {
                if (auto found = trace.Layers->find(layer); found != trace.Layers->end()) time = found->second;
            }
            times.push_back(time);
            largest = std::max(largest, std::fabs(static_cast<long double>(time)));
        }
        if (utils::SpreadOf(times) != spread) std::abort();
        const auto sample = profiler::LayerSamples(group.traces).at(layer);
        if (utils::MannWhitneyP(times, group.Totals()) !=
            utils::MannWhitneyP(sample.times, sample.missing, group.Totals(), 0))
            std::abort();
        const auto dense = utils::MeanAndDeviation(times);
        const auto sparse = utils::MeanAndDeviation(sample.times, sample.missing);
        // Summed in another order: equal up to rounding, relative to the largest value.
        const auto near = [largest](double a, double b) {
            return a == b || std::fabs(static_cast<long double>(a) - b) <= 1e-12L * largest;
        };
        if (!near(dense.mean, sparse.mean) || !near(dense.stddev, sparse.stddev)) std::abort();
    }
}

}  // namespace

// The paths whose cost could grow with traces × layer names, fed inputs as
// large as the limits let in, made from a few bytes: the grouping of a
// series, its report, and the comparison of two reports. With -timeout, a
// path that grows faster than what arrived shows as a hang. Small groups
// are checked against their figures written out in full.
int LargeSeries(const std::uint8_t* data, std::size_t size) {
    Bytes bytes(data, size);
    const auto runs = generated(bytes);
    const auto groups = profiler::GroupByTransaction(runs);
    std::vector<profiler::Trace> all;
    for (const auto& group : groups) {
        if (group.traces.size() <= 64) checkAgainstWrittenOut(group);
        (void)profiler::ReportTransaction(group);
        all.insert(all.end(), group.traces.begin(), group.traces.end());
    }
    const auto other = profiler::SeriesOfReport(all);
    const auto compared = profiler::CompareSeries(groups, other, 0.05);
    if (compared.size() != groups.size()) std::abort();
    // Writing out is linear and has its own targets: a few small entries
    // keep its figures exercised without outweighing the paths above.
    std::vector<profiler::TransactionComparison> written;
    for (const auto& entry : compared) {
        if (written.size() == kWrittenComparisons) break;
        if (entry.layers.size() <= kWrittenLayers) written.push_back(entry);
    }
    (void)utils::json::Write(utils::json::EncodeValue(written));
    return 0;
}

}  // namespace morvalen::fuzz
