#!/usr/bin/env bash
# Recording a big summary in the run history: one profiled run whose summary
# holds 100,000 transactions (scripted from a file into the stand-in), in text
# format, with the history merged under its lock and cut to the newest 100.
# The recording grows linearly with the number of traces, so the run should
# take seconds, not minutes. Usage: bench/history_record.sh [build-dir] [traces]
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
traces=${2:-100000}
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/standin.sh"
bench_work "$build"
awk -v n="$traces" 'BEGIN {
  printf "{\"/apps/api/acme/shop/cli-traces\":[{\"body\":{\"traces\":["
  for (i = 0; i < n; i++) {
    printf "%s{\"transaction\":\"GET /t%d\",\"wallTime\":%d,\"url\":\"https://p.test/%d\",\"layers\":{\"sql\":%d},\"id\":\"%d\"}",
      (i ? "," : ""), i, i % 500, i, i % 50, i
  }
  printf "]}}]}\n"
}' >"$work/script.json"
bench_service --script "$work/script.json"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
start=$(now_ms)
if [ -x /usr/bin/time ]; then
  /usr/bin/time -f '%M' -o "$work/peak_kb" "$morvalen" run acme/shop true >/dev/null
else
  "$morvalen" run acme/shop true >/dev/null
  echo 0 >"$work/peak_kb"
fi
run_ms=$(( $(now_ms) - start ))
kept=$("$morvalen" history acme/shop --format json | grep -o '"recordedAt"' | wc -l)
printf '%-52s %8d ms, peak %d MiB (0: not measured)\n' "morvalen run with $traces transactions (text)" "$run_ms" \
  $(( $(cat "$work/peak_kb") / 1024 ))
printf '%-52s %8d\n' "traces kept in the history" "$kept"
