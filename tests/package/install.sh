#!/usr/bin/env bash
# Installs the build into a scratch prefix as `cmake --install` users do, then
# uses the installed binary, its man page and its completion scripts.
set -euo pipefail
build=$1
version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
source "$(dirname "$0")/network_split.sh"

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
installed="$scratch/prefix/bin/morvalen"
[ "$("$installed" version)" = "$version" ] || fail "installed binary reports another version"
"$installed" --help | grep -q '^Available Commands:' || fail "installed binary shows no help"
[ -f "$scratch/prefix/share/man/man1/morvalen.1" ] || fail "man page not installed"

# The network stack is a private module beside the binary, which finds it
# without a run-time search path and links neither libcurl nor libcrypto.
modules=$(find "$scratch/prefix" -name libmorvalen-net.so)
[ -n "$modules" ] && [ "$(wc -l <<<"$modules")" -eq 1 ] && [[ $modules == */lib*/morvalen/libmorvalen-net.so ]] \
  || fail "expected one network module in lib.../morvalen/, found: '$modules'"
check_network_split "$installed" "$scratch"

completed=$(PATH="$scratch/prefix/bin:$PATH" bash -c '
  source "$1/share/bash-completion/completions/morvalen"
  COMP_WORDS=(morvalen tr); COMP_CWORD=1
  __morvalen_complete
  echo "${COMPREPLY[*]}"' bash "$scratch/prefix")
[ "$completed" = "tracepoint" ] || fail "installed bash completion offered '$completed'"
zsh -c "autoload -U compinit && compinit -u && source '$scratch/prefix/share/zsh/vendor-completions/_morvalen'" \
  || fail "installed zsh completion does not load"
fish -c "source '$scratch/prefix/share/fish/vendor_completions.d/morvalen.fish'" \
  || fail "installed fish completion does not load"
echo "installed and completed"
