# Checks shared by the install and package tests: the installed binary links
# no network library, carries no run-time search path, and loads its module
# when a command needs it. Needs fail() from the caller.
#   check_network_split BINARY SCRATCH_DIR
check_network_split() {
  local binary=$1 scratch=$2 dynamic answer
  dynamic=$(readelf -d "$binary")
  if grep -Eq 'NEEDED.*(libcurl|libcrypto|libssl)' <<<"$dynamic"; then fail "$binary links the network stack"; fi
  if grep -Eq 'RPATH|RUNPATH' <<<"$dynamic"; then fail "$binary has a run-time search path"; fi
  if ldd "$binary" | grep -Eq 'libcurl|libcrypto'; then fail "$binary maps the network stack when it starts"; fi
  # A refused connection proves the module was found and used.
  mkdir -p "$scratch/network-settings"
  printf '{"token":"t","endpoint":"http://127.0.0.1:1"}' >"$scratch/network-settings/settings.json"
  answer=$(MORVALEN_SETTINGS_DIR="$scratch/network-settings" "$binary" list 2>&1) && fail "list against a closed port succeeded"
  grep -q 'Post "http://127.0.0.1:1/apps/api/cli-settings": ' <<<"$answer" \
    || fail "installed binary does not reach the network through its module: $answer"
}
