#!/usr/bin/env bash
# Installs the build into a scratch prefix, uses the installed binary and its
# bash completion, then builds the Debian package and checks what it holds.
set -euo pipefail
build=$1
version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
installed="$scratch/prefix/bin/morvalen"
[ "$("$installed" version)" = "$version" ] || fail "installed binary reports another version"
"$installed" --help | grep -q '^Available Commands:' || fail "installed binary shows no help"
[ -f "$scratch/prefix/share/man/man1/morvalen.1" ] || fail "man page not installed"

completed=$(PATH="$scratch/prefix/bin:$PATH" bash -c '
  source "$1/share/bash-completion/completions/morvalen"
  COMP_WORDS=(morvalen tr); COMP_CWORD=1
  __morvalen_complete
  echo "${COMPREPLY[*]}"' bash "$scratch/prefix")
[ "$completed" = "tracepoint" ] || fail "installed bash completion offered '$completed'"
zsh -c "autoload -U compinit && compinit -u && source '$scratch/prefix/share/zsh/vendor-completions/_morvalen'" \
  || fail "installed zsh completion does not load"

(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
deb=$(ls "$scratch"/package/morvalen_*.deb)
info=$(dpkg-deb --info "$deb")
for dependency in libcurl4 libssl3 libfmt9 libc6; do
  grep -q "Depends:.*$dependency" <<<"$info" || fail "package does not depend on $dependency"
done
contents=$(dpkg-deb --contents "$deb")
for file in ./usr/bin/morvalen ./usr/share/bash-completion/completions/morvalen \
            ./usr/share/zsh/vendor-completions/_morvalen ./usr/share/fish/vendor_completions.d/morvalen.fish \
            ./usr/share/man/man1/morvalen.1; do
  grep -q " $file\$" <<<"$contents" || fail "package lacks $file"
done
echo "installed, completed and packaged"
