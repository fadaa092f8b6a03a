#!/usr/bin/env bash
# What a series saves: `morvalen run --samples 20` of one curl request to the
# stand-in service against 20 single profiled runs of it, one after another.
# The series waits for all 20 summaries together, so its waiting should be
# about that of one run. Then the same series after 3 warm-up runs: the
# warm-ups should cost their runs and nothing more (no session, no wait).
# Usage: bench/run_series.sh [build-dir] [samples]
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
samples=${2:-20}
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/standin.sh"
bench_work "$build"
bench_service

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

start=$(now_ms)
"$morvalen" run --samples "$samples" acme/shop curl -s "$endpoint/shop/cart" >/dev/null
series_ms=$(( $(now_ms) - start ))

start=$(now_ms)
"$morvalen" run --warmup 3 --samples "$samples" acme/shop curl -s "$endpoint/shop/cart" >/dev/null
warm_ms=$(( $(now_ms) - start ))

start=$(now_ms)
for _ in $(seq 3); do curl -s "$endpoint/shop/cart" >/dev/null; done
three_requests_ms=$(( $(now_ms) - start ))

start=$(now_ms)
for _ in $(seq "$samples"); do "$morvalen" run acme/shop curl -s "$endpoint/shop/cart" >/dev/null; done
singles_ms=$(( $(now_ms) - start ))

printf '%-52s %8d ms\n' "morvalen run --samples $samples (one series)" "$series_ms" \
  "morvalen run --warmup 3 --samples $samples" "$warm_ms" \
  "3 x curl alone (what the warm-ups must cost)" "$three_requests_ms" \
  "$samples x morvalen run (single runs one after another)" "$singles_ms"
awk -v s="$series_ms" -v n="$singles_ms" 'BEGIN { printf "series / singles: %.3f\n", s / n }'
awk -v s="$series_ms" -v w="$warm_ms" -v c="$three_requests_ms" \
  'BEGIN { printf "warm-up overhead beyond its 3 requests: %d ms\n", w - s - c }'
