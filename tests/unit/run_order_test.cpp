// The order of a series' runs: with a reference, both sides alternate so that
// neither always runs first; without one, the candidate's runs as always.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/run_order.hpp"

namespace morvalen::commands {
namespace {

// "R1 C1 C2 R2": the order written as the runs' sides and numbers.
std::string shown(const std::vector<PlannedRun>& order) {
    std::string text;
    for (const auto& run : order) {
        if (!text.empty()) text += ' ';
        text += fmt::format("{}{}", run.side == RunSide::Reference ? 'R' : 'C', run.number);
    }
    return text;
}

TEST(RunOrder, PairsAlternateWhoRunsFirstAndWarmUpsStartWithTheReference) {
    struct Case {
        std::int64_t count;
        bool withReference;
        const char* warmUps;
        const char* samples;
    };
    const std::vector<Case> cases = {
        {0, true, "", ""},
        {1, true, "R1 C1", "R1 C1"},
        {4, true, "R1 C1 R2 C2 R3 C3 R4 C4", "R1 C1 C2 R2 R3 C3 C4 R4"},
        {3, false, "C1 C2 C3", "C1 C2 C3"},
    };
    for (const auto& [count, withReference, warmUps, samples] : cases) {
        EXPECT_EQ(shown(WarmUpOrder(count, withReference)), warmUps) << count << withReference;
        EXPECT_EQ(shown(SampleOrder(count, withReference)), samples) << count << withReference;
    }
}

TEST(RunOrder, NamesSayTheSideOnlyWhenThereIsAReference) {
    EXPECT_EQ(RunName({RunSide::Candidate, 4}, false, false), "run 4");
    EXPECT_EQ(RunName({RunSide::Candidate, 2}, true, false), "warm-up run 2");
    EXPECT_EQ(RunName({RunSide::Reference, 2}, false, true), "reference run 2");
    EXPECT_EQ(RunName({RunSide::Candidate, 1}, true, true), "candidate warm-up run 1");
}

}  // namespace
}  // namespace morvalen::commands
