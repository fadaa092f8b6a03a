/*
 * Polls the service in rounds for the trace summaries of finished runs and returns the same runs
 * with what was learnt. Each round starts with a pause and then asks, one after another, for the
 * runs still waiting.
 */
#include "commands/summary_collector.hpp"

#include <algorithm>

#include "commands/time_limits.hpp"
#include "profiler/backend.hpp"
#include "profiler/run_history.hpp"
#include "profiler/settings.hpp"

namespace morvalen::commands {

namespace {

// A failed request ends the wait for its run just as a summary does, so neither is asked for
// again.
bool waiting(const CollectedSummary& run) { return run.traces.empty() && !run.failure && !run.unusable; }

}  // namespace

std::vector<CollectedSummary> CollectSummaries(Context& ctx, const profiler::Settings& settings,
                                               const profiler::Application& application,
                                               std::vector<CollectedSummary> runs) {
    std::optional<std::chrono::steady_clock::time_point> firstPoll;
    const std::vector<std::string> secrets = ctx.settings.KnownSecrets();
    for (int round = 0; round < kSummaryPollRounds; ++round) {
        // Tested before the pause, so an empty or completed list returns without sleeping.
        if (std::none_of(runs.begin(), runs.end(), waiting)) break;
        ctx.sleep(kSummaryPollPause);
        for (auto& run : runs) {
            if (!waiting(run)) continue;
            const auto now = ctx.now();
            if (!firstPoll) firstPoll = now;
            // Counted from the first poll, so the first pause is not included. The test precedes
            // each request, so a round can end halfway, leaving the remaining runs without traces.
            if (now - *firstPoll >= kSummaryWaitTimeLimit) return runs;
            const profiler::RequestTimeLimit limit(ctx.backend, kSummaryPollTimeLimit);
            auto answer = ctx.backend.Traces(settings, application, run.reference);
            if (!answer) {
                run.failure = answer.error();
                continue;
            }
            // No summary yet: the run keeps waiting for the next round.
            if (!answer->response.Traces || answer->response.Traces->empty()) continue;
            run.traces = std::move(*answer->response.Traces);
            // Masked before any table is laid out, so that a row stays aligned.
            for (auto& trace : run.traces) profiler::MaskSecretsIn(trace, secrets);
            run.unusable = std::move(answer->unusableFigure);
        }
    }
    return runs;
}

}  // namespace morvalen::commands
