#!/usr/bin/env bash
# The largest inputs the limits let in, where time once grew with traces ×
# layer names: a 32 MiB traces answer of 40,000 traces, each with a layer
# name of its own, grouped by a gate (`run --samples 1 --format json`), and
# `compare` of two 16 MiB reports shaped the same way. Both should take a
# few seconds at most, with a peak memory of a few times the input.
# Usage: bench/large_inputs.sh [build-dir] [traces]
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
traces=${2:-40000}
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/standin.sh"
bench_work "$build"

# `traces` traces of one transaction, each with a layer of its own and a
# padded page address, about `bytes` in all: printed as a JSON list.
trace_list() {
  local bytes=$1 shift_ms=$2
  awk -v n="$traces" -v bytes="$bytes" -v shift="$shift_ms" 'BEGIN {
    pad = sprintf("%*s", int(bytes / n) - 110, ""); gsub(/ /, "p", pad)
    printf "["
    for (i = 0; i < n; i++)
      printf "%s{\"transaction\":\"GET /t\",\"wallTime\":%d,\"url\":\"https://p.test/%s%d\",\"layers\":{\"layer-%d\":%d,\"sql\":%d},\"id\":\"%d\"}",
        (i ? "," : ""), 100 + (i * 7 + shift) % 97, pad, i, i, i % 50 + shift, i % 9, i
    printf "]"
  }'
}

# Prints "<what>  <ms> ms, peak <MiB> MiB for <MiB> MiB of input" for one command.
measure() {
  local what=$1 input_bytes=$2
  shift 2
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null
  read -r seconds peak_kb <"$work/time"
  printf '%-44s %8.0f ms, peak %4d MiB for %3d MiB of input (%.1fx)\n' "$what" "$(echo "$seconds * 1000" | bc)" \
    $((peak_kb / 1024)) $((input_bytes >> 20)) "$(echo "scale=1; $peak_kb * 1024 / $input_bytes" | bc)"
}

{ printf '{"/apps/api/acme/shop/cli-traces":[{"body":"{\\"traces\\":'; trace_list $((31 << 20)) 0 | sed 's/"/\\"/g'
  printf '}"}]}\n'; } >"$work/script.json"
answer_bytes=$(( $(stat -c %s "$work/script.json") ))
bench_service --script "$work/script.json"
measure "run: $traces traces, $traces layer names" "$answer_bytes" \
  "$morvalen" run --samples 1 --format json acme/shop true

for side in base new; do
  { printf '{"project":"acme/shop","samples":1,"runs":1,"transactions":[{"transaction":"GET /t","traces":'
    trace_list $((15 << 20)) "$([ $side = base ] && echo 0 || echo 3)"; printf '}]}\n'; } >"$work/$side.json"
done
report_bytes=$(stat -c %s "$work/new.json")
measure "compare: two reports of $((report_bytes >> 20)) MiB" $((2 * report_bytes)) \
  "$morvalen" compare "$work/base.json" "$work/new.json" --format json
