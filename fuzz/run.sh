#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for SECONDS each and prints how many
# inputs each executed. New interesting inputs collect in BUILD/corpus/<name>
# (the seeds in fuzz/corpus stay as they are); a crash leaves its input in
# BUILD/artifacts/<name>/ and makes this script fail. A crash input belongs
# in fuzz/regressions/<name>/ under a name that says what it caught, once fixed.
#   usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
set -uo pipefail

build=${1:?build directory}
seconds=${2:?seconds per target}
shift 2
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for seeds in "$here"/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi

failed=0
printf '%-26s %12s %8s  %s\n' target executions exec/s result
for name in "${targets[@]}"; do
  binary="$build/fuzz/fuzz_$name"
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  log="$build/logs/$name.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  inputs=("$corpus" "$here/corpus/$name")
  [ -d "$here/regressions/$name" ] && inputs+=("$here/regressions/$name")
  # -timeout: a single input running 10 s is a hang; -rss_limit_mb: a leak or blow-up.
  # large_series builds inputs as large as the limits let in, which take some
  # seconds each under the sanitizers (more on a loaded machine); a path that
  # grows faster than its input takes minutes there, so 60 s still shows it.
  hang=10
  [ "$name" = large_series ] && hang=60
  "$binary" -max_total_time="$seconds" -timeout="$hang" -rss_limit_mb=3072 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "${inputs[@]}" >"$log" 2>&1
  status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ $status -eq 0 ]; then result=ok; else result="FAILED (see $log)"; failed=1; fi
  printf '%-26s %12s %8s  %s\n' "$name" "${executions:-?}" "${rate:-?}" "$result"
done
exit $failed
