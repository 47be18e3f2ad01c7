#!/usr/bin/env bash
# The Windows build and its tests: cross-builds OpenSSL (cached), GoogleTest (cached) and
# build-windows/polyrelay.exe with MinGW-w64, runs the unit tests under Wine, then the
# end-to-end tests against polyrelay.exe under Wine. Each run uses a private WINEPREFIX and
# stops its wineserver at the end. Exits non-zero when a stage fails.
#
#   scripts/windows-tests.sh            everything
#   POLYRELAY_CACHE=DIR                 where the cross-built libraries are kept
#                                       (default /var/cache/polyrelay)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache="${POLYRELAY_CACHE:-/var/cache/polyrelay}"
export POLYRELAY_CACHE="$cache"
build="$root/build-windows"
jobs=$(nproc)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

timings=()
stage_start=0
begin() {
    stage_name=$1
    stage_start=$(date +%s)
    echo ":: [windows] $stage_name"
}
end() {
    local took=$(($(date +%s) - stage_start))
    timings+=("$(printf '%-28s %4d s' "$stage_name" "$took")")
}
report_timings() {
    echo ":: [windows] stage timings"
    local t
    for t in "${timings[@]}"; do
        echo "   $t"
    done
}

# -- packages -------------------------------------------------------------------------
begin "packages"
packages=(g++-mingw-w64-x86-64 wine wine64 googletest dpkg-dev cmake make openssl
          python3 python3-pytest python3-websockets)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo ":: installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
end

# -- OpenSSL --------------------------------------------------------------------------
begin "OpenSSL (mingw64, cached)"
"$root/scripts/build-openssl-mingw.sh" "$cache" >/dev/null
end

# -- GoogleTest -----------------------------------------------------------------------
# Debian's googletest package ships the source in /usr/src/googletest; it is built once
# with the same toolchain and kept beside OpenSSL.
begin "GoogleTest (mingw64, cached)"
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
gtest_version=${gtest_version%%-*}
gtest_prefix="$cache/googletest-mingw64-$gtest_version"
if [ ! -f "$gtest_prefix/.complete" ]; then
    gtest_build=$(mktemp -d)
    cmake -S /usr/src/googletest -B "$gtest_build" \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$gtest_prefix" >/dev/null
    cmake --build "$gtest_build" -j "$jobs" >/dev/null
    $sudo rm -rf "$gtest_prefix"
    $sudo cmake --install "$gtest_build" >/dev/null
    $sudo touch "$gtest_prefix/.complete"
    rm -rf "$gtest_build"
fi
end

# -- cross build ----------------------------------------------------------------------
# The unit test binaries whose sources build for Windows; the others use POSIX calls in
# the tests themselves (kill, pipe, SIGPIPE, narrow std::filesystem paths): unit_platform,
# unit_console, unit_tls and the fuzz replays. Warnings are errors here too (the empty
# CMAKE_CXX_FLAGS clears the exception an older version of this script left in the cache),
# and the tests are on even where scripts/tidy.sh configured this tree without them.
# unit_platform_win32 (platform/win32/tests) runs the portable platform tests with the
# Windows layer's own.
unit_targets=(unit_platform_win32 unit_config unit_crypto unit_memory unit_websocket unit_http
              unit_relay)
begin "cross build"
mkdir -p "$build"
cmake --preset windows -DCMAKE_CXX_FLAGS= -DPOLYRELAY_TESTS=ON >/dev/null
cmake --build --preset windows -j "$jobs" --target polyrelay "${unit_targets[@]}" \
    >"$build/build.log" 2>&1 || {
    tail -n 60 "$build/build.log"
    exit 1
}
end

# -- Wine -----------------------------------------------------------------------------
prefix_dir=$(mktemp -d)
export WINEPREFIX="$prefix_dir/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko prompts in a fresh prefix
stop_wine() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$prefix_dir"
}
trap 'stop_wine; report_timings' EXIT

begin "Wine prefix"
wineboot --init >/dev/null 2>&1 || true
wineserver -w
end

failed=0

