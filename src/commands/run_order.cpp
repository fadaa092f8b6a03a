/*
 * Lays out the runs of a series as sides and numbers, and words the name of a single run. Warm-ups
 * and samples share one loop and differ only in whether even pairs swap their sides.
 */
#include "commands/run_order.hpp"

#include <fmt/format.h>

namespace morvalen::commands {

namespace {

std::vector<PlannedRun> alternating(std::int64_t count, bool withReference, bool swapEvenPairs) {
    std::vector<PlannedRun> order;
    // Keeps a negative count from the cast below, where it would become a huge size.
    if (count <= 0) return order;
    order.reserve(static_cast<std::size_t>(count) * (withReference ? 2 : 1));
    for (std::int64_t i = 1; i <= count; ++i) {
        if (!withReference) {
            order.push_back({RunSide::Candidate, i});
            continue;
        }
        // Two samples with swapping give reference 1, candidate 1, candidate 2, reference 2;
        // warm-ups keep the reference first in both pairs.
        const bool referenceFirst = !swapEvenPairs || i % 2 == 1;
        order.push_back({referenceFirst ? RunSide::Reference : RunSide::Candidate, i});
        order.push_back({referenceFirst ? RunSide::Candidate : RunSide::Reference, i});
    }
    return order;
}

}  // namespace

std::vector<PlannedRun> WarmUpOrder(std::int64_t warmups, bool withReference) {
    return alternating(warmups, withReference, false);
}

std::vector<PlannedRun> SampleOrder(std::int64_t samples, bool withReference) {
    return alternating(samples, withReference, true);
}

std::string RunName(const PlannedRun& run, bool warmUp, bool withReference) {
    std::string_view side;
    if (withReference) side = run.side == RunSide::Reference ? "reference " : "candidate ";
    return fmt::format("{}{}run {}", side, warmUp ? "warm-up " : "", run.number);
}

}  // namespace morvalen::commands
