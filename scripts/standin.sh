# The local stand-in service for the demo and the benchmarks: started in a
# private directory, over plain http or over TLS with a certificate
# authority of its own. Source it, then:
#   standin_start STANDIN WORK [--tls] [stand-in options...]
#       starts it in the background; sets standin_pid and standin_endpoint
#       (with --tls, WORK/ca.pem is the authority to trust)
#   standin_stop
# and, for the scripts around it:
#   use_build BUILD          sets morvalen and standin to the built programs
#   clean_up_on_exit WORK    stops the stand-in and removes WORK when the script ends
# and, for the benchmarks:
#   bench_work BUILD         use_build, then a private WORK directory removed on exit
#   bench_service [options]  the stand-in serving acme/shop to the token bench-token,
#                            its settings imported into WORK/settings; sets endpoint
standin_pid=""
standin_endpoint=""

use_build() {
  morvalen="$1/src/morvalen"
  standin="$1/tools/morvalen-standin"
  [ -x "$morvalen" ] && [ -x "$standin" ] || { echo "build first: make demo (or cmake --build $1)" >&2; exit 2; }
}

clean_up_on_exit() {
  standin_work=$1
  trap 'standin_stop; rm -rf "$standin_work"' EXIT
}

bench_work() {
  use_build "$1"
  work=$(mktemp -d)
  clean_up_on_exit "$work"
}

bench_service() {
  standin_start "$standin" "$work" --token bench-token --project acme/shop:shop.test:key "$@"
  endpoint=$standin_endpoint
  export MORVALEN_SETTINGS_DIR="$work/settings"
  "$morvalen" import bench-token --endpoint "$endpoint" >/dev/null
}

standin_make_certificates() {
  local work=$1
  (
    cd "$work"
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj '/CN=Stand-in CA' -keyout ca.key -out ca.pem 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout server.key -out server.csr 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >ext.cnf
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile ext.cnf \
      -out server.pem 2>/dev/null
  )
}

standin_start() {
  local standin=$1 work=$2 scheme=http
  shift 2
  local tls=()
  if [ "${1:-}" = --tls ]; then
    shift
    standin_make_certificates "$work"
    scheme=https
    tls=(--cert "$work/server.pem" --key "$work/server.key")
  fi
  "$standin" --port-file "$work/port" "${tls[@]}" "$@" &
  standin_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  [ -s "$work/port" ] || { echo "the stand-in service did not start" >&2; return 1; }
  standin_endpoint="$scheme://127.0.0.1:$(cat "$work/port")"
}

standin_stop() {
  if [ -n "$standin_pid" ]; then
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
  fi
  standin_pid=""
}

# The system trust store, changed the way an administrator changes it: a file
# in /usr/local/share/ca-certificates, then update-ca-certificates. Needs root.
#   system_authority_add CA-FILE   adds it (under the lock the tests that
#                                  change the store take as well)
#   system_authority_remove        removes it again and rebuilds the store
# Call system_authority_remove from the script's EXIT trap.
system_authority_file=""
system_authority_add() {
  local cas=/usr/local/share/ca-certificates
  [ "$(id -u)" = 0 ] || { echo "run as root: the system trust store is changed" >&2; return 2; }
  update_ca=$(command -v update-ca-certificates || echo /usr/sbin/update-ca-certificates)
  [ -x "$update_ca" ] || { echo "update-ca-certificates is missing (Debian's ca-certificates package)" >&2; return 2; }
  exec 9>/tmp/morvalen-system-trust.lock
  flock 9
  mkdir -p "$cas"
  # Files of this prefix are the tests' and the benchmarks' own: under the
  # lock, any that is there was left by a run that was killed.
  local leftovers=("$cas"/morvalen-trust-test-*.crt) fresh=()
  if [ -e "${leftovers[0]}" ]; then rm -f "${leftovers[@]}"; fresh=(--fresh); fi
  system_authority_file="$cas/morvalen-trust-test-$$.crt"
  cp "$1" "$system_authority_file"
  "$update_ca" "${fresh[@]}" >/dev/null 2>&1
}

system_authority_remove() {
  if [ -n "$system_authority_file" ] && [ -e "$system_authority_file" ]; then
    rm -f "$system_authority_file"
    "$update_ca" --fresh >/dev/null 2>&1 || echo "update-ca-certificates --fresh failed" >&2
  fi
  system_authority_file=""
}

# For the benchmarks of the system trust store: the stand-in over TLS with
# its authority added to the system's store (call system_authority_remove
# from the EXIT trap), the variables that would replace the store unset, and
# a token imported into WORK/settings. Sets token and endpoint.
#   standin_start_system_trusted WORK
standin_start_system_trusted() {
  local work=$1
  token=bench-token-0123456789
  standin_start "$standin" "$work" --tls --token "$token" --project acme/shop:shop.acme.test:shop-api-key
  endpoint=$standin_endpoint
  system_authority_add "$work/ca.pem"
  unset SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE
  export MORVALEN_SETTINGS_DIR="$work/settings"
  "$morvalen" import "$token" --endpoint "$endpoint" >/dev/null
}
