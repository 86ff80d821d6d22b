#!/usr/bin/env bash
# The Debian package, installed into a fresh root and run from there.
#
# Usage: package_test.sh BUILD-DIR
# Builds the package from BUILD-DIR with cpack, checks its name, its computed dependencies (each
# one satisfied by a package installed on this machine) and its files, installs it with
# `dpkg --root` into an empty root (the postinst runs there and grants the port capability to the
# port helper alone), and runs the installed binary: --version, --list-sources on a private Xvfb,
# and --headless serving "/" on the port set in a vendor profile placed in the installed
# share/vantorel, which proves the resources are found there. The desktop file, the metainfo, the
# copyright file and the man page are validated. As root it then runs the installed program as
# uid nobody in a network namespace of its own (unprivileged.sh): port 80 through the helper,
# nothing gained by a GTK module, a session bus from dbus-launch; and after `setcap -r` on the
# helper, the fallback to port 8080.
set -euo pipefail
# The programs started here never reach the machine's system bus (and so never publish a name).
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/system_bus

build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/vantorel-package-XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"

step "cpack -G DEB"
cpack -G DEB -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb="$work/out/vantorel_${version}_amd64.deb"
[ -f "$deb" ] || { ls "$work/out"; fail "no $deb"; }
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

step "dependencies (dpkg-shlibdeps) are satisfied here"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
grep -q 'libc6 (>=' <<<"$depends" || fail "no computed libc6 dependency"
grep -q 'libcurl4' <<<"$depends" || fail "no computed libcurl dependency"
grep -q 'libcap2-bin' <<<"$depends" || fail "no libcap2-bin dependency"
IFS=',' read -ra clauses <<<"$depends"
for clause in "${clauses[@]}"; do
  satisfied=false
  IFS='|' read -ra alternatives <<<"$clause"
  for alternative in "${alternatives[@]}"; do
    read -r name relation wanted <<<"$(tr -d '()' <<<"$alternative")"
    installed="$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null || true)"
    [ -n "$installed" ] || continue
    if [ -z "${relation:-}" ] || dpkg --compare-versions "$installed" "$relation" "$wanted"; then
      satisfied=true
    fi
  done
  $satisfied || fail "dependency not satisfied on this machine: $clause"
done
# Every library the binary links directly is owned by a package the dependencies name.
dpkg-deb -x "$deb" "$work/extracted"
names="$(tr ',|' '\n\n' <<<"$depends" | awk '{print $1}')"
needed_by() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
# The privileged port helper links the C library and nothing else.
helper_needs="$(needed_by "$work/extracted/usr/lib/vantorel/vantorel-bind-port" | tr '\n' ' ')"
[ "$helper_needs" = "libc.so.6 " ] || fail "the port helper links more than libc: $helper_needs"
echo "vantorel-bind-port needs: $helper_needs"
ldd "$work/extracted/usr/bin/vantorel" >"$work/ldd"
for needed in $(needed_by "$work/extracted/usr/bin/vantorel"); do
  # "name => /path (address)", or "/path/name (address)" for the dynamic loader.
  library="$(awk -v n="$needed" '$1 == n && $3 ~ /^\// {print $3}
    $1 ~ /^\// && substr($1, length($1) - length(n)) == "/" n {print $1}' "$work/ldd")"
  [ -n "$library" ] || fail "$needed is not found on this machine"
  owner=""
  resolved="$(readlink -f "$library")"
  # Merged /usr: dpkg may know the file under /lib or under /usr/lib.
  for candidate in "$library" "$resolved" "${resolved#/usr}" "/usr${library}"; do
    owner="$( (dpkg-query -S "$candidate" 2>/dev/null || true) | cut -d: -f1 | sed -n 1p)"
    [ -n "$owner" ] && break
  done
  [ -n "$owner" ] || fail "$library belongs to no package"
  grep -qxF "$owner" <<<"$names" || fail "$needed ($owner) is not a dependency"
done

