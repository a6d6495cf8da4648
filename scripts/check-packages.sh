#!/usr/bin/env bash
# Checks the Debian packages in build-deb/ (scripts/package.sh makes them, lintian included):
#   - each installs into a throwaway root with the expected files, owners and modes, and its
#     maintainer scripts and configuration files are in order;
#   - the systemd units pass systemd-analyze verify (against that root);
#   - the hub service's own commands, run as its unit runs them with the /etc file (data directory
#     and port moved to scratch ones), make the certificate, say READY to a notify socket and
#     answer a workstation's TLS handshake against the CA it made.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${OSTREL_PACKAGE_DIR:-$root/build-deb}
work=$(mktemp -d)
hub_pid=""
cleanup() {
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package check: $*" >&2; exit 1; }

sysroot="$work/root"
mkdir -p "$sysroot"
for p in ostrel ostrel-hub ostrel-sim; do
  deb=$(ls "$out"/${p}_*.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || fail "no $p package in $out"
  dpkg-deb -x "$deb" "$sysroot"
  mkdir -p "$work/control/$p"
  dpkg-deb -e "$deb" "$work/control/$p"
  # Every file root's, nothing writable by others, no set-uid bit.
  dpkg-deb -c "$deb" | awk -v p="$p" '
    $2 != "root/root" { print p ": not owned by root: " $0; bad = 1 }
    substr($1, 9, 1) == "w" { print p ": writable by others: " $0; bad = 1 }
    $1 ~ /s/ { print p ": set-id: " $0; bad = 1 }
    END { exit bad }' || fail "$p: owners or modes"
  for script in postinst postrm preinst prerm; do
    [ -f "$work/control/$p/$script" ] && { sh -n "$work/control/$p/$script" || fail "$p $script: syntax"; }
  done
done

# The files each package must bring, with their modes.
expect() {  # path mode
  [ -e "$sysroot$1" ] || fail "missing $1"
  [ "$(stat -c %a "$sysroot$1")" = "$2" ] || fail "$1 has mode $(stat -c %a "$sysroot$1"), expected $2"
}
expect /usr/bin/ostrel 755
expect /usr/bin/ostrel-mkconfig 755
expect /usr/lib/ostrel/ostrel-session 755
expect /lib/systemd/system/ostrel.service 644
expect /lib/systemd/system/ostrel-config.service 644
expect /lib/udev/rules.d/60-ostrel.rules 644
expect /usr/share/doc/ostrel/examples/61-ostrel-pinned.rules 644
expect /usr/bin/ostrel-hub 755
expect /usr/lib/ostrel-hub/ostrel-hub-make-cert 755
expect /etc/ostrel-hub/hub.conf 644
expect /lib/systemd/system/ostrel-hub.service 644
expect /usr/share/ostrel-hub/webapp/index.html 644
expect /usr/bin/ostrel-sim 755
grep -qx /etc/ostrel-hub/hub.conf "$work/control/ostrel-hub/conffiles" || fail "hub.conf is not a conffile"
grep -q "adduser --system" "$work/control/ostrel/postinst" || fail "ostrel's postinst makes no kiosk user"
grep -q "adduser --system" "$work/control/ostrel-hub/postinst" || fail "ostrel-hub's postinst makes no user"
# The programs carry the distribution's hardening (stack protector, fortified calls, full RELRO).
for b in ostrel ostrel-hub ostrel-sim; do
  # (grep -c reads to the end: readelf must not die of a closed pipe under pipefail)
  [ "$(readelf -d "$sysroot/usr/bin/$b" | grep -c BIND_NOW)" -gt 0 ] || fail "$b is not linked with full RELRO"
  [ "$(readelf --dyn-syms --wide "$sysroot/usr/bin/$b" | grep -c __stack_chk_fail)" -gt 0 ] ||
    fail "$b has no stack protector"
done

# The units: systemd-analyze verify must find nothing to say but that the programs they start are
# not installed on this machine (they are in the unpacked root, and xinit comes from Debian).
if command -v systemd-analyze >/dev/null; then
  for unit in ostrel.service ostrel-config.service ostrel-hub.service; do
    for cmd in $(sed -n 's/^Exec[A-Za-z]*=[-@+!]*\([^ ]*\).*/\1/p' "$sysroot/lib/systemd/system/$unit"); do
      case "$cmd" in /usr/bin/xinit) ;; *) [ -x "$sysroot$cmd" ] || fail "$unit starts $cmd, which no package brings" ;; esac
    done
    report=$(systemd-analyze verify --man=no "$sysroot/lib/systemd/system/$unit" 2>&1 || true)
    complaints=$(echo "$report" | grep -v -e "is not executable: No such file or directory" -e '^$' || true)
    [ -z "$complaints" ] || fail "$unit: systemd-analyze verify: $complaints"
  done
fi

# The hub as its unit runs it: the configuration from /etc (data directory and port moved), the
# certificate made on the first start, READY on the notify socket, a TLS handshake answered.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
data="$work/hub-data"
sed -e "s|^data_dir = .*|data_dir = $data|" -e "s|^port = .*|port = $port|" -e "s|^address = .*|address = 127.0.0.1|" \
  -e "s|^webapp = .*|webapp = $sysroot/usr/share/ostrel-hub/webapp|" \
  "$sysroot/etc/ostrel-hub/hub.conf" >"$work/hub.conf"
grep -q "^ExecStartPre=/usr/lib/ostrel-hub/ostrel-hub-make-cert$" "$sysroot/lib/systemd/system/ostrel-hub.service" ||
  fail "the hub unit does not make its certificate first"
export OSTREL_HUB_CONFIG="$work/hub.conf"
PATH="$sysroot/usr/bin:$PATH" sh "$sysroot/usr/lib/ostrel-hub/ostrel-hub-make-cert" >/dev/null ||
  fail "ostrel-hub-make-cert failed"
[ -f "$data/cacert.pem" ] && [ -f "$data/kiosk/cacert.pem" ] || fail "no certificate made in $data"
python3 - "$work/notify" >"$work/notified" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(60)
print(s.recv(256).decode(), flush=True)
PY
listener=$!
for _ in $(seq 50); do [ -S "$work/notify" ] && break; sleep 0.1; done
NOTIFY_SOCKET="$work/notify" "$sysroot/usr/bin/ostrel-hub" >"$work/hub.log" 2>&1 &
hub_pid=$!
wait "$listener" || fail "the hub never said it was ready ($(cat "$work/hub.log"))"
grep -qx "READY=1" "$work/notified" || fail "the hub's notification: $(cat "$work/notified")"
echo | openssl s_client -connect "127.0.0.1:$port" -CAfile "$data/kiosk/cacert.pem" -verify_return_error \
  -servername localhost >"$work/tls.log" 2>&1 || fail "no TLS handshake with the hub: $(tail -5 "$work/tls.log")"
grep -q "Verify return code: 0 (ok)" "$work/tls.log" || fail "the hub's certificate does not verify"
kill "$hub_pid"; wait "$hub_pid" 2>/dev/null || true; hub_pid=""

echo "packages: $(cd "$out" && ls ./*.deb | xargs -n1 basename | tr '\n' ' ')checked"
