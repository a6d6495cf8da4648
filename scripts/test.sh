#!/usr/bin/env bash
# Runs every test: installs what is missing, checks the formatting, builds, runs the CTest suites,
# builds and checks the Debian packages, and runs each fuzz target for a bounded time. At the end
# it prints what each part took.
# Usage: scripts/test.sh [--sanitizers] [--no-fuzz] [--no-packages] [--sanitize]
#   --sanitizers also runs the suites under AddressSanitizer + UndefinedBehaviorSanitizer
#                (build-asan/) and under ThreadSanitizer (build-tsan/, tests/tsan.supp)
#   --sanitize   only the ASan + UBSan suites, as a developer runs them by hand
# Every tree it builds treats compiler warnings as errors, so a warning fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
only_asan=0
sanitizers=0
fuzz=1
packages=1
for arg in "$@"; do
  case "$arg" in
    --sanitize) only_asan=1 ;;
    --sanitizers) sanitizers=1 ;;
    --no-fuzz) fuzz=0 ;;
    --no-packages) packages=0 ;;
    *) echo "unknown option $arg" >&2; exit 2 ;;
  esac
done

timings=()
# part <name> <command...>: runs the command and notes how long it took.
part() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  timings+=("$(printf '%-28s %5d s' "$name" $((SECONDS - start)))")
}
report() {
  echo "== time per part"
  printf '%s\n' "${timings[@]}"
  echo "$(printf '%-28s %5d s' total "$SECONDS")"
}
trap 'report' EXIT

# A sanitized tree gives each suite a longer limit of its own (cmake/Ostrel.cmake).
asan_tree() {
  BUILD_DIR="$root/build-asan" "$root/scripts/build.sh" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DOSTREL_SANITIZE=address -DOSTREL_BENCH=OFF
}
asan_suites() { ctest --test-dir "$root/build-asan" -j2 --output-on-failure --timeout 600; }
tsan_tree() {
  BUILD_DIR="$root/build-tsan" "$root/scripts/build.sh" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DOSTREL_SANITIZE=thread -DOSTREL_BENCH=OFF
}
tsan_suites() { ctest --test-dir "$root/build-tsan" -j2 --output-on-failure --timeout 1200; }

part "set-up" "$root/scripts/setup.sh" test

if [ $only_asan -eq 1 ]; then
  part "asan+ubsan build" asan_tree
  part "asan+ubsan suites" asan_suites
  exit 0
fi

part "format" "$root/scripts/check-format.sh"
part "build" "$root/scripts/build.sh" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
part "suites" ctest --test-dir "$root/build" --output-on-failure --timeout 300

if [ $packages -eq 1 ]; then
  # The Debian packages from this tree: lintian, the units, an unpacked install, the hub service.
  part "packages" "$root/scripts/package.sh"
  part "package checks" "$root/scripts/check-packages.sh"
fi

if [ $sanitizers -eq 1 ]; then
  part "asan+ubsan build" asan_tree
  part "asan+ubsan suites" asan_suites
  part "tsan build" tsan_tree
  part "tsan suites" tsan_suites
fi

run_fuzzers() {
  # libFuzzer targets, built with clang (ASan + UBSan) in their own tree; each runs for a bounded time.
  local fuzz_dir="$root/build-fuzz" launcher=() targets=() t f work passed=0
  export CCACHE_BASEDIR="$root"
  export CCACHE_NOHASHDIR=1
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$root" -B "$fuzz_dir" -G Ninja "${launcher[@]}" -DOSTREL_FUZZ=ON -DOSTREL_BENCH=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DOSTREL_SANITIZE=address >/dev/null
  mapfile -t targets < <(ninja -C "$fuzz_dir" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p' | sort -u)
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "$fuzz_dir" --parallel "$(nproc)" --target "${targets[@]}"
  fi
  local seconds=${OSTREL_FUZZ_SECONDS:-20}
  for t in "${targets[@]}"; do
    f=$(find "$fuzz_dir" -type f -name "$t" -perm -u+x | head -n 1)
    [ -n "$f" ] || continue
    work=$(mktemp -d)
    echo "fuzzing $t for ${seconds}s"
    if ! ASAN_OPTIONS=detect_leaks=0 "$f" -max_total_time="$seconds" -rss_limit_mb=2048 -artifact_prefix="$work/" "$work" >"$work/log" 2>&1; then
      tail -n 40 "$work/log"; echo "fuzz target $t failed"; return 1
    fi
    grep -E "^Done [0-9]+ runs" "$work/log" || true
    rm -rf "$work"
    passed=$((passed + 1))
  done
  echo "fuzz: ${passed} passed, 0 failed"
}
if [ $fuzz -eq 1 ]; then
  part "fuzz" run_fuzzers
fi
