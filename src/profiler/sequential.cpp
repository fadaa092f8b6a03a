/*
 * Decides, look by look, whether a growing series of samples already settles each check of a
 * budget. The caller asks for the level of the next look, checks the budget at that level and
 * hands the verdict to Take, which records the look and says whether to stop. Limits on medians
 * are decided by confidence intervals from order statistics, regressions by what the budget check
 * has found. A decided check stays decided, and Apply carries these decisions over to the final
 * verdict.
 */
#include "profiler/sequential.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "utils/significance.hpp"
#include "utils/strings.hpp"

namespace morvalen::profiler {

namespace {

// Binomial tails are summed from logarithms, so that no term underflows
// however many values there are; this much slack absorbs their rounding
// where a tail meets the level exactly.
constexpr long double kTailSlack = 1e-9L;

// Transaction, layer and kind together identify a check from one look to the next; limits and
// measured values are not compared.
bool sameCheck(const DecidedCheck& decided, const BudgetCheck& check) {
    return decided.check == check.check && decided.transaction == check.transaction && decided.layer == check.layer;
}

// The values a limit applies to: the totals, or one layer's times.
std::optional<LayerSample> limitedValues(const BudgetCheck& check, const std::vector<TransactionSeries>& groups) {
    const auto group = std::find_if(groups.begin(), groups.end(),
                                    [&](const TransactionSeries& g) { return g.transaction == check.transaction; });
    if (group == groups.end()) return std::nullopt;
    if (check.check == CheckKind::MaxResponseTime) return LayerSample{group->Totals(), 0};
    // A layer's sample carries its times and the number of traces without it; DecideLimit counts
    // those as zeros.
    auto layers = LayerSamples(group->traces);
    const auto found = layers.find(check.layer);
    if (found == layers.end()) return std::nullopt;
    return std::move(found->second);
}

LookOutcome decideRegression(const BudgetCheck& check) {
    if (check.status == CheckStatus::Fail) return LookOutcome::Failed;
    if (!check.p) return LookOutcome::Passed;  // nothing to test: a baseline of 0 ms met by 0 ms
    // The upper end must lie strictly below the limit; without an upper end the check stays open.
    if (check.changeHigh && *check.changeHigh < static_cast<double>(check.limit)) return LookOutcome::Passed;
    return LookOutcome::Open;
}

}  // namespace

double SpentAlpha(double t, double alpha) {
    // Written as a negation so that a NaN ends here as well.
    if (!(t > 0)) return 0;
    if (t >= 1) return alpha;
    const double z = utils::UpperNormalQuantile(alpha / 2);
    // Uses 2 · (1 − Φ(x)) = erfc(x / √2), which stays accurate in the far tail. With alpha 0.05
    // and t = 0.25, x is 1.96 / 0.5 = 3.92 and the result about 8.86e-05.
    return std::erfc(z / std::sqrt(t) / std::numbers::sqrt2);  // 2 · (1 − Φ(x))
}

std::vector<std::int64_t> PlannedLooks(std::int64_t step, std::int64_t maxSamples) {
    std::vector<std::int64_t> looks;
    if (step < 1 || maxSamples < 1) return looks;
    looks.reserve(static_cast<std::size_t>((maxSamples + step - 1) / step));
    // Stops short of `maxSamples`, which is appended once below: step 5 with at most 12 gives 5,
    // 10, 12, and with at most 10 gives 5, 10.
    for (std::int64_t samples = step; samples < maxSamples; samples += step) looks.push_back(samples);
    looks.push_back(maxSamples);
    return looks;
}

double LookLevel(std::int64_t previous, std::int64_t samples, std::int64_t maxSamples, double alpha) {
    if (maxSamples < 1) return alpha;
    const auto fraction = [maxSamples](std::int64_t n) {
        return static_cast<double>(n) / static_cast<double>(maxSamples);
    };
    const double before = SpentAlpha(fraction(previous), alpha);
    const double now = samples >= maxSamples ? alpha : SpentAlpha(fraction(samples), alpha);
    // Levels of successive looks are differences of one running total, so up to the last look they
    // add up to `alpha`. With alpha 0.05 and looks at 5 and 10 of 20 samples, the second gets
    // 0.00557 - 0.0000886, about 0.00549.
    return std::max(now - before, 0.0);
}

std::optional<MedianInterval> MedianConfidenceInterval(std::vector<std::int64_t> values, std::size_t zeros,
                                                       double alpha) {
    const std::size_t n = values.size() + zeros;
    if (n == 0 || !(alpha > 0)) return std::nullopt;
    const long double tail = static_cast<long double>(alpha) / 2 * (1 + kTailSlack);
    const auto count = static_cast<long double>(n);
    const long double logHalves = count * std::log(0.5L);
    long double below = 0;  // P(B ≤ k − 1)
    std::size_t best = 0;
    // Up to (n + 1) / 2 the lower rank k does not pass the upper rank n + 1 - k.
    for (std::size_t k = 1; k <= (n + 1) / 2; ++k) {
        const auto j = static_cast<long double>(k - 1);
        // Adds P(B = k − 1): the lgamma terms give the logarithm of the binomial coefficient,
        // `logHalves` that of ½ to the power n.
        below += std::exp(std::lgamma(count + 1) - std::lgamma(j + 1) - std::lgamma(count - j + 1) + logHalves);
        // The tail only grows with k, so the first excess ends the search. For 10 values at alpha
        // 0.05 the tails are 1/1024, 11/1024 and 56/1024 against 0.025, so k = 2 and the interval
        // runs from the 2nd to the 9th value.
        if (below > tail) break;
        best = k;
    }
    // Too few values: with 5 at alpha 0.05 even the outermost pair has a tail of 1/32, above
    // 0.025.
    if (best == 0) return std::nullopt;
    std::sort(values.begin(), values.end());
    // The zeros take the first ranks without being stored, which presumes that no value is
    // negative. With 3 zeros and the values 5 and 7, rank 4 is 5.
    const auto at = [&](std::size_t rank) { return rank <= zeros ? std::int64_t{0} : values[rank - zeros - 1]; };
    return MedianInterval{at(best), at(n + 1 - best)};
}

// Failing is tested at the look's own share of alpha, passing at the full alpha. A limit inside
// the interval, or too few values for one, leaves the check open.
LookOutcome DecideLimit(const LayerSample& values, std::int64_t limit, double level, double alpha) {
    if (const auto failing = MedianConfidenceInterval(values.times, values.missing, level);
        failing && failing->low > limit)
        return LookOutcome::Failed;
    if (const auto passing = MedianConfidenceInterval(values.times, values.missing, alpha);
        passing && passing->high <= limit)
        return LookOutcome::Passed;
    return LookOutcome::Open;
}

LookOutcome DecideAtLook(const BudgetCheck& check, const std::vector<TransactionSeries>& groups, double level,
                         double alpha, bool last) {
    // Comes before the test for the last look; Take turns this Passed back into Skip when it
    // stores the status.
    if (check.status == CheckStatus::Skip) return LookOutcome::Passed;
    if (last) return check.status == CheckStatus::Fail ? LookOutcome::Failed : LookOutcome::Passed;
    if (check.check == CheckKind::MaxRegression) return decideRegression(check);
    const auto values = limitedValues(check, groups);
    if (!values) return LookOutcome::Open;
    return DecideLimit(*values, check.limit, level, alpha);
}

// `end_` also remembers whether there is a budget, since AnythingToDecide() reads it; it holds a
// provisional end until Take overwrites it.
SequentialLooks::SequentialLooks(std::int64_t maxSamples, double alpha, bool anythingToDecide)
    : maxSamples_(maxSamples),
      alpha_(alpha),
      end_(anythingToDecide ? SequentialEnd::LimitReached : SequentialEnd::NothingToDecide) {}

double SequentialLooks::LevelAt(std::int64_t samples) const {
    return LookLevel(looks_.empty() ? 0 : looks_.back().samples, samples, maxSamples_, alpha_);
}

double SequentialLooks::LastLevel() const { return looks_.empty() ? alpha_ : looks_.back().level; }

bool SequentialLooks::Take(std::int64_t samples, const BudgetVerdict& verdict,
                           const std::vector<TransactionSeries>& groups) {
    const bool last = samples >= maxSamples_;
    // LevelAt runs before the look is added, so it still measures from the previous one;
    // afterwards this look would be its own predecessor and get level 0.
    Look& look = looks_.emplace_back(Look{samples, LevelAt(samples), {}});
    if (verdict.status == BudgetStatus::NotChecked) {
        if (verdict.shortfall && !last) return false;  // more samples may do
        end_ = SequentialEnd::Unchecked;
        stoppedEarly_ = !last;
        return true;
    }
    bool open = false;
    bool reachedLimit = false;
    for (const auto& check : verdict.checks) {
        // A check decided earlier is not judged again, even if the new samples point the other
        // way.
        if (std::any_of(decided_.begin(), decided_.end(),
                        [&](const DecidedCheck& decided) { return sameCheck(decided, check); }))
            continue;
        // Even the last look first tries the ordinary decision, so that `reachedLimit` is set only
        // when some check had to be settled by the end of the samples.
        LookOutcome outcome = DecideAtLook(check, groups, look.level, alpha_, false);
        if (outcome == LookOutcome::Open && last) {
            outcome = DecideAtLook(check, groups, look.level, alpha_, true);
            reachedLimit = true;
        }
        if (outcome == LookOutcome::Open) {
            open = true;
            continue;
        }
        const CheckStatus status = outcome == LookOutcome::Failed      ? CheckStatus::Fail
                                   : check.status == CheckStatus::Skip ? CheckStatus::Skip
                                                                       : CheckStatus::Ok;
        look.decided.push_back({check.check, check.transaction, check.layer, status});
        decided_.push_back(look.decided.back());
    }
    if (open) return false;
    end_ = reachedLimit ? SequentialEnd::LimitReached : SequentialEnd::EveryCheckDecided;
    stoppedEarly_ = !last;
    return true;
}

void SequentialLooks::Apply(BudgetVerdict& verdict) const {
    if (verdict.status != BudgetStatus::Passed && verdict.status != BudgetStatus::Failed) return;
    bool failed = false;
    // Checks not decided at any look keep the status they have; the overall status is then worked
    // out again from all of them.
    for (auto& check : verdict.checks) {
        const auto decided =
            std::find_if(decided_.begin(), decided_.end(), [&](const DecidedCheck& d) { return sameCheck(d, check); });
        if (decided != decided_.end()) check.status = decided->status;
        failed = failed || check.status == CheckStatus::Fail;
    }
    verdict.status = failed ? BudgetStatus::Failed : BudgetStatus::Passed;
}

std::string SequentialText(const SequentialLooks& looks, std::int64_t runsMade, std::int64_t runsPerSample) {
    // Samples become runs: 20 samples at 2 runs each make a limit of 40.
    const std::int64_t most = looks.MaxSamples() * runsPerSample;
    std::string why;
    switch (looks.End()) {
        case SequentialEnd::EveryCheckDecided: why = "every check decided"; break;
        case SequentialEnd::LimitReached: why = fmt::format("the limit of {} runs was reached", most); break;
        case SequentialEnd::NothingToDecide:
            why = fmt::format("no budget to decide, the limit of {} runs was reached", most);
            break;
        case SequentialEnd::Unchecked: why = "the budget cannot be checked"; break;
    }
    return fmt::format("Stopped after {} of at most {} runs: {}", runsMade, most, why);
}

std::string LooksText(const std::vector<Look>& looks) {
    if (looks.empty()) return "no looks";
    std::vector<std::string> each;
    each.reserve(looks.size());
    for (const auto& look : looks) {
        const std::string decided =
            look.decided.empty() ? std::string("nothing decided")
                                 : fmt::format("{} decided", utils::Counted(look.decided.size(), "check", "checks"));
        each.push_back(fmt::format("{} (level {:.3g}, {})",
                                   utils::Counted(static_cast<std::size_t>(look.samples), "sample", "samples"),
                                   look.level, decided));
    }
    return fmt::format("{}{}", looks.size() == 1 ? "one look after " : "looks after ", utils::Join(each, ", "));
}

}  // namespace morvalen::profiler
