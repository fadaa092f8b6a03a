#!/usr/bin/env bash
# Builds the Debian package the standard way from a copy of the sources, checks
# it with lintian and hardening-check, unpacks it into a scratch root and uses
# what it installed: the binary, the man page and the completion scripts.
# Everything is written under the build tree; the source tree stays untouched.
set -euo pipefail
build=$1
source=$2
version=$3
fail() { echo "FAIL: $*" >&2; echo "(kept for inspection: $work)" >&2; exit 1; }
source "$(dirname "$0")/network_split.sh"

work="$build/debian-package"
rm -rf "$work"
copy="$work/morvalen-$version"
root="$work/root"
mkdir -p "$copy" "$root"

# The sources as a clean checkout has them (build trees and local files left out).
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$source" ls-files -z --cached --others --exclude-standard \
    | (cd "$source" && xargs -0 -I{} sh -c '[ -e "$1" ] && printf "%s\0" "$1"' sh {}) \
    | tar -C "$source" --null -T - -cf - | tar -C "$copy" -xf -
else
  tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -
fi

changelog_version=$(dpkg-parsechangelog -l "$copy/debian/changelog" -S Version)
[ "$changelog_version" = "$version" ] \
  || fail "debian/changelog says $changelog_version, the CMake project $version"

# Not the make jobserver of a surrounding `make test`: the package build brings its own.
unset MAKEFLAGS MFLAGS MAKELEVEL DESTDIR
(cd "$copy" && DEB_BUILD_OPTIONS="parallel=$(nproc) nocheck" dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 \
  || { tail -n 40 "$work/build.log" >&2; fail "dpkg-buildpackage failed (log: $work/build.log)"; }

arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb="$work/morvalen_${version}_${arch}.deb"
changes="$work/morvalen_${version}_${arch}.changes"
[ -f "$deb" ] || fail "no $deb"
[ -f "$work/morvalen-dbgsym_${version}_${arch}.deb" ] || fail "no debug-symbols package"

lint=$(lintian --pedantic --display-info --fail-on none "$changes" 2>&1)
echo "$lint"
if grep -q '^[EW]: ' <<<"$lint"; then
  fail "lintian reports errors or warnings"
fi

# libcurl and libssl come from the network module, which the binary does not link;
# the C++ runtime and fmt are linked in, so no package of theirs is needed.
info=$(dpkg-deb --info "$deb")
for dependency in libcurl4 libssl3 libc6; do
  grep -q "Depends:.*$dependency" <<<"$info" || fail "package does not depend on $dependency"
done
for dependency in libstdc++6 libfmt9; do
  if grep -q "Depends:.*$dependency" <<<"$info"; then fail "package depends on $dependency"; fi
done
contents=$(dpkg-deb --contents "$deb")
for file in ./usr/bin/morvalen ./usr/share/man/man1/morvalen.1.gz \
            ./usr/share/bash-completion/completions/morvalen ./usr/share/zsh/vendor-completions/_morvalen \
            ./usr/share/fish/vendor_completions.d/morvalen.fish \
            ./usr/share/doc/morvalen/copyright ./usr/share/doc/morvalen/changelog.gz \
            "./usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/morvalen/libmorvalen-net.so"; do
  grep -q " $file\$" <<<"$contents" || fail "package lacks $file"
done

dpkg -x "$deb" "$root"
installed="$root/usr/bin/morvalen"
[ "$("$installed" version)" = "$version" ] || fail "installed binary reports another version"

# The linker marks a binary as control-flow protected only when every object it
# links is; where the C library's start files are not (Debian 12), no binary can be.
cf_protection=()
readelf -n "$(c++ -print-file-name=Scrt1.o)" | grep -q 'x86 feature: IBT, SHSTK' || cf_protection=(--nocfprotection)
hardening-check "${cf_protection[@]}" "$installed" || fail "installed binary is not fully hardened"
module="$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/morvalen/libmorvalen-net.so"
hardening-check "${cf_protection[@]}" "$module" || fail "installed network module is not fully hardened"
check_network_split "$installed" "$work"

page=$(LC_ALL=C MANWIDTH=80 man -l "$root/usr/share/man/man1/morvalen.1.gz" 2>&1) \
  || fail "man cannot show the installed page"
grep -q 'morvalen - profiling client and performance gate' <<<"$page" || fail "installed man page shows '$page'"

# bash-completion's loader finds the installed script where bash looks for vendor completions.
completed=$(PATH="$root/usr/bin:$PATH" XDG_DATA_DIRS="$root/usr/share" bash -c '
  source /usr/share/bash-completion/bash_completion
  __load_completion morvalen || exit 1
  shopt -s extdebug
  [[ $(declare -F __morvalen_complete) == *" $1/"* ]] || exit 1
  COMP_WORDS=(morvalen tr); COMP_CWORD=1
  __morvalen_complete
  echo "${COMPREPLY[*]}"' bash "$root") || fail "bash-completion does not load the installed script"
[ "$completed" = "tracepoint" ] || fail "installed bash completion offered '$completed'"

# zsh and fish look in their vendor directories, where the package puts the scripts.
zsh_path=$(zsh -c 'print -l $fpath')
grep -qx /usr/share/zsh/vendor-completions <<<"$zsh_path" || fail "zsh does not search its vendor completions"
fish_path=$(fish -c 'string join \n $fish_complete_path')
grep -qx /usr/share/fish/vendor_completions.d <<<"$fish_path" || fail "fish does not search its vendor completions"

rm -rf "$work"
echo "packaged, lintian clean, hardened, installed and completed"
