#!/usr/bin/env bash
# Runs every test: installs what is missing, checks the formatting, builds, runs the CTest suites,
# runs them again under ASan + UBSan and under ThreadSanitizer, runs each fuzz target for a bounded
# time, and builds and checks the Debian packages. At the end it prints what each part took.
# Usage: scripts/test.sh [--no-sanitizers] [--no-fuzz] [--no-packages] [--sanitize]
#   --no-sanitizers  skips the sanitized suites (a developer's quicker run; CI runs them)
#   --sanitize       only the ASan + UBSan suites, as a developer runs them by hand
#   --sanitizers     accepted for older habits: the sanitized suites are part of every run
# Trees: build/ (gcc), build-asan/ (clang, ASan + UBSan: the suites and the libFuzzer targets share
# its objects), build-tsan/ (gcc, ThreadSanitizer, tests/tsan.supp). Every tree treats compiler
# warnings as errors, so a warning fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
only_asan=0
sanitizers=1
fuzz=1
packages=1
for arg in "$@"; do
  case "$arg" in
    --sanitize) only_asan=1 ;;
    --sanitizers) sanitizers=1 ;;
    --no-sanitizers) sanitizers=0 ;;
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

# The suites do not share files, ports or displays, so two run at once (CI has two cores).
jobs=2
# A sanitized tree gives each suite a longer limit of its own (cmake/Ostrel.cmake).
# The ASan + UBSan tree is clang's, with the libFuzzer targets in it: the sources compile once for
# both (only the fuzz targets' own files get -fsanitize=fuzzer). Without its suites only the fuzz
# targets (and what they link) are built.
asan_tree() {
  BUILD_DIR="$root/build-asan" BUILD_TARGETS="${1:-}" "$root/scripts/build.sh" \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DOSTREL_SANITIZE=address -DOSTREL_FUZZ=ON -DOSTREL_BENCH=OFF
}
asan_suites() { ctest --test-dir "$root/build-asan" -j"$jobs" --output-on-failure --timeout 600; }
tsan_tree() {
  BUILD_DIR="$root/build-tsan" "$root/scripts/build.sh" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DOSTREL_SANITIZE=thread -DOSTREL_BENCH=OFF
}
tsan_suites() { ctest --test-dir "$root/build-tsan" -j"$jobs" --output-on-failure --timeout 1200; }
part "set-up" "$root/scripts/setup.sh" test

if [ $only_asan -eq 1 ]; then
  part "asan+ubsan build" asan_tree
  part "asan+ubsan suites" asan_suites
  exit 0
fi

part "format" "$root/scripts/check-format.sh"
part "build" "$root/scripts/build.sh" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
part "suites" ctest --test-dir "$root/build" -j"$jobs" --output-on-failure --timeout 300

if [ $sanitizers -eq 1 ]; then
  part "asan+ubsan build" asan_tree
  part "asan+ubsan suites" asan_suites
elif [ $fuzz -eq 1 ]; then
  part "fuzz build" asan_tree fuzzers
fi

run_fuzzers() {
  # Each libFuzzer target of the ASan + UBSan tree runs for a bounded time, one per core at once
  # (each still gets its whole time).
  local programs=() t work=() i running=0 failed=0
  local seconds=${OSTREL_FUZZ_SECONDS:-20}
  mapfile -t programs <"$root/build-asan/fuzzers.txt"
  for i in "${!programs[@]}"; do
    t=$(basename "${programs[$i]}")
    work[$i]=$(mktemp -d)
    if [ $running -ge "$jobs" ]; then
      wait -n || true
      running=$((running - 1))
    fi
    echo "fuzzing $t for ${seconds}s"
    (
      rc=0
      ASAN_OPTIONS=detect_leaks=0 "${programs[$i]}" -max_total_time="$seconds" -rss_limit_mb=2048 \
        -artifact_prefix="${work[$i]}/" "${work[$i]}" >"${work[$i]}/log" 2>&1 || rc=$?
      echo $rc >"${work[$i]}/rc"
    ) &
    running=$((running + 1))
  done
  wait
  for i in "${!programs[@]}"; do
    t=$(basename "${programs[$i]}")
    if [ "$(cat "${work[$i]}/rc" 2>/dev/null || echo 1)" != 0 ]; then
      tail -n 40 "${work[$i]}/log"
      echo "fuzz target $t failed (corpus and crash input in ${work[$i]})"
      failed=$((failed + 1))
      continue
    fi
    echo "$t: $(grep -E "^Done [0-9]+ runs" "${work[$i]}/log" || echo done)"
    rm -rf "${work[$i]}"
  done
  echo "fuzz: $((${#programs[@]} - failed)) passed, ${failed} failed"
  [ $failed -eq 0 ]
}
if [ $fuzz -eq 1 ]; then
  part "fuzz" run_fuzzers
fi

if [ $sanitizers -eq 1 ]; then
  part "tsan build" tsan_tree
  part "tsan suites" tsan_suites
fi

if [ $packages -eq 1 ]; then
  # The Debian packages from this tree: lintian, the units, an unpacked install, the hub service.
  part "packages" "$root/scripts/package.sh"
  part "package checks" "$root/scripts/check-packages.sh"
fi
