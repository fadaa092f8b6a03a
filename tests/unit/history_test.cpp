// How `history` groups what runs recorded, in-process over a history file
// written here: the entries of one invocation are one series wherever they
// lie in the file, a series' row takes its median trace and its outcome, and
// the trend has one point per series.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "support/cli_runner.hpp"
#include "support/in_process.hpp"

namespace morvalen {
namespace {

using testing::WriteFile;

// One stored entry; `series` and the outcome left out when empty.
std::string Entry(const std::string& transaction, std::int64_t total, const std::string& id,
                  const std::string& recordedAt, const std::string& outcome = "", const std::string& series = "") {
    std::string entry =
        fmt::format(R"({{"transaction":"{}","wallTime":{},"url":"https://t/{}","layers":null,"id":"{}")", transaction,
                    total, id, id);
    if (!recordedAt.empty()) entry += fmt::format(R"(,"recordedAt":"{}")", recordedAt);
    if (!outcome.empty()) entry += "," + outcome;
    if (!series.empty()) entry += fmt::format(R"(,"series":"{}")", series);
    return entry + "}";
}

class HistoryGrouping : public ::testing::Test {
protected:
    void Store(const std::vector<std::string>& entries) {
        const std::string file = scratch / "settings/run-history.json";
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::string list;
        for (const auto& entry : entries) list += (list.empty() ? "" : ",") + entry;
        WriteFile(file, R"({"acme/shop":[)" + list + "]}", std::filesystem::perms(0600));
    }
    testing::InProcessOutcome History(std::vector<std::string> args) {
        args.insert(args.begin(), {"history", "acme/shop"});
        return testing::RunCommandLineInProcess(args, {.env = testing::BaseEnvironment(scratch)});
    }
    testing::ScratchDir scratch;
};

// Three invocations and two single entries, stored oldest first here (the
// command orders by time): a gate of two runs whose third run made only a
// cron trace and exited 3; a gate of four runs with a plain run recorded in
// the middle of it; a plain run; an entry of an older file.
const std::vector<std::string> kMixed = {
    Entry("GET /cart", 110, "o1", ""),
    Entry("GET /cart", 130, "b1", "2026-12-16T11:59:58Z", R"("exitStatus":0,"budget":"failed")", "s2"),
    Entry("GET /cart", 110, "b2", "2026-12-16T11:59:59Z", R"("exitStatus":0,"budget":"failed")", "s2"),
    Entry("GET /cart", 130, "p1", "2026-12-16T12:00:00Z", R"("exitStatus":0)"),
    Entry("GET /cart", 120, "b3", "2026-12-16T12:00:01Z", R"("exitStatus":0,"budget":"failed")", "s2"),
    Entry("GET /cart", 150, "b4", "2026-12-16T12:00:02Z", R"("exitStatus":0,"budget":"failed")", "s2"),
    Entry("GET /cart", 140, "c1", "2026-12-17T10:00:01Z", R"("exitStatus":0,"budget":"not checked")", "s3"),
    Entry("GET /cart", 100, "c2", "2026-12-17T10:00:02Z", R"("exitStatus":0,"budget":"not checked")", "s3"),
    Entry("cron", 900, "k3", "2026-12-17T10:00:03Z", R"("exitStatus":3,"budget":"not checked")", "s3"),
};

TEST_F(HistoryGrouping, OneRowPerSeriesWithItsMedianTraceAndOutcome) {
    Store(kMixed);
    const auto shown = History({"--transaction", "GET /cart"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.err, "");
    // s3: 140 and 100, the lower middle 100 (c2), exit 3 from its cron run;
    // s2: 130 110 120 150, the lower middle 120 (b3), though p1 lies between.
    EXPECT_EQ(shown.out,
              "acme/shop\n"
              "       Recorded       | Runs | Median | Exit |   Budget    | Median trace \n"
              "----------------------+------+--------+------+-------------+--------------\n"
              " 2026-12-17T10:00:02Z |    2 | 100 ms |    3 | not checked | https://t/c2 \n"
              " 2026-12-16T12:00:02Z |    4 | 120 ms |    0 | failed      | https://t/b3 \n"
              " 2026-12-16T12:00:00Z |    1 | 130 ms |    0 | -           | https://t/p1 \n"
              " -                    |    1 | 110 ms |    - | -           | https://t/o1 \n");
}

TEST_F(HistoryGrouping, MedianTraceIsTheFirstInRunOrderWithTheMedian) {
    Store({Entry("GET /cart", 100, "x1", "2026-12-17T10:00:01Z", "", "s"),
           Entry("GET /cart", 300, "x2", "2026-12-17T10:00:02Z", "", "s"),
           Entry("GET /cart", 100, "x3", "2026-12-17T10:00:03Z", "", "s")});
    const auto shown = History({"--transaction", "GET /cart"});
    EXPECT_NE(shown.out.find("|    3 | 100 ms |    - | -      | https://t/x1 \n"), std::string::npos) << shown.out;
}

TEST_F(HistoryGrouping, TrendHasOnePointPerSeriesOldestFirst) {
    Store(kMixed);
    const auto shown = History({});
    EXPECT_EQ(shown.status, 0) << shown.err;
    // GET /cart: series medians 110 (o1), 130 (p1), 120 (s2), 100 (s3); the
    // median of all eight totals is 120.
    EXPECT_EQ(shown.out,
              "acme/shop\n"
              " Transaction | Traces | Latest | Median | Trend \n"
              "-------------+--------+--------+--------+-------\n"
              " cron        |      1 | 900 ms | 900 ms | ▁     \n"
              " GET /cart   |      8 | 100 ms | 120 ms | ▃█▆▁  \n"
              "Latest trace: https://t/k3\n");
}

TEST_F(HistoryGrouping, TrendShowsTheNewestTwentySeries) {
    // Two slow old runs, then twenty alternating: were the old ones shown,
    // every newer bar would be the lowest.
    std::vector<std::string> entries = {Entry("GET /cart", 1000, "old1", "2026-12-01T00:00:01Z"),
                                        Entry("GET /cart", 1000, "old2", "2026-12-01T00:00:02Z")};
    for (int i = 0; i < 20; ++i)
        entries.push_back(
            Entry("GET /cart", i % 2 == 0 ? 10 : 20, fmt::format("n{}", i), fmt::format("2026-12-02T00:00:{:02}Z", i)));
    Store(entries);
    const auto shown = History({});
    EXPECT_NE(shown.out.find(" GET /cart   |     22 |  20 ms |  20 ms | ▁█▁█▁█▁█▁█▁█▁█▁█▁█▁█ \n"), std::string::npos)
        << shown.out;
}

}  // namespace
}  // namespace morvalen
