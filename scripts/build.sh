#!/usr/bin/env bash
# Configures and builds into build/ (or the directory given as BUILD_DIR); extra arguments go to cmake.
# BUILD_TARGETS (names separated by blanks) builds only those targets and what they link.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
launcher=()
# Paths relative to the checkout, so a fresh clone reuses what an earlier build compiled.
export CCACHE_BASEDIR="$root"
# Debug info would otherwise tie each object to its build directory: trees share the cache.
export CCACHE_NOHASHDIR=1
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" "$@" >/dev/null
targets=()
[ -n "${BUILD_TARGETS:-}" ] && targets=(--target $BUILD_TARGETS)
cmake --build "$build" --parallel "$(nproc)" "${targets[@]}"
