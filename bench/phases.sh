#!/usr/bin/env bash
# Where the time of one `morvalen list` goes, phase by phase, next to curl
# making the same request; with the system trust store (the stand-in's
# authority added with update-ca-certificates, removed at the end) and with
# a one-root SSL_CERT_FILE. The phases are cut at system calls that strace
# records with its seccomp filter (so untraced calls run at full speed):
#   process start      execve .. the settings file opened (curl: .. openssl.cnf, all its libraries loaded)
#   settings read      .. the network module opened
#   network libraries  .. openssl.cnf opened (dlopen of the module and the libraries it needs)
#   library set-up     .. the TCP socket made (OpenSSL's configuration, libcurl's initialisation)
#   connect            .. the TLS ClientHello sent
#   handshake          .. the client's Finished sent (the trusted roots are read here)
#   request            .. the answer written to standard output
#   output and exit    .. the process ended
# Medians of N runs each, in milliseconds. Tracing slows every traced call a
# little: compare the columns with each other, not with bench/system_trust.sh.
# Needs root and strace. Not a test.
#   usage: bench/phases.sh [build-dir] [runs]
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
runs=${2:-21}
command -v strace >/dev/null || { echo "strace is needed (apt-get install strace)" >&2; exit 2; }
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/standin.sh"
use_build "$build"
work=$(mktemp -d)
trap 'system_authority_remove; standin_stop; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP

standin_start_system_trusted "$work"

# One traced run: prints the eight phase lengths in milliseconds. Leading
# NAME=VALUE words are set in the command's environment.
phases() {
  local trace="$work/trace"
  local -a env=()
  while [[ $1 == *=* ]]; do env+=(-E "$1"); shift; done
  strace --seccomp-bpf -f -ttt "${env[@]}" -e trace=execve,openat,socket,sendto,write,exit_group -o "$trace" \
    "$@" >/dev/null 2>&1
  awk '
    function mark(i) { if (!(i in t)) t[i] = $2 }
    NR == 1 { t[0] = $2 }
    /settings\.json/ { mark(1) }
    /libmorvalen-net\.so/ { mark(2) }
    /openssl\.cnf/ { mark(1); mark(2); mark(3) }  # curl: its libraries are loaded with it
    /socket\(AF_INET/ { mark(4) }
    /sendto\(/ { sends++; if (sends == 1) mark(5); if (sends == 2) mark(6) }
    /write\(1,/ { mark(7) }
    /\+\+\+ exited/ { mark(8) }
    END { for (i = 1; i <= 8; i++) printf "%.3f ", (t[i] - t[i-1]) * 1000; print "" }' "$trace"
}

# table LABEL COMMAND...: the median of each phase over the runs, and the total.
table() {
  local label=$1; shift
  local i
  for ((i = 0; i < runs; i++)); do phases "$@"; done >"$work/runs"
  awk -v label="$label" '
    { for (i = 1; i <= NF; i++) v[i, NR] = $i; n = NR; f = NF }
    END {
      printf "  %-38s", label
      total = 0
      for (i = 1; i <= f; i++) {
        for (r = 1; r <= n; r++) {  # insertion sort: mawk has no asort
          x = v[i, r]; for (j = r - 1; j >= 1 && s[j] > x; j--) s[j + 1] = s[j]; s[j + 1] = x
        }
        m = (n % 2) ? s[(n + 1) / 2] : (s[n / 2] + s[n / 2 + 1]) / 2
        printf " %7.2f", m; total += m
      }
      printf " %8.2f\n", total
    }' "$work/runs"
}

curl_list=(curl -sS --fail -d "" -H "Authorization: Bearer $token" "$endpoint/apps/api/cli-settings")
echo "medians of $runs traced runs, ms; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '  %-38s %7s %7s %7s %7s %7s %7s %7s %7s %8s\n' "" start settings netlibs libinit connect handshk request exit "sum"
table "morvalen list, system store" "$morvalen" list
table "curl, system store" "${curl_list[@]}"
table "morvalen list, SSL_CERT_FILE one root" SSL_CERT_FILE="$work/ca.pem" "$morvalen" list
table "curl --cacert one root" "${curl_list[@]}" --cacert "$work/ca.pem"
