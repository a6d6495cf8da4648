#!/usr/bin/env bash
# Builds and runs the workstation on a scratch configuration under run/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
export OSTREL_HOME=${OSTREL_HOME:-$root/run/home}
mkdir -p "$OSTREL_HOME"
cd "$root/run"
exec "$root/build/ostrel" "$@"
