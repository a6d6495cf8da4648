#!/usr/bin/env bash
# Runs the workstation demo: installs what is missing, builds, then starts
#   - ostrel-hub on 127.0.0.1 serving demo/webapp (its own certificate, trusted by the workstation),
#   - the simulated devices of scripts/demo/*.sh on pseudo-terminals (what they receive shown here),
#   - ostrel itself, configured for both, with the simulated identifier reader (Shift+0..9).
# With a display it opens the kiosk window; without one it runs under Xvfb and saves a screenshot.
# Ctrl+C stops everything it started. Everything lives under run/ (delete it for a fresh start).
#
# Environment: OSTREL_DEMO_PORT (hub port, default 5500), OSTREL_DEMO_SECONDS (headless run time
# before the screenshot and exit, default: until Ctrl+C), OSTREL_WINDOW_SIZE (e.g. 1280x800).
#
# --devices-only: neither installs, builds nor starts ostrel; starts the hub and the simulators,
# writes the configuration and the workstation's environment (run/ostrel.env, KEY=VALUE lines),
# prints "demo ready" and waits until it is stopped. The end-to-end demo test runs the workstation
# itself against that; OSTREL_DEMO_RUN_DIR and OSTREL_BUILD_DIR then move run/ and build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
devices_only=0
[ "${1:-}" = "--devices-only" ] && devices_only=1
if [ "$devices_only" = 0 ]; then
  # What running needs, no more: no test toolchain, and only the programs the demo starts (the
  # test command installs and builds the rest).
  "$root/scripts/setup.sh" run
  # A warning from another compiler must not stop the demo; the test command is the strict one.
  BUILD_TARGETS="ostrel ostrel-hub ostrel-sim ostrel-mkconfig" "$root/scripts/build.sh" -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF
fi

bin=${OSTREL_BUILD_DIR:-$root/build}
run=${OSTREL_DEMO_RUN_DIR:-$root/run}
port=${OSTREL_DEMO_PORT:-5500}
mkdir -p "$run/hub" "$run/home/.ostrel" "$run/ports"
export OSTREL_HOME="$run/home"
export OSTREL_LOG_PREFIX="$run"
export OSTREL_PORT_DIR="$run/ports"
export OSTREL_ID_PROCESSOR_FAKE=1
conf="$OSTREL_HOME/.ostrel"

pids=()
stop_all() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "demo stopped; logs in $run"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# The hub's certificate, made once; the workstation trusts its CA through cacert.pem.
"$bin/ostrel-hub" --make-cert "$run/hub" --data-dir "$run/hub" --trust-dir "$conf" >/dev/null

# On loopback only this machine reaches the hub: every workstation is approved at once.
"$bin/ostrel-hub" --data-dir "$run/hub" --webapp "$root/demo/webapp" --address 127.0.0.1 --port "$port" --auto-approve \
  >"$run/hub.log" 2>&1 &
pids+=($!)

# Simulated devices: one file a device under scripts/demo/, each calling start_sim and add_device.
devices=()
# start_sim NAME KIND [OPTIONS...]: runs `ostrel-sim KIND` linked at run/ports/NAME; what it prints goes to
# the terminal and to run/NAME.txt, its errors to run/NAME.log.
start_sim() {
  local name=$1 kind=$2
  shift 2
  rm -f "$run/ports/$name"
  "$bin/ostrel-sim" "$kind" --link "$run/ports/$name" "$@" 2>"$run/$name.log" > >(tee "$run/$name.txt") &
  pids+=($!)
  for _ in $(seq 50); do [ -e "$run/ports/$name" ] && break; sleep 0.1; done
  [ -e "$run/ports/$name" ] || { echo "the $kind simulator did not start; see $run/$name.log"; exit 1; }
}
# add_device JSON: one entry of the configuration's "devices" list.
add_device() { devices+=("$1"); }
for part in "$root"/scripts/demo/*.sh; do
  # shellcheck source=/dev/null
  . "$part"
done
devices_json=$(IFS=,; echo "${devices[*]}")

"$bin/ostrel-mkconfig" "$conf/config.dat" - <<JSON
{
  "hub": {"url": "localhost:$port"},
  "devices": [$devices_json],
  "printer": {"paper_length": 80, "extra_count": 0},
  "touchscreen": {"use": true}
}
JSON

# The workstation's environment for --devices-only: the variables above that are set.
: >"$run/ostrel.env"
for name in OSTREL_HOME OSTREL_LOG_PREFIX OSTREL_PORT_DIR OSTREL_ID_PROCESSOR_FAKE; do
  [ -n "${!name+set}" ] && echo "$name=${!name}" >>"$run/ostrel.env"
done

if [ "$devices_only" = 1 ]; then
  for _ in $(seq 100); do (: <"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  echo "demo ready: hub 127.0.0.1:$port, workstation environment in $run/ostrel.env"
  wait
  exit 0
fi

echo "hub:      127.0.0.1:$port serving demo/webapp (log $run/hub.log, records: $bin/ostrel-hub --data-dir $run/hub --report)"
echo "ostrel:   log $run/ostrel.log; ${OSTREL_ID_PROCESSOR_FAKE:+Shift+1..9 reads a simulated card; }F1 administration; Ctrl+F full screen"

if [ -n "${DISPLAY:-}" ]; then
  "$bin/ostrel" &
  pids+=($!)
  wait "${pids[-1]}" || true
else
  seconds=${OSTREL_DEMO_SECONDS:-0}
  shot="$run/screenshot.png"
  export OSTREL_WINDOW_SIZE=${OSTREL_WINDOW_SIZE:-1280x800}
  echo "no display: running under Xvfb; a screenshot goes to $shot"
  xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    "$1" & app=$!
    trap "kill $app 2>/dev/null; wait $app" EXIT INT TERM
    sleep 10
    import -window root "$2" && echo "screenshot saved: $2"
    if [ "$3" -gt 0 ]; then sleep "$3"; else wait $app; fi
  ' ostrel-demo "$bin/ostrel" "$shot" "$seconds" &
  pids+=($!)
  wait "${pids[-1]}" || true
fi