step "files"
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/files"
for path in ./usr/bin/vantorel ./usr/lib/vantorel/vantorel-bind-port ./usr/share/vantorel/Profile/ \
    ./usr/share/doc/vantorel/copyright \
    ./usr/share/applications/com.kelvaro.vantorel.desktop \
    ./usr/share/metainfo/com.kelvaro.vantorel.metainfo.xml \
    ./usr/share/icons/hicolor/scalable/apps/com.kelvaro.vantorel.svg \
    ./usr/share/man/man1/vantorel.1.gz ./usr/share/dbus-1/services/com.kelvaro.vantorel.service; do
  grep -qxF "$path" "$work/files" || fail "$path is not in the package"
done
for icon in "$build"/../../resources/icons/*-symbolic.svg; do
  [ -e "$icon" ] || continue
  grep -qxF "./usr/share/icons/hicolor/symbolic/apps/$(basename "$icon")" "$work/files" ||
    fail "status icon $(basename "$icon") is not in the package"
done

step "dpkg --root into a fresh root"
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# The root holds no libc: dependencies were checked above against this machine. The postinst
# runs outside the root with DPKG_ROOT set.
dpkg --root="$root" --log=/dev/null --force-depends --force-script-chrootless -i "$deb" \
  >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
dpkg --root="$root" -s vantorel | grep -qx 'Status: install ok installed' ||
  fail "vantorel is not installed in the root"
installed="$root/usr/bin/vantorel"
helper="$root/usr/lib/vantorel/vantorel-bind-port"
if [ "$(id -u)" -eq 0 ]; then
  getcap "$helper" | grep -q 'cap_net_bind_service=ep' ||
    fail "the postinst did not grant cap_net_bind_service to the helper: $(getcap "$helper")"
  [ -z "$(getcap "$installed")" ] || fail "vantorel holds a capability: $(getcap "$installed")"
  echo "getcap: $(getcap "$helper"); vantorel: none"
else
  echo "(not root: dpkg ran the postinst without the right to set capabilities)"
fi

step "desktop file, metainfo, man page, D-Bus activation"
grep -qx 'Exec=/usr/bin/vantorel' "$root/usr/share/dbus-1/services/com.kelvaro.vantorel.service" ||
  fail "the D-Bus service does not start /usr/bin/vantorel"
desktop_file="$root/usr/share/applications/com.kelvaro.vantorel.desktop"
desktop-file-validate "$desktop_file"
grep -qx 'Exec=vantorel' "$desktop_file"
# Menus list an entry once per main category it names: exactly one.
main_categories="$(sed -n 's/^Categories=//p' "$desktop_file" | tr ';' '\n' |
  grep -cxE 'AudioVideo|Audio|Video|Development|Education|Game|Graphics|Network|Office|Science|Settings|System|Utility' || true)"
[ "$main_categories" = 1 ] || fail "the desktop file names $main_categories main categories"
# Debian policy: the copyright file, here in the machine-readable format, parsed strictly.
/usr/bin/python3 - "$root/usr/share/doc/vantorel/copyright" <<'PY' || fail "copyright file"
import sys
from debian.copyright import Copyright
with open(sys.argv[1]) as f:
    copyright = Copyright(f, strict=True)
files = list(copyright.all_files_paragraphs())
assert copyright.header.format, "no Format"
assert files and files[0].files == ("*",), "no Files: * paragraph"
assert all(p.copyright and p.license for p in files), "a Files paragraph without Copyright or License"
print("copyright:", copyright.header.upstream_name, files[0].copyright, files[0].license.synopsis)
PY
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net --explain "$root/usr/share/metainfo/com.kelvaro.vantorel.metainfo.xml"
fi
zcat "$root/usr/share/man/man1/vantorel.1.gz" >"$work/vantorel.1"
warnings="$(groff -man -ww -z "$work/vantorel.1" 2>&1)"
[ -z "$warnings" ] || fail "man page: $warnings"
for option in $("$installed" --help | grep -o -- '--[a-z-]*' | sort -u); do
  grep -qF -- "$(sed 's/-/\\-/g' <<<"$option")" "$work/vantorel.1" ||
    fail "the man page does not describe $option"
done

step "the installed vantorel --version"
out="$("$installed" --version)"
[ "$out" = "vantorel $version (build $(sed -n 's/^VANTOREL_BUILD:STRING=//p' "$build/CMakeCache.txt"))" ] ||
  fail "--version printed: $out"

step "the installed vantorel --list-sources on a private Xvfb"
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { cat "$work/xvfb.log"; fail "Xvfb did not start"; }
sources="$(DISPLAY=":$(cat "$work/display")" "$installed" --list-sources)"
echo "$sources"
grep -q $'\tdisplay\t' <<<"$sources" || fail "--list-sources listed no display"

step "the installed vantorel --headless serves / on the profile's port"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
mkdir -p "$root/usr/share/vantorel/Profile" "$work/home"
printf '{"port": %s, "hostname": "", "brand": {"name": "Installed Profile"}}\n' "$port" \
  >"$root/usr/share/vantorel/Profile/config.json"
XDG_CONFIG_HOME="$work/home" VANTOREL_LOG=stderr DISPLAY=":$(cat "$work/display")" \
  "$installed" --headless >"$work/app.log" 2>&1 &
app=$!
pids+=($app)
page=""
for _ in $(seq 200); do
  page="$(curl -s --max-time 2 "http://127.0.0.1:$port/" || true)"
  [ -n "$page" ] && break
  kill -0 "$app" 2>/dev/null || { cat "$work/app.log"; fail "vantorel ended"; }
  sleep 0.05
done
grep -q 'Installed Profile' <<<"$page" || { cat "$work/app.log"; fail "/ did not come from the installed profile"; }
echo "/ on port $port: $(wc -c <<<"$page") bytes, brand from $root/usr/share/vantorel/Profile"
kill -TERM "$app"
wait "$app" || fail "vantorel did not end cleanly on SIGTERM"

if [ "$(id -u)" -eq 0 ]; then
  step "uid nobody in a private network namespace: the helper, GTK modules, dbus-launch"
  # The default port (the profile names none), in namespaces of this test's own with only lo.
  printf '{"hostname": "", "brand": {"name": "Installed Profile"}}\n' \
    >"$root/usr/share/vantorel/Profile/config.json"
  chmod 755 "$work"
  install -d -o nobody "$work/nobody"
  cc -shared -fPIC -o "$work/nobody/probe.so" "$here/probe_module.c"
  unshare --net bash -c 'ip link set lo up && exec "$@"' namespace \
    setpriv --reuid=nobody --regid=nogroup --clear-groups \
    bash "$here/unprivileged.sh" "$installed" "$helper" "$work/nobody" ":$(cat "$work/display")" \
    "$source_dir" || fail "the installed program as uid nobody"

  step "setcap -r on the helper: port 80 gives way to 8080"
  setcap -r "$helper"
  [ -z "$(getcap "$helper")" ] || fail "setcap -r left $(getcap "$helper")"
  install -d -o nobody "$work/nobody/undone"
  unshare --net bash -c '
    set -eu
    ip link set lo up
    setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$1" XDG_CONFIG_HOME="$1" \
      VANTOREL_LOG=stderr DISPLAY= WAYLAND_DISPLAY= "$2" --headless >"$1/app.log" 2>&1 &
    app=$!
    for _ in $(seq 200); do
      if curl -s --max-time 2 http://127.0.0.1:8080/ | grep -q "Installed Profile"; then
        grep -q "Port 80 is not available; using 8080" "$1/app.log" || break
        kill -TERM "$app"; wait "$app"; exit 0
      fi
      kill -0 "$app" 2>/dev/null || break
      sleep 0.05
    done
    cat "$1/app.log"; kill -KILL "$app" 2>/dev/null || true; exit 1
  ' undone "$work/nobody/undone" "$installed" || fail "no fallback to 8080 without the capability"
  echo "/ on port 8080, with the notice, once the helper's capability was removed"
fi
echo "PASS"
