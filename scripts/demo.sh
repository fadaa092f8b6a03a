#!/usr/bin/env bash
# Shows the tool's main job against the local stand-in service over HTTPS:
# import a token, list the projects, profile a PHP script and a curl call,
# compare a second run, create an event and a tracepoint rule; then gate a
# page on a performance budget (a series that passes, one that fails, each
# saving its JSON report), compare the two saved reports offline and show
# the history by series.
# Everything happens in a private directory; the user's own settings are
# never touched, and the stand-in is stopped at the end.
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/standin.sh"
use_build "$build"
work=$(mktemp -d)
clean_up_on_exit "$work"

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
# Prints a command the way it would be typed, then runs it.
show() {
  local shown="" arg
  for arg in "$@"; do
    [[ $arg =~ ^[A-Za-z0-9_./:=@%+-]+$ ]] && shown+="$arg " || shown+="\"$arg\" "
  done
  printf '\033[2m$ %s\033[0m\n' "${shown% }"
  "$@"
}

# The summaries of acme/blog are scripted, one per profiled run in order, so
# the gate below measures chosen totals: five around 42 ms, then five around
# 64 ms. (The stand-in serves a single page; the scripted trace links lead
# nowhere.)
summary() { # TOTAL PHP SQL HTTP ID
  printf '{"body":{"traces":[{"transaction":"GET /shop/cart","wallTime":%s,"layers":{"php":%s,"sql":%s,"http":%s},' \
    "$1" "$2" "$3" "$4"
  printf '"url":"https://stand-in.invalid/o/acme/blog/trace/%s","id":"%s"}]}}' "$5" "$5"
}
{
  printf '{"/apps/api/acme/blog/cli-traces":['
  summary 41 20 9 12 pass-1; printf ,; summary 44 21 10 13 pass-2; printf ,; summary 39 19 8 12 pass-3; printf ,
  summary 47 23 11 13 pass-4; printf ,; summary 42 20 10 12 pass-5; printf ,
  summary 62 30 19 13 slow-1; printf ,; summary 66 31 22 13 slow-2; printf ,; summary 59 28 18 13 slow-3; printf ,
  summary 71 33 25 13 slow-4; printf ,; summary 64 30 21 13 slow-5
  printf ']}\n'
} >"$work/script.json"

# Over TLS, with a certificate authority of the demo's own.
standin_start "$standin" "$work" --tls --token demo-token-4f2a --project acme/shop:shop.acme.test:shop-api-key \
  --project acme/blog:blog.acme.test:blog-api-key --script "$work/script.json"
endpoint=$standin_endpoint

export MORVALEN_SETTINGS_DIR="$work/settings"
# Trust the demo CA, as a corporate CA would be trusted: morvalen and PHP
# read SSL_CERT_FILE, curl reads CURL_CA_BUNDLE.
export SSL_CERT_FILE="$work/ca.pem" CURL_CA_BUNDLE="$work/ca.pem"
export PATH="$(dirname "$morvalen"):$PATH"

# A PHP script; the stand-in has no PHP extension, so the script reports its
# run itself, the way the extension does in production.
cat > "$work/checkout.php" <<'PHP'
<?php
$total = 0;
for ($i = 0; $i < 200000; $i++) { $total += $i % 7; }
echo "Checkout computed a total of $total\n";
$ctx = stream_context_create(['ssl' => ['cafile' => getenv('SSL_CERT_FILE')]]);
@file_get_contents($argv[1] . '/_standin/profiled?transaction=checkout.php'
    . '&ref=' . urlencode(getenv('MORVALEN_REF')) . '&session=' . urlencode(getenv('MORVALEN_SESSION')), false, $ctx);
PHP

step "Import the CLI token (stand-in service at $endpoint)"
show morvalen import demo-token-4f2a --endpoint "$endpoint"

step "List the projects the token may profile"
show morvalen list

step "Profile one run of a PHP script"
show morvalen run -o acme/shop php "$work/checkout.php" "$endpoint"

step "Profile one curl call to a page of the shop"
show morvalen run acme/shop curl -s "$endpoint/shop/cart"

step "Profile the same page again: the summary links to the earlier trace"
show morvalen run acme/shop curl -s "$endpoint/shop/cart"

step "Mark a release on the project's timeline"
show morvalen event create acme/shop release "Deployed v1.7.5"

step "Sample more traces of one transaction for an hour"
show morvalen tracepoint create acme/shop "GET /shop/cart" --min-response-time-ms=500

step "Gate a page on a budget: one warm-up, then 5 profiled samples, the report saved"
show morvalen run --warmup 1 --samples 5 --max-response-time 60 --max-regression 15 \
  --export-json "$work/before.json" acme/blog curl -sf "$endpoint/shop/cart"

step "The same gate after a change that made the page slower: status 5"
status=0
show morvalen run --warmup 1 --samples 5 --max-response-time 60 --max-regression 15 \
  --export-json "$work/after.json" acme/blog curl -sf "$endpoint/shop/cart" || status=$?
printf 'exit status %s (5: the performance budget was exceeded)\n' "$status"
[ "$status" = 5 ] || exit 1

# Without budget flags a comparison has no verdict: it ends with status 0.
step "Compare the two saved reports offline"
show morvalen compare "$work/before.json" "$work/after.json"

step "The run history by series: one row per gate, one trend point per series"
show morvalen history acme/blog --transaction "GET /shop/cart"
show morvalen history acme/blog

printf '\nDone. The stand-in service is stopped and the demo settings are removed.\n'
