#!/usr/bin/env bash
# Shows the tool at work, using the binaries of the build directory given as $1.
set -euo pipefail
build=${1:-build/release}
morvalen="$build/src/morvalen"

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "morvalen version"
"$morvalen" version

step "morvalen --help"
"$morvalen" --help
