#!/usr/bin/env bash
# The Debian package kestal-zozurizadaz, built from an already built tree (KS_PREBUILT, no
# compile step): its files and modes, its maintainer scripts, lintian and `systemd-analyze
# verify` on the unit where those tools are installed; then the package installed into a
# scratch root with dpkg, and the packaged binary started from its packaged working directory
# against a simulated device (the same scratch root): first start creates the settings,
# login with a real account, /api/system/version answering the version in the scratch root's
# dpkg status; an upgrade keeps the settings, a purge removes the state.
#   package_test.sh SOURCE_DIR BUILD_DIR     (exit 77: skipped)
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
skip() {
    echo "SKIP: $*"
    exit 77
}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
for tool in dh dpkg-deb dpkg curl ss; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup installs it)"
done
[ "$(id -u)" -eq 0 ] || skip "needs root (a real account for the login, dpkg --root)"

pkg=kestal-zozurizadaz
work=$(mktemp -d /tmp/ks-pkg-XXXXXX)
user=kspkg$$
service_pid=
cleanup() {
    if [ -n "$service_pid" ]; then
        kill -KILL "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    userdel "$user" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "== build the package from $build"
mkdir -p "$work/src"
cp -r "$src/debian" "$work/src/"
(cd "$work/src" && KS_PREBUILT="$build" DEB_BUILD_OPTIONS="noddebs nocheck" debian/rules binary) \
    >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "debian/rules binary"; }
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
deb=$work/${pkg}_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $deb"
[ "$(dpkg-deb -f "$deb" Package)" = "$pkg" ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture"
# libcurl and libssh2 are loaded on first use, so the shared-library scan cannot see them.
dpkg-deb -f "$deb" Depends | grep -q 'libcurl4 (>= ' || fail "Depends lacks libcurl4"
dpkg-deb -f "$deb" Depends | grep -q 'libssh2-1 (>= ' || fail "Depends lacks libssh2-1"

echo "== contents"
dpkg-deb -c "$deb" | tee "$work/contents"
expect_entry() {  # expect_entry MODE PATH
    awk -v mode="$1" -v path="$2" '$1 == mode && $2 == "root/root" && $6 == path { found = 1 }
        END { exit !found }' "$work/contents" || fail "no $2 with mode $1 owned by root"
}
expect_entry -rwxr-xr-x ./usr/lib/$pkg/kestal-settings
expect_entry -rw-r--r-- ./var/lib/$pkg/dist/index.html
if grep -q " ./usr/lib/systemd/system/$pkg.service$" "$work/contents"; then
    unit_path=/usr/lib/systemd/system/$pkg.service
else
    unit_path=/lib/systemd/system/$pkg.service
fi
expect_entry -rw-r--r-- ".$unit_path"
# The operator's state is created by the service, never shipped: an upgrade cannot replace it.
if grep -Eq "/var/lib/$pkg/(conf|update\.cfg|dist/log)" "$work/contents"; then
    fail "the package ships state of the service"
fi

echo "== maintainer scripts"
dpkg-deb -e "$deb" "$work/control"
grep -q "deb-systemd-helper" "$work/control/postinst" || fail "postinst does not enable the unit"
# The service installs its own upgrades with dpkg: the scripts of an upgrade must not stop or
# restart it (that would kill the dpkg run that is executing them).
if grep -q "restart" "$work/control/postinst"; then
    fail "postinst restarts the service on upgrade"
fi
# shellcheck disable=SC2016 # the literal text of the script
if [ -f "$work/control/prerm" ] && ! grep -q '"\$1" = remove' "$work/control/prerm"; then
    fail "prerm stops the service on upgrade"
fi

if command -v lintian >/dev/null; then
    echo "== lintian"
    lintian --fail-on error --info "$deb" || fail "lintian reports errors"
else
    echo "== lintian not installed: skipped"
fi

echo "== install into a scratch root that is also the simulated device"
root=$work/root
# shellcheck source=../../scripts/fixtures/device.sh
source "$src/scripts/fixtures/device.sh"
make_device_identity "$root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg_root() {  # the scratch root's dpkg; its libraries are the build machine's
    dpkg --root="$root" --log=/dev/null --force-script-chrootless --force-depends "$@"
}
dpkg_root -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
[ -x "$root/usr/lib/$pkg/kestal-settings" ] || fail "binary not installed"