# -- unit tests under Wine ------------------------------------------------------------
# Cases that test what only Linux has are left out here, each with its reason:
unit_filter() {
    case "$1" in
    # expects Linux's ENOMEM (12) as the code of a short page count; Windows reports
    # ERROR_NOT_ENOUGH_MEMORY (8)
    unit_memory) echo "-RamHugePages.FailuresPrintDiagnosticsAndFallBack" ;;
    *) echo "*" ;;
    esac
}

begin "unit tests under Wine"
unit_failed=()
for name in "${unit_targets[@]}"; do
    exe=$(find "$build" -name "$name.exe" -print -quit)
    echo ":: $name"
    if ! (cd "$(dirname "$exe")" && wine "$exe" --gtest_brief=1 --gtest_filter="$(unit_filter "$name")"); then
        unit_failed+=("$name")
    fi
done
end
if [ ${#unit_failed[@]} -gt 0 ]; then
    echo "!! unit tests failed under Wine: ${unit_failed[*]}"
    failed=1
fi

# -- end-to-end tests under Wine ------------------------------------------------------
# The harness starts POLYRELAY_BIN and stops it with SIGTERM. Wine turns SIGINT into the
# console's Ctrl+C event and has nothing for SIGTERM, so the wrapper passes both on as
# SIGINT: the relay then stops through its console control handler as on Windows.
wrapper="$build/polyrelay-wine"
cat >"$wrapper" <<EOF
#!/usr/bin/env bash
wine "$build/polyrelay.exe" "\$@" &
child=\$!
trap 'kill -INT \$child 2>/dev/null' TERM INT
rc=0
while kill -0 \$child 2>/dev/null; do
    wait \$child && rc=0 || rc=\$?
done
wait \$child 2>/dev/null && rc=0 || rc=\$?
exit \$rc
EOF
chmod +x "$wrapper"

# The usage text names the program by the path Windows gives it (Z:\...\polyrelay.exe under
# Wine), not by the wrapper the tests start; this pytest plugin makes test_cli expect that
# name.
cat >"$build/wine_e2e_plugin.py" <<'PLUGIN'
import os

import pytest


@pytest.fixture(autouse=True)
def windows_program_name(request, monkeypatch):
    name = os.environ.get("POLYRELAY_WINE_PROGRAM")
    if name and callable(getattr(request.module, "program_name", None)):
        monkeypatch.setattr(request.module, "program_name", lambda: name)
PLUGIN

# What runs under Wine: the relay among all client kinds, WebSocket framing, the console
# lines, the usage text, the arena lines, a stop by Ctrl+C, clients that end with a reset
# while others go on, a port in use, and the front
# door (HTTP answers, origin policy, detection, access options, IPv4/IPv6 listening
# addresses). Left out: cases that check Linux's own numbers (errno 98) or signal names
# (SIGTERM, which Windows does not have), the address-space limit, under which Wine itself
# cannot start, and the descriptor limit (RLIMIT_NOFILE and /proc).
e2e_select="not RLIMIT and not address_space and not cannot_be_had and not descriptor_limit \
and not (test_stop_signal_closes_every_client_and_exits_0 and SIGTERM) \
and not test_port_in_use_reports_the_bind_error_and_exits_1"

# The Python the configure chose for the end-to-end tests: one that has their client
# libraries (pytest, websockets), which a pyenv or venv python3 earlier on PATH may not.
python=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -x "$python" ] || python=/usr/bin/python3
begin "e2e tests under Wine"
e2e_rc=0
(cd "$root/tests/e2e" &&
    POLYRELAY_BIN="$wrapper" POLYRELAY_SOURCE="$root" \
    POLYRELAY_WINE_PROGRAM="$(winepath -w "$build/polyrelay.exe" 2>/dev/null)" \
    PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}" \
    "$python" -m pytest -q -p no:cacheprovider -p wine_e2e_plugin -k "$e2e_select" \
        test_cli.py test_relay_matrix.py test_relay_websocket.py test_relay_console.py \
        test_relay_stop.py test_fault_abrupt.py test_front_door.py test_front_door_bind.py) ||
    e2e_rc=$?
end
[ "$e2e_rc" -eq 0 ] || failed=1

[ "$failed" -eq 0 ] && echo ":: [windows] all stages passed"
exit "$failed"
