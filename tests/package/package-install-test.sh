#!/usr/bin/env bash
# package-install-test.sh SOURCE_DIR BUILD_DIR
#
# Makes the Debian package of BUILD_DIR (scripts/package, lintian included)
# and installs it into a disposable root: a private mount namespace where
# /usr, /etc and /var are overlays whose upper layers live on a tmpfs, so
# everything dpkg writes vanishes with the namespace and the machine's own
# root is never touched. Checks:
#   - every file is where the desktop looks for it, and the desktop entry and
#     AppStream metadata validate as installed;
#   - /usr/bin/voxtera holds cap_net_admin=ep after the install and again
#     after an upgrade to a newer version (dpkg unpacks a fresh file);
#   - a normal user starts it on a virtual display in the sandbox with the
#     demo service (installed_user.sh): the window (screenshot in
#     BUILD_DIR/package-user-window.png), TUN mode from the worker's file
#     capability with a curl through it, the data folder in the user's home,
#     the end on SIGTERM with nothing of TUN mode and no file of the user
#     outside the home left;
#   - purging leaves no file of the package and no mention of it anywhere
#     in /usr, /etc or /var except dpkg's own records and log.
set -euo pipefail

if [ "${1:-}" = --inside ]; then
  shift
  src="$1" deb="$2" deb2="$3" work="$4" shot="${5:-}" ref="${6:-}"
  fail() { echo "FAIL: $*" >&2; exit 1; }
  step() { echo "== $*"; }

  mount -t tmpfs -o mode=0755 vx-overlay "$work/ovl"
  for d in usr etc var; do
    mkdir -p "$work/ovl/upper/$d" "$work/ovl/work/$d"
    mount -t overlay overlay \
      -o "lowerdir=/$d,upperdir=$work/ovl/upper/$d,workdir=$work/ovl/work/$d" "/$d"
  done
  export DEBIAN_FRONTEND=noninteractive

  step "install"
  dpkg -i "$deb" >"$work/dpkg-install.log" 2>&1 || { cat "$work/dpkg-install.log"; fail "dpkg -i"; }
  [ "$(dpkg-query -W -f='${Status}' voxtera)" = "install ok installed" ] || fail "not installed"
  expected=(
    /usr/bin/voxtera /usr/bin/vxdiag
    /usr/share/applications/voxtera.desktop
    /usr/share/metainfo/net.voxtera.Voxtera.metainfo.xml
    /usr/share/doc/voxtera/copyright /usr/share/doc/voxtera/changelog.gz
    /usr/share/man/man1/voxtera.1.gz /usr/share/man/man1/vxdiag.1.gz
  )
  for s in 16 24 32 48 64 128 256; do
    expected+=("/usr/share/icons/hicolor/${s}x${s}/apps/voxtera.png")
  done
  for f in "${expected[@]}"; do
    [ -f "$f" ] || fail "missing $f"
  done
  for s in 16 48 256; do
    got="$(file -b "/usr/share/icons/hicolor/${s}x${s}/apps/voxtera.png")"
    grep -q "PNG image data, $s x $s" <<<"$got" || fail "icon ${s}: $got"
  done
  desktop-file-validate /usr/share/applications/voxtera.desktop || fail "desktop entry"
  grep -qx 'Categories=Network;' /usr/share/applications/voxtera.desktop || fail "category"
  grep -q '^Name\[zh_CN\]=' /usr/share/applications/voxtera.desktop || fail "Chinese name"
  appstreamcli validate --no-net /usr/share/metainfo/net.voxtera.Voxtera.metainfo.xml >/dev/null \
    || fail "AppStream metadata"
  caps="$(getcap /usr/bin/voxtera)"
  grep -q 'cap_net_admin=ep' <<<"$caps" || fail "capability after install: '$caps'"
  [ -z "$(getcap /usr/bin/vxdiag)" ] || fail "vxdiag must not hold a capability"
  ldd /usr/bin/voxtera | grep -q 'not found' && fail "unresolved libraries: $(ldd /usr/bin/voxtera)"
  echo "installed: ${#expected[@]} files, $caps"

  if [ -n "$shot" ]; then
    step "a normal user starts it on a virtual display, with TUN mode, in the sandbox"
    # The demo service of the whole-client scenarios: its API host, edge
    # addresses and the direct page the user's curl goes to through TUN mode.
    . "$src/tests/e2e/service.sh"
    service_prepare "$src" /usr/bin/voxtera "$work/service" >/dev/null 2>&1 || fail "service_prepare"
    "$src/tests/sandbox/run" "${service_sandbox[@]}" -- unshare --pid --fork --mount-proc -- \
      "$src/tests/package/installed_user.sh" "$work" "$shot" "$ref"
  fi

  step "upgrade"
  dpkg -i "$deb2" >"$work/dpkg-upgrade.log" 2>&1 || { cat "$work/dpkg-upgrade.log"; fail "upgrade"; }
  [ "$(dpkg-query -W -f='${Version}' voxtera)" != "$(dpkg-deb -f "$deb" Version)" ] || fail "not upgraded"
  caps="$(getcap /usr/bin/voxtera)"
  grep -q 'cap_net_admin=ep' <<<"$caps" || fail "capability after upgrade: '$caps'"
  echo "upgraded to $(dpkg-query -W -f='${Version}' voxtera): $caps"

  step "purge"
  dpkg --purge voxtera >"$work/dpkg-purge.log" 2>&1 || { cat "$work/dpkg-purge.log"; fail "purge"; }
  for f in "${expected[@]}"; do
    [ ! -e "$f" ] || fail "left after purge: $f"
  done
  # man-db's trigger updates its index without purging (mandb -p): the
  # entries of removed pages go at its daily run, which this one stands for.
  if command -v mandb >/dev/null; then mandb --quiet >/dev/null 2>&1 || true; fi
  # Whatever the package, its scripts or the triggers it set off left
  # behind in the overlays' upper layers (what differs from the real root).
  # dpkg's records of what was installed and its log are dpkg's own.
  left=()
  while IFS= read -r -d '' f; do
    rel="/${f#"$work/ovl/upper/"}"
    case "$rel" in
      /var/lib/dpkg/* | /var/log/dpkg.log | /var/log/apt/*) continue ;;
    esac
    if [[ "$rel" == *voxtera* || "$rel" == *vxdiag* ]] || grep -qa -e voxtera -e vxdiag "$f"; then
      left+=("$rel")
    fi
  done < <(find "$work/ovl/upper" -type f -print0)
  [ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"
  echo "purged: nothing of the package left in /usr, /etc or /var"
  exit 0
fi

src="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root (mount namespace and overlays): skipped"
  exit 77
fi
for tool in dpkg-deb dpkg-shlibdeps unshare getcap desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup-deps): skipped"; exit 77; }
done

work="$(mktemp -d /tmp/vx-package-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/ovl"
deb="$("$src/scripts/package" "$build" "$work" | tail -n 1)"
[ -f "$deb" ] || { echo "FAIL: no package made"; exit 1; }

# A newer version of the same package for the upgrade.
dpkg-deb -R "$deb" "$work/next"
sed -i 's/^Version: \(.*\)$/Version: \1+1/' "$work/next/DEBIAN/control"
deb2="$work/next.deb"
dpkg-deb --root-owner-group --build "$work/next" "$deb2" >/dev/null
rm -rf "$work/next"

# The desktop part needs a virtual display and the desktop's own tools.
shot=
if command -v Xvfb >/dev/null && command -v dbus-run-session >/dev/null && command -v import >/dev/null \
  && command -v curl >/dev/null && [ -x "$build/refservice" ] && command -v xdotool >/dev/null \
  && /usr/bin/python3 -c 'import Xlib, gi' 2>/dev/null; then
  shot="$build/package-user-window.png"
else
  echo "no Xvfb, dbus-run-session, imagemagick, curl, xdotool, python3-xlib, python3-gi or refservice:" \
    "the desktop part is left out"
fi
unshare --mount --propagation private -- "$0" --inside "$src" "$deb" "$deb2" "$work" "$shot" \
  "$build/refservice"
