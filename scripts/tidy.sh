#!/usr/bin/env bash
# clang-tidy with the checks of .clang-tidy over every first-party source (tests, fuzz
# targets, bench/ and generated sources left out), two files at a time, and over both twins
# of the platform layer: platform/posix and the rest as the default build compiles them,
# platform/win32 as the MinGW-w64 build (the windows preset) compiles them, for the Windows
# target. Any warning fails the run. Each build's compile_commands.json says how each source
# is compiled; it is made first when missing.
#
#   scripts/tidy.sh            every source
#   scripts/tidy.sh FILE...    only these (paths from the repository root; platform/win32/
#                              ones are checked for Windows)
#   TIDY_WINDOWS=0             leaves platform/win32 out (a machine without MinGW-w64)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build="$root/build"
tidy=${CLANG_TIDY:-clang-tidy}
jobs=${TIDY_JOBS:-2}

command -v "$tidy" >/dev/null || { echo "!! $tidy not found (Debian: clang-tidy)" >&2; exit 2; }
[ -f "$build/compile_commands.json" ] || cmake --preset default >/dev/null
windows=${TIDY_WINDOWS:-1}
wbuild="$root/build-windows"
triple=x86_64-w64-mingw32
# The windows preset's configure needs the cross-built OpenSSL (cached after the first
# time; the script installs MinGW-w64 when it is missing); the tests, and with them the
# cross-built GoogleTest, are left to scripts/windows-tests.sh, which turns them back on.
if [ "$windows" = 1 ] && [ ! -f "$wbuild/compile_commands.json" ]; then
    "$root/scripts/build-openssl-mingw.sh" >/dev/null
    cmake --preset windows -DPOLYRELAY_TESTS=OFF >/dev/null
fi

# Sources of the first-party folders in a compile database, tests left out.
folders="app|bridge|config|console|crypto|http|memory|platform|relay|tls|websocket"
sources() { # DB PATTERN
    python3 - "$1" "$root" "$2" <<'PY'
import json, re, sys
db, root, folders = sys.argv[1:]
pattern = re.compile(r"^" + re.escape(root) + r"/(" + folders + r")/.*\.cpp$")
for f in sorted({e["file"] for e in json.load(open(db))}):
    if pattern.match(f) and "/tests/" not in f:
        print(f)
PY
}
linux_files=()
windows_files=()
if [ $# -gt 0 ]; then
    for f in "$@"; do
        case $f in
        platform/win32/* | "$root"/platform/win32/*) windows_files+=("$f") ;;
        *) linux_files+=("$f") ;;
        esac
    done
else
    mapfile -t linux_files < <(sources "$build/compile_commands.json" "$folders")
    [ "$windows" = 1 ] && mapfile -t windows_files < <(sources "$wbuild/compile_commands.json" "platform/win32")
fi
total=$((${#linux_files[@]} + ${#windows_files[@]}))
[ "$total" -gt 0 ] || { echo "!! no sources found in $build/compile_commands.json" >&2; exit 2; }

# The headers a source includes are read through the folders' include roots
# (build/include/relay/relay -> relay): warnings in them count as well.
headers="^$root/(build[^/]*/include/[a-z_]+/)?($folders)/"
echo ":: clang-tidy: ${#linux_files[@]} sources, ${#windows_files[@]} for Windows, $jobs at a time"
start=$SECONDS
status=0
if [ ${#linux_files[@]} -gt 0 ]; then
    printf '%s\0' "${linux_files[@]}" |
        xargs -0 -n1 -P"$jobs" "$tidy" -p "$build" --quiet --warnings-as-errors='*' \
            --header-filter="$headers" 2>/dev/null || status=$?
fi
# The MinGW build's commands name its g++. clang is told the target, and finds the MinGW-w64
# C headers itself, but not Debian's libstdc++ for it (in a folder named 12-posix, which it
# does not take for a version): that g++ says where its C++ headers are.
if [ ${#windows_files[@]} -gt 0 ]; then
    cxx=$(python3 -c 'import json, shlex, sys; print(shlex.split(json.load(open(sys.argv[1]))[0]["command"])[0])' \
        "$wbuild/compile_commands.json")
    cxx_headers=(--extra-arg=-nostdinc++)
    while read -r dir; do
        cxx_headers+=("--extra-arg=-isystem$dir")
    done < <("$cxx" -E -v -x c++ /dev/null 2>&1 | sed -n '/<\.\.\.> search starts/,/End of search/p' |
        grep '/include/c++' | sed 's/^ *//')
    printf '%s\0' "${windows_files[@]}" |
        xargs -0 -n1 -P"$jobs" "$tidy" -p "$wbuild" --quiet --warnings-as-errors='*' \
            --extra-arg-before=--target=$triple "${cxx_headers[@]}" --header-filter="$headers" \
            2>/dev/null || status=$?
fi
echo ":: clang-tidy: $((SECONDS - start)) s, $([ $status -eq 0 ] && echo clean || echo 'warnings above')"
exit $status
