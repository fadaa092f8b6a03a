#!/usr/bin/env bash
# Shows the tool's main job against the local stand-in service over HTTPS:
# import a token, list the projects, profile a PHP script and a curl call,
# compare a second run, create an event and a tracepoint rule.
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

# Over TLS, with a certificate authority of the demo's own.
standin_start "$standin" "$work" --tls --token demo-token-4f2a --project acme/shop:shop.acme.test:shop-api-key \
  --project acme/blog:blog.acme.test:blog-api-key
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

printf '\nDone. The stand-in service is stopped and the demo settings are removed.\n'
