#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "profiler/budget.hpp"
#include "profiler/series.hpp"
#include "utils/record_fields.hpp"

// Sequential sampling: a series made in steps and looked at after each one,
// stopped as soon as every check of the budget is decided. Each look spends
// a share of the significance level by an O'Brien–Fleming-type spending
// function, which spends almost nothing early, so that the false-failure rate
// of the whole series stays at the level (by the union bound). Pure: the
// command makes the runs and hands in what the budget check found.
namespace morvalen::profiler {

// α(t) = 2 · (1 − Φ(z₁₋α/₂ / √t)): what the looks up to the information
// fraction t (samples so far / most samples, 0 < t ≤ 1) may spend of `alpha`
// together; 0 for t ≤ 0, `alpha` for t ≥ 1.
double SpentAlpha(double t, double alpha);

// The sample counts of the planned looks of at most `maxSamples` in steps of
// `step`: step, 2 · step, ... and `maxSamples` last.
std::vector<std::int64_t> PlannedLooks(std::int64_t step, std::int64_t maxSamples);

// The level of the look after `samples` whose previous look came after
// `previous` samples (0 for the first): what the spending function spends in
// between. The look at `maxSamples` gets what is left of `alpha`.
double LookLevel(std::int64_t previous, std::int64_t samples, std::int64_t maxSamples, double alpha);

// The distribution-free confidence interval of the median at 1 − alpha from
// order statistics: [x(k), x(n + 1 − k)] of the n sorted values with the
// largest k whose binomial tail P(B ≤ k − 1), B ~ Bin(n, ½), is at most
// alpha / 2. `zeros` more values of 0 count without being written out
// (a layer that a trace lacks). None when no k reaches the level.
struct MedianInterval {
    std::int64_t low = 0;
    std::int64_t high = 0;

    bool operator==(const MedianInterval&) const = default;
};
std::optional<MedianInterval> MedianConfidenceInterval(std::vector<std::int64_t> values, std::size_t zeros,
                                                       double alpha);

// What a look decides of one check.
enum class LookOutcome { Open, Failed, Passed };

// A limit on a median (response time or layer) before the last look: failed
// when the interval at 1 − `level` lies wholly above `limit`, passed when the
// one at 1 − `alpha` lies wholly at or below it.
LookOutcome DecideLimit(const LayerSample& values, std::int64_t limit, double level, double alpha);

// A check as the budget check found it at this look's level: a regression
// fails there, and passes when the upper end of its interval (at 1 − alpha)
// is below the limit; a skipped check stays skipped. `groups` hold the values
// of the limits. At the last look every check is decided as found.
LookOutcome DecideAtLook(const BudgetCheck& check, const std::vector<TransactionSeries>& groups, double level,
                         double alpha, bool last);

// A check decided at a look, as the report lists it.
struct DecidedCheck {
    CheckKind check = CheckKind::MaxResponseTime;
    std::string transaction = {};
    std::string layer = {};
    CheckStatus status = CheckStatus::Ok;

    bool operator==(const DecidedCheck&) const = default;

    static constexpr auto kFields =
        utils::Describe("DecidedCheck", utils::Field{"check", &DecidedCheck::check},
                        utils::Field{"transaction", &DecidedCheck::transaction},
                        utils::Field{"layer", &DecidedCheck::layer, utils::Presence::OmitWhenEmpty},
                        utils::Field{"status", &DecidedCheck::status});
};

// One look: the samples it saw, its level and the checks it decided.
struct Look {
    std::int64_t samples = 0;
    double level = 0;
    std::vector<DecidedCheck> decided = {};

    static constexpr auto kFields =
        utils::Describe("Look", utils::Field{"samples", &Look::samples}, utils::Field{"level", &Look::level},
                        utils::Field{"decided", &Look::decided});
};

// How a sequential series ended.
enum class SequentialEnd { EveryCheckDecided, LimitReached, NothingToDecide, Unchecked };

// The looks of a series so far and what they decided.
class SequentialLooks {
public:
    // `anythingToDecide`: a budget is given; without one the series runs to
    // `maxSamples` with no looks.
    SequentialLooks(std::int64_t maxSamples, double alpha, bool anythingToDecide);

    // The look after `samples` with the budget checked at LevelAt(samples) on
    // them: records what it decides; true when the series may stop (every
    // check decided, or a verdict that more samples cannot change).
    bool Take(std::int64_t samples, const BudgetVerdict& verdict, const std::vector<TransactionSeries>& groups);
    // The level of a look after `samples`, following the looks taken.
    [[nodiscard]] double LevelAt(std::int64_t samples) const;
    // The level of the last look taken: that of the final verdict.
    [[nodiscard]] double LastLevel() const;
    // The verdict on all samples with the checks decided at earlier looks as
    // they were decided there.
    void Apply(BudgetVerdict& verdict) const;

    [[nodiscard]] std::int64_t MaxSamples() const { return maxSamples_; }
    [[nodiscard]] const std::vector<Look>& Looks() const { return looks_; }
    [[nodiscard]] bool StoppedEarly() const { return stoppedEarly_; }
    [[nodiscard]] bool AnythingToDecide() const { return end_ != SequentialEnd::NothingToDecide; }
    [[nodiscard]] SequentialEnd End() const { return end_; }

private:
    std::int64_t maxSamples_;
    double alpha_;
    std::vector<Look> looks_;
    std::vector<DecidedCheck> decided_;  // every check decided so far
    bool stoppedEarly_ = false;
    SequentialEnd end_;
};

// How the verdict was reached, as every report says it: "Stopped after 14 of
// at most 40 runs: every check decided". `runsPerSample`: 2 with a reference.
std::string SequentialText(const SequentialLooks& looks, std::int64_t runsMade, std::int64_t runsPerSample);

// The looks as the reports list them: "looks after 5 samples (level
// 8.86e-05, nothing decided), 10 samples (level 0.00549, 1 check decided)".
std::string LooksText(const std::vector<Look>& looks);

}  // namespace morvalen::profiler
