#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, runs the CTest suites, then each fuzz
# target for a bounded time, and builds and checks the Debian packages.
# Usage: scripts/test.sh [--sanitize] [--no-fuzz] [--no-packages]
# Every tree it builds treats compiler warnings as errors, so a warning fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sanitize=0
fuzz=1
packages=1
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=1 ;;
    --no-fuzz) fuzz=0 ;;
    --no-packages) packages=0 ;;
    *) echo "unknown option $arg" >&2; exit 2 ;;
  esac
done

"$root/scripts/setup.sh" test

if [ $sanitize -eq 1 ]; then
  BUILD_DIR="$root/build-asan" "$root/scripts/build.sh" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DOSTREL_SANITIZE=address -DOSTREL_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
  ctest --test-dir "$root/build-asan" --output-on-failure --timeout 300
  exit 0
fi

"$root/scripts/build.sh" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
ctest --test-dir "$root/build" --output-on-failure --timeout 300

if [ $packages -eq 1 ]; then
  # The Debian packages from this tree: lintian, the units, an unpacked install, the hub service.
  "$root/scripts/package.sh"
  "$root/scripts/check-packages.sh"
fi

if [ $fuzz -eq 1 ]; then
  # libFuzzer targets, built with clang (ASan + UBSan) in their own tree; each runs for a bounded time.
  fuzz_dir="$root/build-fuzz"
  launcher=()
  export CCACHE_BASEDIR="$root"
  export CCACHE_NOHASHDIR=1
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$root" -B "$fuzz_dir" -G Ninja "${launcher[@]}" -DOSTREL_FUZZ=ON -DOSTREL_BENCH=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DOSTREL_SANITIZE=address >/dev/null
  mapfile -t targets < <(ninja -C "$fuzz_dir" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p' | sort -u)
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "$fuzz_dir" --parallel "$(nproc)" --target "${targets[@]}"
  fi
  seconds=${OSTREL_FUZZ_SECONDS:-20}
  passed=0
  for t in "${targets[@]}"; do
    f=$(find "$fuzz_dir" -type f -name "$t" -perm -u+x | head -n 1)
    [ -n "$f" ] || continue
    work=$(mktemp -d)
    echo "fuzzing $t for ${seconds}s"
    if ! ASAN_OPTIONS=detect_leaks=0 "$f" -max_total_time="$seconds" -rss_limit_mb=2048 -artifact_prefix="$work/" "$work" >"$work/log" 2>&1; then
      tail -n 40 "$work/log"; echo "fuzz target $t failed"; exit 1
    fi
    grep -E "^Done [0-9]+ runs" "$work/log" || true
    rm -rf "$work"
    passed=$((passed + 1))
  done
  echo "fuzz: ${passed} passed, 0 failed"
fi
