#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The order of the runs of a series, and the names its messages give them.
// With a reference command both sides alternate, so that neither always runs
// on the warmer cache or in the quieter moment of the machine.
namespace morvalen::commands {

enum class RunSide { Candidate, Reference };

// One run of the series: its side and its number among that side's runs (1-based).
struct PlannedRun {
    RunSide side = RunSide::Candidate;
    std::int64_t number = 0;

    bool operator==(const PlannedRun&) const = default;
};

// The warm-ups: with a reference, each side's in turn, the reference first.
[[nodiscard]] std::vector<PlannedRun> WarmUpOrder(std::int64_t warmups, bool withReference);

// The profiled runs: with a reference, `samples` pairs, the reference first in
// pairs 1, 3, ... and the candidate first in pairs 2, 4, ...
[[nodiscard]] std::vector<PlannedRun> SampleOrder(std::int64_t samples, bool withReference);

// "run 4" or "warm-up run 1"; with a reference "reference run 2" or
// "candidate warm-up run 1": the run as the series' stopped line names it.
[[nodiscard]] std::string RunName(const PlannedRun& run, bool warmUp, bool withReference);

}  // namespace morvalen::commands
