#!/usr/bin/env bash
# Installs the Debian 12 packages Ostrel needs. Safe to run again: it only installs what is missing.
#   scripts/setup.sh run    what building and running the workstation, the hub and the simulators need
#   scripts/setup.sh        that, plus what the test command needs (clang and its runtime for the
#                           fuzz targets, Qt's tools, the PostgreSQL server and QtSql's driver for
#                           it: the hub's suites start a throwaway cluster of their own)
set -euo pipefail

run_packages=(
  build-essential cmake ninja-build ccache pkg-config
  qtbase5-dev libqt5sql5-sqlite libqt5webkit5-dev qttranslations5-l10n
  libssl-dev openssl
  xvfb xauth imagemagick
  fonts-dejavu-core
)
test_packages=(
  qttools5-dev-tools
  clang libclang-rt-14-dev clang-format
  postgresql libqt5sql5-psql
)

case "${1:-test}" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo); fi
echo "Installing: ${missing[*]}"
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
