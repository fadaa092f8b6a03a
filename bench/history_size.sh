#!/usr/bin/env bash
# A big run history: recording a gate of two runs into a history of many
# projects (one entry each, a history baseline read and recorded with one
# parse), then `history` over all of it, and `history` over one project of
# many distinct transactions (text, one transaction's series, JSON). Each
# step should take well under 10 s, with a peak memory of at most 10× the
# file. Usage: bench/history_size.sh [build-dir] [projects] [transactions]
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
projects=${2:-200000}
transactions=${3:-4000}
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/standin.sh"
bench_work "$build"
printf '{"/apps/api/acme/shop/cli-traces":[{"body":{"traces":[{"transaction":"GET /cart","wallTime":20,"url":"u","id":"n"}]}}]}\n' \
  >"$work/script.json"
bench_service --script "$work/script.json"

awk -v n="$projects" 'BEGIN {
  printf "{"
  for (i = 0; i < n; i++) {
    printf "%s\"org/p%07d\":[{\"transaction\":\"GET /t\",\"wallTime\":%d,\"url\":\"https://p.test/%d\",\"layers\":{\"sql\":%d},\"id\":\"%d\",\"recordedAt\":\"2026-12-16T08:00:00Z\",\"exitStatus\":0}]",
      (i ? "," : ""), i, i % 500, i, i % 50, i
  }
  printf ",\"acme/shop\":[{\"transaction\":\"GET /cart\",\"wallTime\":20,\"url\":\"u\",\"id\":\"b\",\"exitStatus\":0}]}\n"
}' >"$work/many-projects.json"
awk -v n="$transactions" 'BEGIN {
  printf "{\"acme/big\":["
  for (i = 0; i < n; i++) {
    printf "%s{\"transaction\":\"GET /t%d\",\"wallTime\":%d,\"url\":\"https://p.test/%d\",\"id\":\"%d\",\"recordedAt\":\"2026-12-16T%02d:%02d:00Z\",\"series\":\"s%d\"}",
      (i ? "," : ""), i, i % 500, i, i, (i / 60) % 24, i % 60, i % 7
  }
  printf "]}\n"
}' >"$work/many-transactions.json"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# Times one command (its output dropped) and prints the line of it.
measure() {
  local label=$1 start peak
  shift
  start=$(now_ms)
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f '%M' -o "$work/peak_kb" "$@" >/dev/null 2>"$work/stderr" || true
  else
    "$@" >/dev/null 2>"$work/stderr" || true
    echo 0 >"$work/peak_kb"
  fi
  peak=$(tail -n 1 "$work/peak_kb")
  printf '%-64s %8d ms, peak %5d MiB (0: not measured)\n' "$label" $(( $(now_ms) - start )) $(( peak / 1024 ))
}
mib() { echo $(( $(stat -c %s "$1") / 1048576 )); }

cp "$work/many-projects.json" "$work/settings/run-history.json"
echo "history of $projects projects: $(mib "$work/many-projects.json") MiB"
measure "run --samples 2 --max-regression 10 (records into it)" \
  "$morvalen" run --samples 2 --max-regression 10 acme/shop true
kept=$(grep -o '"org/p' "$work/settings/run-history.json" | wc -l)
measure "history (text, every project)" "$morvalen" history
measure "history --format json" "$morvalen" history --format json
printf '%-64s %8d\n' "projects kept by the recording" "$kept"

cp "$work/many-transactions.json" "$work/settings/run-history.json"
echo "one project of $transactions transactions: $(mib "$work/many-transactions.json") MiB"
measure "history acme/big" "$morvalen" history acme/big
measure "history acme/big --transaction 'GET /t1'" "$morvalen" history acme/big --transaction "GET /t1"
measure "history acme/big --format json" "$morvalen" history acme/big --format json
