#include "commands/summary_collector.hpp"

#include <algorithm>

#include "commands/time_limits.hpp"
#include "profiler/backend.hpp"
#include "profiler/run_history.hpp"
#include "profiler/settings.hpp"
#include "utils/process.hpp"

namespace morvalen::commands {

namespace {

bool waiting(const CollectedSummary& run) { return run.traces.empty() && !run.failure && !run.unusable; }

// The pause before the first round: the time since the last run ended counts
// towards it, so runs that ended long ago are asked at once.
std::chrono::milliseconds firstPause(Context& ctx, const std::vector<CollectedSummary>& runs) {
    std::optional<std::chrono::steady_clock::time_point> newest;
    for (const auto& run : runs) {
        if (!run.ended) return kSummaryPollPause;  // an end unknown: just now
        if (!newest || *run.ended > *newest) newest = run.ended;
    }
    if (!newest) return kSummaryPollPause;
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.now() - *newest);
    return std::clamp(kSummaryPollPause - since, std::chrono::milliseconds{0}, kSummaryPollPause);
}

}  // namespace

std::vector<CollectedSummary> CollectSummaries(Context& ctx, const profiler::Settings& settings,
                                               const profiler::Application& application,
                                               std::vector<CollectedSummary> runs) {
    std::optional<std::chrono::steady_clock::time_point> firstPoll;
    std::optional<std::chrono::steady_clock::time_point> cancelSeen;
    const std::vector<std::string> secrets = ctx.settings.KnownSecrets();
    // A cancelled series still reports, but soon: the runner's SIGKILL follows.
    const auto cancelled = [&ctx, &cancelSeen] {
        if (utils::CancelSignal() && !cancelSeen) cancelSeen = ctx.now();
        return cancelSeen && ctx.now() - *cancelSeen >= kCancelledSummaryTimeLimit;
    };
    const auto withinWait = [&ctx, &firstPoll, &cancelled] {
        return ctx.now() - *firstPoll < kSummaryWaitTimeLimit && !cancelled();
    };
    for (int round = 0; round < kSummaryPollRounds; ++round) {
        std::vector<std::size_t> asked;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            if (waiting(runs[i])) asked.push_back(i);
        }
        if (asked.empty() || (firstPoll && !withinWait())) break;
        const auto pause = round == 0 ? firstPause(ctx, runs) : kSummaryPollPause;
        if (cancelled() || (cancelSeen && ctx.now() - *cancelSeen + pause >= kCancelledSummaryTimeLimit)) break;
        if (pause.count() > 0) ctx.sleep(pause);
        if (!firstPoll) firstPoll = ctx.now();
        std::vector<std::string> references;
        references.reserve(asked.size());
        for (const std::size_t i : asked) references.push_back(runs[i].reference);
        const profiler::RequestTimeLimit limit(ctx.backend, kSummaryPollTimeLimit);
        auto answers = ctx.backend.TracesOfRuns(settings, application, references, kSummaryPollConnections, withinWait);
        for (std::size_t k = 0; k < asked.size(); ++k) {
            CollectedSummary& run = runs[asked[k]];
            auto& answer = answers[k];
            if (!answer) continue;  // the wait ended before its request could start
            if (!*answer) {
                run.failure = answer->error();
                continue;
            }
            auto& traces = (*answer)->response.Traces;
            if (!traces || traces->empty()) continue;
            run.traces = std::move(*traces);
            // Masked before any table is laid out, so that a row stays aligned.
            for (auto& trace : run.traces) profiler::MaskSecretsIn(trace, secrets);
            run.unusable = std::move((*answer)->unusableFigure);
        }
    }
    return runs;
}

}  // namespace morvalen::commands
