#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, runs the CTest suites, then each fuzz
# target for a bounded time. Usage: scripts/test.sh [--sanitize] [--no-fuzz]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sanitize=0
fuzz=1
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=1 ;;
    --no-fuzz) fuzz=0 ;;
    *) echo "unknown option $arg" >&2; exit 2 ;;
  esac
done

"$root/scripts/setup.sh"

if [ $sanitize -eq 1 ]; then
  BUILD_DIR="$root/build-asan" "$root/scripts/build.sh" -DOSTREL_SANITIZE=address -DOSTREL_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
  ctest --test-dir "$root/build-asan" --output-on-failure --timeout 300
  exit 0
fi

"$root/scripts/build.sh"
ctest --test-dir "$root/build" --output-on-failure --timeout 300

if [ $fuzz -eq 1 ]; then
  # libFuzzer targets, built with clang in their own tree; each runs for a bounded time.
  BUILD_DIR="$root/build-fuzz" "$root/scripts/build.sh" -DOSTREL_FUZZ=ON -DOSTREL_BENCH=OFF -DOSTREL_WEB=OFF \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DOSTREL_SANITIZE=address
  seconds=${OSTREL_FUZZ_SECONDS:-20}
  for f in "$root"/build-fuzz/tests/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    corpus=$(mktemp -d)
    echo "fuzzing $(basename "$f") for ${seconds}s"
    ASAN_OPTIONS=detect_leaks=0 "$f" -max_total_time="$seconds" -rss_limit_mb=2048 "$corpus" 2>"$corpus.log" || {
      tail -n 40 "$corpus.log"; echo "fuzz target $(basename "$f") failed"; exit 1; }
    rm -rf "$corpus" "$corpus.log"
  done
fi
