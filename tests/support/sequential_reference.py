#!/usr/bin/env python3
"""Expected values for tests/unit/sequential_test.cpp, computed independently.

No statistics library (scipy is not installed here): the normal
distribution is Python's statistics.NormalDist (its quantile) and math.erfc, binomial tails are exact
fractions from math.comb. Run it and paste its output into the tables of
the test.
"""
import math
from fractions import Fraction
from statistics import NormalDist

PHI = NormalDist()


def spent(t, alpha):
    """O'Brien-Fleming-type spending: 2 * (1 - Phi(z_{1-alpha/2} / sqrt(t)))."""
    z = PHI.inv_cdf(1 - alpha / 2)
    return math.erfc(z / math.sqrt(t) / math.sqrt(2))  # 2 * (1 - Phi(x)) without cancellation


def levels(step, maximum, alpha):
    looks = list(range(step, maximum, step)) + [maximum]
    out, before = [], 0.0
    for n in looks:
        now = alpha if n == maximum else spent(n / maximum, alpha)
        out.append(now - before)
        before = now
    return looks, out


def median_ranks(n, alpha):
    """1-based ranks (k, n + 1 - k) of the order-statistic interval of the
    median at 1 - alpha: the largest k with P(B <= k - 1) <= alpha / 2,
    B ~ Binomial(n, 1/2); None when even k = 1 does not reach it."""
    tail = Fraction(alpha).limit_denominator(10**12) / 2
    best, below = None, Fraction(0)
    for k in range(1, (n + 1) // 2 + 1):
        below += Fraction(math.comb(n, k - 1), 2**n)  # P(B <= k - 1)
        if below > tail:
            break
        best = k
    return None if best is None else (best, n + 1 - best)


print("spent(t, alpha):")
for t, alpha in [(0.25, 0.05), (0.5, 0.05), (0.75, 0.05), (1.0, 0.05), (0.2, 0.01), (0.5, 0.1), (0.05, 0.05)]:
    print(f"    {{{t}, {alpha}, {spent(t, alpha):.12e}}},")
print("levels(step, max, alpha):")
for step, maximum, alpha in [(5, 20, 0.05), (5, 12, 0.05), (10, 40, 0.01), (20, 20, 0.05)]:
    looks, lv = levels(step, maximum, alpha)
    print(f"    {{{step}, {maximum}, {alpha}, {looks}, [{', '.join(f'{v:.12e}' for v in lv)}]}},")
print("median ranks(n, alpha):")
for n, alpha in [(5, 0.05), (6, 0.05), (8, 0.05), (10, 0.05), (20, 0.05), (40, 0.05), (100, 0.05), (20, 0.001),
                 (100, 0.0001), (1, 0.5), (3, 0.3)]:
    print(f"    {{{n}, {alpha}, {median_ranks(n, alpha)}}},")
