#!/usr/bin/env bash
# What `morvalen run` adds around the wrapped command. Times, over N runs each:
#   /bin/true on its own,
#   one curl request to the stand-in service (what any network round trip costs),
#   morvalen run --sampling=0 acme/shop true (settings refresh + profiling session + the command),
# and reports the means and the ratios. Usage: bench/run_overhead.sh [build-dir] [runs]
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
runs=${2:-50}
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/standin.sh"
bench_work "$build"
bench_service

# Mean wall time of a command in microseconds.
mean_us() {
  local start end
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do "$@" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  echo $(( (end - start) / runs / 1000 ))
}

true_us=$(mean_us /bin/true)
curl_us=$(mean_us curl -s -d "" -H "Authorization: Bearer bench-token" "$endpoint/apps/api/cli-settings")
run_us=$(mean_us "$morvalen" run --sampling=0 acme/shop true)

printf '%-44s %10s\n' "command ($runs runs each)" "mean"
printf '%-44s %8d us\n' "/bin/true" "$true_us" "curl (one request)" "$curl_us" "morvalen run --sampling=0 acme/shop true" "$run_us"
awk -v r="$run_us" -v t="$true_us" -v c="$curl_us" 'BEGIN {
  printf "morvalen run / true:  %.1fx\nmorvalen run / curl:  %.2fx\n", r / t, r / c }'
