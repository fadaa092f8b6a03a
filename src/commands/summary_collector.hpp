#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "commands/context.hpp"
#include "profiler/records.hpp"

// The one wait for trace summaries, for a single run and for a series alike.
namespace morvalen::commands {

// What the wait learnt about one profiled run.
struct CollectedSummary {
    std::size_t run = 0;                       // 1 for the first run of the command
    std::string reference = {};                // the run's profiling reference
    std::vector<profiler::Trace> traces = {};  // empty: no summary yet (or the request failed)
    std::optional<std::string> failure = {};   // the request failed: no further request was made for it
    std::optional<std::string> unusable = {};  // the summary holds a figure that is not a measurement
    // When the run ended (ctx.now); none: just now.
    std::optional<std::chrono::steady_clock::time_point> ended = {};
};

// Polls the service for every run in `runs` (each with its reference) until
// each has a summary or a failed request, for at most kSummaryPollRounds
// rounds after a pause each (the first shortened by the time since the runs
// ended) and at most kSummaryWaitTimeLimit in all; the polls of a round go
// out at the same time over up to kSummaryPollConnections connections.
std::vector<CollectedSummary> CollectSummaries(Context& ctx, const profiler::Settings& settings,
                                               const profiler::Application& application,
                                               std::vector<CollectedSummary> runs);

}  // namespace morvalen::commands
