#!/usr/bin/env bash
# Builds the Debian packages ostrel, ostrel-hub and ostrel-sim from this tree (with Debian's own
# tooling, so the programs get the distribution's build and hardening flags) into build-deb/, and
# checks them with lintian. The version is the project's, from CMakeLists.txt.
# Usage: scripts/package.sh        (packages: build-deb/*.deb)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${OSTREL_PACKAGE_DIR:-$root/build-deb}

"$root/scripts/setup.sh" run
tools=(debhelper dpkg-dev lintian fakeroot)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo); fi
  echo "Installing: ${missing[*]}"
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

version=$(sed -n 's/^project(Ostrel VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }

# The tree as git sees it (tracked and new files, nothing ignored), with packaging/debian as debian/.
stage="$out/ostrel-$version"
rm -rf "$out"
mkdir -p "$stage"
git -C "$root" ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$root/$f" ] && printf '%s\0' "$f"; done |
  tar -C "$root" --null -T - -cf - | tar -C "$stage" -xf -
cp -r "$stage/packaging/debian" "$stage/debian"
describe=$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)
cat >"$stage/debian/changelog" <<CHANGELOG
ostrel ($version) unstable; urgency=medium

  * Built from the tree at $describe.

 -- Ostrel developers <dev@ostrel.example>  $(date -R)
CHANGELOG

# Objects are shared with earlier package builds through ccache (paths relative to the stage).
export CCACHE_BASEDIR="$stage" CCACHE_NOHASHDIR=1
extra=""
command -v ccache >/dev/null && extra="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
(cd "$stage" && OSTREL_CMAKE_EXTRA="$extra" DEB_BUILD_OPTIONS="parallel=$(nproc) nocheck" \
  dpkg-buildpackage -us -uc -b)

lintian --fail-on error --suppress-tags bad-distribution-in-changes-file "$out"/*.changes
ls -l "$out"/*.deb
