#!/usr/bin/env bash
# Checks that every C++ file of the repository is as clang-format (.clang-format) leaves it.
#   scripts/check-format.sh         lists the files that differ; fails when there are any
#   scripts/check-format.sh --fix   formats them in place
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
  printf 'not formatted: %s\n' "${bad[@]}"
  echo "scripts/check-format.sh --fix formats them (clang-format $(clang-format --version | grep -o '[0-9][0-9.]*' | head -n1))"
  exit 1
fi
echo "format: ${#files[@]} files as clang-format leaves them"
