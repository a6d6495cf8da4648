#!/usr/bin/env bash
# Runs the workstation demo: installs what is missing, builds, then starts
#   - ostrel-hub on 127.0.0.1 serving demo/webapp (its own certificate, trusted by the workstation),
#   - a simulated Custom VKP80II receipt printer on a pseudo-terminal (receipts shown as text here),
#   - ostrel itself, configured for both, with the simulated identifier reader (Shift+0..9).
# With a display it opens the kiosk window; without one it runs under Xvfb and saves a screenshot.
# Ctrl+C stops everything it started. Everything lives under run/ (delete it for a fresh start).
#
# Environment: OSTREL_DEMO_PORT (hub port, default 5500), OSTREL_DEMO_SECONDS (headless run time
# before the screenshot and exit, default: until Ctrl+C), OSTREL_WINDOW_SIZE (e.g. 1280x800).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"

bin="$root/build"
run="$root/run"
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

"$bin/ostrel-hub" --data-dir "$run/hub" --webapp "$root/demo/webapp" --address 127.0.0.1 --port "$port" \
  >"$run/hub.log" 2>&1 &
pids+=($!)

rm -f "$run/ports/vkp80"
"$bin/ostrel-sim" vkp80 --link "$run/ports/vkp80" 2>"$run/printer.log" > >(tee "$run/receipts.txt") &
pids+=($!)
for _ in $(seq 50); do [ -e "$run/ports/vkp80" ] && break; sleep 0.1; done
[ -e "$run/ports/vkp80" ] || { echo "the printer simulator did not start; see $run/printer.log"; exit 1; }

"$bin/ostrel-mkconfig" "$conf/config.dat" - <<JSON
{
  "hub": {"url": "localhost:$port"},
  "devices": [
    {"device_id": "vkp80", "uid": "vkp80:0", "port_id": "$run/ports/vkp80", "settings": "19200:none:8:1", "params": {}}
  ],
  "printer": {"paper_length": 80000, "extra_count": 0},
  "touchscreen": {"use": true}
}
JSON

echo "hub:      127.0.0.1:$port serving demo/webapp (log $run/hub.log, records: $bin/ostrel-hub --data-dir $run/hub --report)"
echo "printer:  simulated VKP80II at $run/ports/vkp80; receipts appear below and in $run/receipts.txt"
echo "ostrel:   log $run/ostrel.log; Shift+1..9 reads a simulated card; F1 administration; Ctrl+F full screen"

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