if command -v systemd-analyze >/dev/null; then
    echo "== systemd-analyze verify"
    # The targets every service depends on, from this machine, beside the packaged unit.
    cp -n /lib/systemd/system/*.target "$root$(dirname "$unit_path")/"
    # verify ends with status 0 on an unknown key or a bad value: any line it prints fails.
    verify=$(systemd-analyze verify --root="$root" "$unit_path" 2>&1) || fail "verify: $verify"
    [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
else
    echo "== systemd-analyze not installed: skipped"
fi

wd=$root/var/lib/$pkg
start_service() {
    (cd "$wd" && exec env DPKG_ROOT="$root" "$root/usr/lib/$pkg/kestal-settings") \
        >>"$work/stdout.log" 2>>"$work/stderr.log" </dev/null &
    service_pid=$!
    port=
    for _ in $(seq 1 300); do
        port=$(ss -Hltnp 2>/dev/null | awk -v p="pid=$service_pid," 'index($0, p) {
            n = split($4, a, ":"); print a[n]; exit }')
        [ -n "$port" ] && break
        kill -0 "$service_pid" 2>/dev/null || { cat "$work/stderr.log"; fail "service ended"; }
        sleep 0.1
    done
    [ -n "$port" ] || fail "service does not listen"
    base=http://127.0.0.1:$port
}
stop_service() {
    kill -TERM "$service_pid"
    local status=0
    for _ in $(seq 1 200); do
        kill -0 "$service_pid" 2>/dev/null || break
        sleep 0.1
    done
    wait "$service_pid" || status=$?
    service_pid=
    [ "$status" -eq 0 ] || fail "service ended with status $status on SIGTERM"
}

echo "== first start from $wd"
mkdir -p "$wd/conf"
printf 'ListenAddress=127.0.0.1:0\nDeviceRoot=%s\n' "$root" >"$wd/conf/settings.cfg"
start_service
grep -q '^SessionSigningKey=.' "$wd/conf/settings.cfg" || fail "no signing key generated"
[ "$(stat -c %a "$wd/conf/settings.cfg")" = 600 ] || fail "settings file is not mode 0600"
key=$(grep '^SessionSigningKey=' "$wd/conf/settings.cfg")

useradd -M -G sudo "$user"
echo "$user:Corr3ct-Horse" | chpasswd -c SHA512
login=$(curl -sS --max-time 10 -c "$work/cookies" -H 'Content-Type: application/json' \
    -d "{\"username\":\"$user\",\"password\":\"Corr3ct-Horse\"}" "$base/api/user/login")
[ "$login" = '{"code":1,"message":"登录成功"}' ] || fail "login: $login"
version_answer() {  # the envelope's fields, one per line, in a fixed order
    curl -sS --max-time 10 -b "$work/cookies" "$base/api/system/version" |
        grep -oE '"(code|message|data)":("[^"]*"|[0-9]+)' | sort
}
expected=$(printf '%s\n' '"code":1' "\"data\":\"$version\\n\"" '"message":"获取版本成功"' | sort)
answer=$(version_answer)
[ "$answer" = "$expected" ] || fail "version: $answer (expected $expected)"
front=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' "$base/")
[ "$front" = 200 ] || fail "front end from the packaged dist: HTTP $front"
stop_service

echo "== upgrade keeps the settings"
dpkg_root -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i again"; }
[ "$(grep '^SessionSigningKey=' "$wd/conf/settings.cfg")" = "$key" ] || fail "key replaced"
start_service
answer=$(version_answer)
[ "$answer" = "$expected" ] || fail "session after upgrade: $answer"
stop_service

echo "== purge removes the state"
dpkg_root --purge "$pkg" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
[ ! -e "$wd" ] || fail "$wd left after purge"
echo "package test passed: $pkg $version $arch"
