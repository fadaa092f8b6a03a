#!/usr/bin/env python3
"""Expected values for tests/unit/significance_test.cpp, computed independently.

No statistics library: the exact distribution of the Mann-Whitney U is
counted by enumerating every arrangement of the pooled ranks
(itertools.combinations), the pairwise differences are all listed and
sorted, the normal quantile is Python's statistics.NormalDist, Holm's
adjustment follows its definition step by step, and medians and MADs are
exact fractions. Run it and paste its output into the tables of the test.
"""
import itertools
import math
from collections import Counter
from fractions import Fraction
from statistics import NormalDist

KMAX = 2**63 - 1
KMIN = -(2**63)


def u_distribution(m, n):
    """P(U <= u) for u = 0..m*n by enumerating all C(m+n, m) rank sets."""
    counts = Counter()
    for ranks in itertools.combinations(range(1, m + n + 1), m):
        counts[sum(ranks) - m * (m + 1) // 2] += 1
    total = math.comb(m + n, m)
    cumulative, out = 0, []
    for u in range(m * n + 1):
        cumulative += counts[u]
        out.append(Fraction(cumulative, total))
    return out


def interval_rank(sample, baseline, alpha):
    """The 1-based rank k of the lower interval end among the ordered differences."""
    m, n = len(sample), len(baseline)
    pairs = m * n
    highest = (pairs + 1) // 2
    tail = Fraction(alpha) / 2
    pooled = Counter(sample + baseline)
    ties = any(c > 1 for c in pooled.values())
    if not ties and min(m, n) <= 8:
        cdf = u_distribution(min(m, n), max(m, n))
        k = next(u for u, p in enumerate(cdf) if p >= tail)
        return min(max(k, 1), highest)
    total = m + n
    tie_term = sum(c**3 - c for c in pooled.values())
    variance = m * n / 12 * ((total + 1) - tie_term / (total * (total - 1)))
    if variance <= 0:
        return 1
    z = NormalDist().inv_cdf(1 - alpha / 2)
    k = math.ceil(pairs / 2 - 0.5 - z * math.sqrt(variance))
    return min(max(k, 1), highest)


def shift(sample, baseline, alpha):
    diffs = sorted(y - x for y in sample for x in baseline)
    count = len(diffs)
    if count % 2:
        estimate = Fraction(diffs[count // 2])
    else:
        estimate = Fraction(diffs[count // 2 - 1] + diffs[count // 2], 2)
    k = interval_rank(sample, baseline, alpha)
    return float(estimate), float(diffs[k - 1]), float(diffs[count - k])


def holm(ps):
    m = len(ps)
    order = sorted(range(m), key=lambda i: ps[i])
    adjusted = [0.0] * m
    running = 0.0
    for rank, i in enumerate(order):
        running = max(running, min(1.0, (m - rank) * ps[i]))
        adjusted[i] = running
    return adjusted


def median(values):
    s = sorted(Fraction(v) for v in values)
    h = len(s) // 2
    return s[h] if len(s) % 2 else (s[h - 1] + s[h]) / 2


def outliers(values):
    if len(values) < 5:
        return []
    med = median(values)
    mad = max(median([abs(v - med) for v in values]), Fraction(1))
    threshold = 10 + Fraction(75, len(values))
    return [i for i, v in enumerate(values) if Fraction(6745, 10000) * abs(v - med) / mad > threshold]


def counted(i, a, b):  # the test's formula series
    return [a + (j * 37 + b) % 29 for j in range(i)]


SHIFT_CASES = [
    ("shifted, exact", [110, 112, 115, 118, 121], [100, 101, 103, 104, 106], 0.05),
    ("shifted, exact at 0.01", [110, 112, 115, 118, 121], [100, 101, 103, 104, 106], 0.01),
    ("even number of pairs", [10, 14, 19, 23], [9, 11, 12, 20], 0.05),
    ("too few for 95 %: the widest", [30, 31, 32], [20, 22, 25], 0.05),
    ("noisy, exact against 20", [212, 187, 240, 199, 226, 205, 231],
     [180, 195, 176, 201, 188, 169, 192, 183, 207, 174, 190, 185, 198, 179, 193, 171, 186, 203, 181, 194], 0.05),
    ("ties: normal approximation", [10, 20, 20, 30], [20, 30, 30, 40, 50], 0.05),
    ("more than 8 on both sides", [131, 140, 128, 152, 137, 149, 144, 133, 156, 139, 147, 142],
     [120, 126, 118, 135, 124, 129, 122, 117, 130, 125], 0.05),
    ("more than 8 at 0.001", [131, 140, 128, 152, 137, 149, 144, 133, 156, 139, 147, 142],
     [120, 126, 118, 135, 124, 129, 122, 117, 130, 125], 0.001),
    ("a slower sample", [100, 98, 103, 97, 101, 99, 102, 96, 104], [110, 108, 113, 107, 111, 109, 112], 0.05),
    ("all equal", [70, 70, 70], [70, 70], 0.05),
    ("one against one", [5], [3], 0.05),
    ("int64 extremes", [KMAX, KMAX - 1], [KMIN, KMIN + 1, 0], 0.05),
]

FORMULA_CASES = [(100, 100, 5, 100, 95, 11, 0.05), (100, 100, 5, 100, 100, 11, 0.01), (8, 100, 5, 1000, 95, 11, 0.05)]

HOLM_CASES = [[], [0.2], [0.012, 0.3, 0.04], [0.01, 0.04, 0.03, 0.005], [0.5, 0.6], [0.02, 0.02, 0.02],
              [0.001, 0.2, 0.011, 0.049, 0.8]]

OUTLIER_CASES = [
    [10, 10, 10, 1000],
    [100, 102, 98, 101, 99],
    [100, 104, 97, 101, 99, 1000, 103, 98, 102, 100],
    [50, 50, 50, 50, 50, 500, 50, 50, 50, 50],
    [50, 50, 50, 50, 51],
    [50, 50, 50, 50, 87],
    [50, 50, 50, 50, 88],
    [100, 101, 103, 105, 106, 187],
    [100, 101, 103, 105, 106, 188],
    [10, 11, 12, 13, 14, 600, -500],
    [KMAX, KMAX - 1, KMAX - 2, KMAX - 3, KMIN],
    [KMIN] + [0] * 9 + [KMAX],
    [KMIN, KMIN, 0, KMAX, KMAX],
]

if __name__ == "__main__":
    print("// ShiftEstimate: name, shift, low, high")
    for name, sample, baseline, alpha in SHIFT_CASES:
        print(f'{name!r}: alpha {alpha}: {shift(sample, baseline, alpha)!r}')
    for count1, a1, b1, count2, a2, b2, alpha in FORMULA_CASES:
        sample = [a1 + (j * 37 + b1) % 29 for j in range(count1)]
        baseline = [a2 + (j * 53 + b2) % 31 for j in range(count2)]
        print(f'formula {count1} {a1} {b1} / {count2} {a2} {b2} at {alpha}: {shift(sample, baseline, alpha)!r}')
    print("// HolmAdjusted")
    for ps in HOLM_CASES:
        print(ps, "->", [repr(p) for p in holm(ps)])
    print("// Outliers")
    for values in OUTLIER_CASES:
        print(values if len(values) < 12 else "...", "->", outliers(values))
