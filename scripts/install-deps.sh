#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need.
# Only missing packages are installed; the package index is refreshed at most once.
set -euo pipefail

packages=(
  cmake g++ make pkg-config openssl ca-certificates dpkg-dev file
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libfmt-dev libyaml-cpp-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev
  php-cli curl wget httpie python3 bash zsh fish tmux
  debhelper fakeroot lintian devscripts man-db bash-completion git
  clang-format cppcheck clang-tidy-16 libxml2-utils cmark-gfm
  clang-16 libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
