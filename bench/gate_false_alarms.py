#!/usr/bin/env python3
"""How often the gate's --max-regression fails a merge request that changed nothing.

The model: a page takes 100 ms with a standard deviation of 15 ms per run
(normal, rounded to whole milliseconds, at least 1 ms); every run of one CI
job is multiplied by that job's factor f ~ N(1, s), the runner's speed on
that day. Cross-job: the baseline comes from the main branch's job and the
candidate from the merge request's, each with its own factor. Same job
(`run --reference`): both sides run alternately in one job and share its
factor. A change is modelled as a page that gets slower by a factor (every
run multiplied), not as a fixed added delay.

The rule is the gate's: the check fails when the median of the candidate
exceeds the baseline median (the lower middle value for an even count) by
more than PCT percent and the two-sided Mann-Whitney test gives p below
alpha (normal approximation with tie and continuity corrections, as the
tool uses beyond 8 values a side).

    python3 bench/gate_false_alarms.py [--trials 2000] [--seed 36]

prints the Markdown table the README shows (seed 36, 2,000 trials per cell).
"""
import argparse
import math
import random


def lower_median(values):
    ordered = sorted(values)
    return ordered[(len(ordered) - 1) // 2]


def mann_whitney_p(sample, baseline):
    pooled = sorted([(v, 0) for v in sample] + [(v, 1) for v in baseline])
    n1, n2 = len(sample), len(baseline)
    rank_sum, tie_term, i = 0.0, 0.0, 0
    while i < len(pooled):
        j = i
        while j < len(pooled) and pooled[j][0] == pooled[i][0]:
            j += 1
        rank = (i + 1 + j) / 2
        rank_sum += rank * sum(1 for k in range(i, j) if pooled[k][1] == 0)
        t = j - i
        tie_term += t**3 - t
        i = j
    u1 = rank_sum - n1 * (n1 + 1) / 2
    u = max(u1, n1 * n2 - u1)
    n = n1 + n2
    variance = n1 * n2 / 12 * ((n + 1) - tie_term / (n * (n - 1)))
    if variance <= 0:
        return 1.0
    z = (u - n1 * n2 / 2 - 0.5) / math.sqrt(variance)
    return min(1.0, math.erfc(z / math.sqrt(2)))


def fails(sample, baseline, percent, alpha):
    base = lower_median(baseline)
    over = lower_median(sample) * 100 > base * (100 + percent)
    return over and mann_whitney_p(sample, baseline) < alpha


def draws(rng, count, factor, slower=1.0):
    return [max(1, round(rng.gauss(100, 15) * factor * slower)) for _ in range(count)]


def rate(rng, trials, runs, percent, same_job, spread, slower=1.0, alpha=0.05):
    failed = 0
    for _ in range(trials):
        job = rng.gauss(1, spread)
        other = job if same_job else rng.gauss(1, spread)
        failed += fails(draws(rng, runs, other, slower), draws(rng, runs, job), percent, alpha)
    return failed / trials


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trials", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=36)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    spreads = [0.0, 0.02, 0.05, 0.10]
    rows = [
        ("baseline from another job, N = 10, `--max-regression 15`", 10, 15, False),
        ("baseline from another job, N = 20, `--max-regression 5`", 20, 5, False),
        ("`--reference` in the same job, N = 10, `--max-regression 15`", 10, 15, True),
    ]
    print("| recipe | s = 0 | s = 2 % | s = 5 % | s = 10 % | a page 30 % slower caught (s = 5 %) |")
    print("|---|---|---|---|---|---|")
    for name, runs, percent, same_job in rows:
        cells = [f"{100 * rate(rng, args.trials, runs, percent, same_job, s):.1f} %" for s in spreads]
        caught = rate(rng, args.trials, runs, percent, same_job, 0.05, slower=1.3)
        print(f"| {name} | " + " | ".join(cells) + f" | {100 * caught:.0f} % |")


if __name__ == "__main__":
    main()
