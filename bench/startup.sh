#!/usr/bin/env bash
# Start-up cost of morvalen, side by side with what it is measured against.
# Local commands against /bin/true (they load no network code):
#   morvalen version, morvalen __complete run --f
# Network commands against curl doing the same requests to the stand-in
# service over TLS (one connection each):
#   morvalen list                             vs curl: the settings request
#   morvalen run --sampling=0 acme/shop true  vs curl: settings + profiling session, then /bin/true
# The commands of a group run in turn, N rounds; medians are printed with the
# ratio to the group's reference. Not a test: run it on a quiet machine.
#   usage: bench/startup.sh [build-dir] [rounds]
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
rounds=${2:-31}
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/standin.sh"
use_build "$build"
work=$(mktemp -d)
clean_up_on_exit "$work"

token=bench-token-0123456789
standin_start "$standin" "$work" --tls --token "$token" --project acme/shop:shop.acme.test:shop-api-key
endpoint=$standin_endpoint
export MORVALEN_SETTINGS_DIR="$work/settings" SSL_CERT_FILE="$work/ca.pem"
"$morvalen" import "$token" --endpoint "$endpoint" >/dev/null

curl_post=(curl -sS --fail --cacert "$work/ca.pem" -d "" -H "Authorization: Bearer $token")
curl_list=("${curl_post[@]}" "$endpoint/apps/api/cli-settings")
curl_run() {
  "${curl_post[@]}" "$endpoint/apps/api/cli-settings" --next "${curl_post[@]:1}" \
    "$endpoint/apps/api/acme/shop/cli-profiling-hash" && /bin/true
}

# Runs each named command of a group once per round, in turn, and prints
# "name<TAB>median-microseconds" per command.
measure() {
  local -n commands=$1
  local name start i
  declare -A times=()
  for ((i = 0; i < rounds; i++)); do
    for name in "${!commands[@]}"; do
      start=$EPOCHREALTIME
      eval "${commands[$name]}" >/dev/null 2>&1 || { echo "failed: ${commands[$name]}" >&2; exit 1; }
      times[$name]+="$(( ${EPOCHREALTIME/./} - ${start/./} )) "
    done
  done
  for name in "${!commands[@]}"; do
    printf '%s\t%s\n' "$name" "$(tr ' ' '\n' <<<"${times[$name]}" | grep . | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')"
  done
}

report() {
  local reference=$1; shift
  local -A median=()
  local name value
  while IFS=$'\t' read -r name value; do median[$name]=$value; done
  for name in "$reference" "$@"; do
    awk -v n="$name" -v v="${median[$name]}" -v r="${median[$reference]}" \
      'BEGIN { printf "  %-44s %8.2f ms  %5.2fx\n", n, v / 1000, v / r }'
  done
}

declare -A local_group=(
  [/bin/true]="/bin/true"
  ["morvalen version"]="'$morvalen' version"
  ["morvalen __complete run --f"]="'$morvalen' __complete run --f"
)
declare -A network_group=(
  ["curl (settings)"]="$(printf '%q ' "${curl_list[@]}")"
  ["morvalen list"]="'$morvalen' list"
  ["curl (settings + session) && /bin/true"]="curl_run"
  ["morvalen run --sampling=0 acme/shop true"]="'$morvalen' run --sampling=0 acme/shop true"
)

echo "medians of $rounds rounds (commands of a group run in turn)"
echo "local commands, against /bin/true:"
measure local_group | report /bin/true "morvalen version" "morvalen __complete run --f"
echo "network commands over TLS to the stand-in, against curl doing the same requests:"
network=$(measure network_group)
report "curl (settings)" "morvalen list" <<<"$network"
report "curl (settings + session) && /bin/true" "morvalen run --sampling=0 acme/shop true" <<<"$network"
