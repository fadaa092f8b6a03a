// The grouping of traces by transaction and layer, and the figures of a
// layer that only some traces have: the traces without it count as 0 ms,
// computed without writing those zeros out, and the same as written out.
#include "profiler/series.hpp"

#include <gtest/gtest.h>

#include "profiler/comparison.hpp"
#include "utils/significance.hpp"
#include "utils/statistics.hpp"

namespace morvalen {
namespace {

// `values` with `zeros` zeros after them.
std::vector<std::int64_t> writtenOut(std::vector<std::int64_t> values, std::size_t zeros) {
    // `values` is the function's own copy, so the caller can go on using its list without the
    // zeros.
    values.insert(values.end(), zeros, 0);
    return values;
}

TEST(LayerFigures, ZerosLeftOutGiveTheFiguresOfZerosWrittenOut) {
    struct Case {
        std::vector<std::int64_t> values;
        std::size_t zeros;
    };
    // The cases place the zeros differently among the sorted values. With {-3, 7} and one zero the
    // median is the zero left out; with {-3, -2, -1} they come last; {0, 0, 3} mixes them with
    // zeros already in the list. The extreme values are so far apart that their difference does
    // not fit in 64 bits, and the last case has nothing but zeros.
    const std::vector<Case> cases = {
        {{5}, 0},          {{5}, 1},
        {{5}, 4},          {{-3, 7}, 1},
        {{-3, -2, -1}, 5}, {{-9, -8, 4}, 2},
        {{0, 0, 3}, 2},    {{12, 7, 7, 30}, 3},
        {{INT64_MAX}, 2},  {{INT64_MIN, INT64_MAX}, 3},
        {{1, 2, 3, 4}, 0}, {{}, 3},
    };
    for (const auto& [values, zeros] : cases) {
        const auto all = writtenOut(values, zeros);
        EXPECT_EQ(utils::SpreadOf(values, zeros), utils::SpreadOf(all)) << all.size();
        const auto sparse = utils::MeanAndDeviation(values, zeros);
        const auto dense = utils::MeanAndDeviation(all);
        // Compared to within a few units in the last place, as the two ways may add in a different
        // order and round differently. The spread above and the p-value below must be equal
        // exactly.
        EXPECT_DOUBLE_EQ(sparse.mean, dense.mean);
        EXPECT_DOUBLE_EQ(sparse.stddev, dense.stddev);
        // The other side gets zeros as well, and {0, 0} has them written out. Zeros therefore tie
        // within a side and across both, whether written or only counted, and p must not depend on
        // which.
        for (const auto& other : std::vector<std::vector<std::int64_t>>{{1, 2, 3}, {0, 0}, {-5, 40, 40, 2, 9}}) {
            for (const std::size_t otherZeros : {0u, 1u, 6u}) {
                EXPECT_EQ(utils::MannWhitneyP(values, zeros, other, otherZeros),
                          utils::MannWhitneyP(all, writtenOut(other, otherZeros)))
                    << all.size() << " against " << other.size() + otherZeros;
            }
        }
    }
}

TEST(GroupByTransaction, ALayerOfOneTraceAmongManyCountsZeroInTheOthers) {
    std::vector<profiler::RunTraces> runs;
    for (std::size_t run = 1; run <= 5; ++run) {
        profiler::Trace trace;
        trace.Transaction = "GET /a";
        trace.WallTime = static_cast<std::int64_t>(run * 10);
        trace.Layers = std::map<std::string, std::int64_t>{{"sql", static_cast<std::int64_t>(run)}};
        // Only the second of five traces has this layer, so its five figures are 40 and four
        // zeros: median 0, maximum 40.
        if (run == 2) (*trace.Layers)["cache"] = 40;
        runs.push_back({run, {trace}});
    }
    profiler::Trace other;
    other.Transaction = "GET /b";
    other.WallTime = 3;
    // Run 6 has only the other transaction, so the first group still counts 5 runs.
    runs.push_back({6, {other}});
    const auto groups = profiler::GroupByTransaction(runs);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].transaction, "GET /a");
    EXPECT_EQ(groups[0].runs, 5u);
    EXPECT_EQ(groups[0].layers.at("sql"), (utils::Spread{1, 3, 5}));
    EXPECT_EQ(groups[0].layers.at("cache"), (utils::Spread{0, 0, 40}));
    EXPECT_EQ(groups[0].median.WallTime, 30);
    // This trace never had its layers set, which gives an empty map and no error.
    EXPECT_TRUE(groups[1].layers.empty());

    const auto samples = profiler::LayerSamples(groups[0].traces);
    // The sample keeps the one measured time and only a count of the traces without the layer;
    // this pair is the form the figures above take as `values` and `zeros`.
    EXPECT_EQ(samples.at("cache").times, std::vector<std::int64_t>{40});
    EXPECT_EQ(samples.at("cache").missing, 4u);

    // Compared with itself: every layer of either side, none changed.
    const auto compared = profiler::CompareSeries(groups, groups, 0.05);
    ASSERT_EQ(compared.size(), 2u);
    ASSERT_EQ(compared[0].layers.size(), 2u);
    EXPECT_EQ(compared[0].layers.at("cache").status, profiler::ComparisonStatus::Same);
    // The count includes the four traces without the layer, which is why the mean is 40 / 5 = 8.0
    // and not 40.
    EXPECT_EQ(compared[0].layers.at("cache").base->samples, 5);
    EXPECT_EQ(compared[0].layers.at("cache").base->max, 40);
    EXPECT_DOUBLE_EQ(compared[0].layers.at("cache").base->mean, 8.0);
}

}  // namespace
}  // namespace morvalen
