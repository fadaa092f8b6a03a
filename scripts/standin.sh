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
