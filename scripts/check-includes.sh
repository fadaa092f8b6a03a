#!/usr/bin/env bash
# The include rule of the floors (README, Architecture; src/CMakeLists.txt):
# a file of src/ includes only from its own floor or the ones below it,
# headers included. The link checks of cmake/floors.cmake catch an upward
# call; this catches an upward include, which links whenever the header
# holds only declarations, constants or inline code.
#
#   bash scripts/check-includes.sh [SRC]     (SRC defaults to src)
#
# Prints every include that breaks the rule as FILE:LINE: ... and fails if
# there is one. Only quoted includes are ours; <...> are the system's.
set -euo pipefail
src=${1:-src}

# What each floor may include, as path prefixes ("version.hpp" and the
# build tag are generated headers of the build).
allowed_for() {
  case $1 in
    net/*) echo "net/" ;;
    utils/*) echo "utils/ net/network_module.hpp" ;;
    cli/*) echo "cli/ utils/" ;;
    profiler/*) echo "profiler/ utils/" ;;
    commands/*) echo "commands/ cli/ profiler/ utils/ version.hpp" ;;
    main.cpp) echo "commands/ version.hpp" ;;
    version.hpp.in) echo "-" ;;  # the version, generated at the bottom: includes nothing of ours
    *) echo "?" ;;
  esac
}

failures=0
while IFS= read -r -d '' path; do
  file=${path#"$src"/}
  allowed=$(allowed_for "$file")
  if [ "$allowed" = "?" ]; then
    echo "$path: in no floor: add its folder to scripts/check-includes.sh and the README's Architecture section"
    failures=$((failures + 1))
    continue
  fi
  while IFS=: read -r line text; do
    [[ $text =~ \"([^\"]+)\" ]] || continue
    included=${BASH_REMATCH[1]}
    ok=0
    for prefix in $allowed; do
      [[ $included == "$prefix"* ]] && { ok=1; break; }
    done
    if [ $ok -eq 0 ]; then
      echo "$path:$line: includes \"$included\", which is not on its floor or one below (allowed: $allowed)"
      failures=$((failures + 1))
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$path" || true)
done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.hpp.in' \) -print0 | sort -z)

if [ $failures -gt 0 ]; then
  echo "$failures include(s) break the floors"
  exit 1
fi
