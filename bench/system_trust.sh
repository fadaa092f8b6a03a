#!/usr/bin/env bash
# Network commands with the system's own trust store, side by side with curl
# doing the same requests to the stand-in service over TLS (one connection
# each, both verifying the server):
#   morvalen list                             vs curl: the settings request
#   morvalen run --sampling=0 acme/shop true  vs curl: settings + profiling session, then /bin/true
# first with the system store, to which the stand-in's authority is added the
# way an administrator adds one (a file in /usr/local/share/ca-certificates,
# then update-ca-certificates) and from which it is removed when the script
# ends, however it ends; then with a one-root SSL_CERT_FILE (curl --cacert):
#   morvalen list                             vs curl: the settings request
# SSL_CERT_FILE, SSL_CERT_DIR and CURL_CA_BUNDLE are unset for the system
# store, as CI and container environments often set them.
#
# Each comparison runs in pairs, the two commands one right after the other
# in alternating order, so that a busy machine slows both alike; printed are
# the median times and the median of the per-pair ratios.
# Needs root (it changes the system store). Not a test.
#   usage: bench/system_trust.sh [build-dir] [pairs]
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
pairs=${2:-31}
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/standin.sh"
use_build "$build"
work=$(mktemp -d)
trap 'system_authority_remove; standin_stop; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP

standin_start_system_trusted "$work"
"$morvalen" doctor 2>/dev/null | grep '^\[OK\] service:' | sed 's/^/  /' || true

curl_post=(curl -sS --fail -d "" -H "Authorization: Bearer $token")
system_list() { "${curl_post[@]}" "$endpoint/apps/api/cli-settings"; }
system_run() {
  "${curl_post[@]}" "$endpoint/apps/api/cli-settings" --next "${curl_post[@]:1}" \
    "$endpoint/apps/api/acme/shop/cli-profiling-hash" && /bin/true
}
file_list() { "${curl_post[@]}" --cacert "$work/ca.pem" "$endpoint/apps/api/cli-settings"; }
morvalen_list() { "$morvalen" list; }
morvalen_run() { "$morvalen" run --sampling=0 acme/shop true; }
morvalen_file_list() { SSL_CERT_FILE="$work/ca.pem" "$morvalen" list; }

# Wall time of one call in microseconds.
time_us() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  echo $(( ${EPOCHREALTIME/./} - ${start/./} ))
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

# compare LABEL MORVALEN-FUNCTION CURL-FUNCTION
compare() {
  local label=$1 ours=$2 theirs=$3 i a b
  local -a mine=() curls=() ratios=()
  time_us "$ours" >/dev/null; time_us "$theirs" >/dev/null  # warm the caches
  for ((i = 0; i < pairs; i++)); do
    if ((i % 2)); then b=$(time_us "$theirs"); a=$(time_us "$ours"); else a=$(time_us "$ours"); b=$(time_us "$theirs"); fi
    [ -n "$a" ] && [ -n "$b" ] || exit 1
    mine+=("$a"); curls+=("$b"); ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.4f", a / b}')")
  done
  printf '  %-46s %7.2f ms  curl %7.2f ms  ratio %.2f (pairs: min %.2f, max %.2f)\n' "$label" \
    "$(printf '%s\n' "${mine[@]}" | median | awk '{print $1 / 1000}')" \
    "$(printf '%s\n' "${curls[@]}" | median | awk '{print $1 / 1000}')" \
    "$(printf '%s\n' "${ratios[@]}" | median)" \
    "$(printf '%s\n' "${ratios[@]}" | sort -n | head -1)" "$(printf '%s\n' "${ratios[@]}" | sort -n | tail -1)"
}

echo "medians of $pairs pairs; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "system trust store (the authority added with update-ca-certificates):"
compare "morvalen list" morvalen_list system_list
compare "morvalen run --sampling=0 acme/shop true" morvalen_run system_run
echo "one-root SSL_CERT_FILE (curl --cacert):"
compare "morvalen list" morvalen_file_list file_list
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
