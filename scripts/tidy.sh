#!/usr/bin/env bash
# clang-tidy with the checks of .clang-tidy over every first-party source of the default
# build (tests, fuzz targets, bench/ and generated sources left out), two files at a time.
# Any warning fails the run. The default build's compile_commands.json says how each source
# is compiled; it is made first when missing.
#
#   scripts/tidy.sh            every source
#   scripts/tidy.sh FILE...    only these (paths from the repository root)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build="$root/build"
tidy=${CLANG_TIDY:-clang-tidy}
jobs=${TIDY_JOBS:-2}

command -v "$tidy" >/dev/null || { echo "!! $tidy not found (Debian: clang-tidy)" >&2; exit 2; }
[ -f "$build/compile_commands.json" ] || cmake --preset default >/dev/null

folders="app|bridge|config|console|crypto|http|memory|platform|relay|tls|websocket"
if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(python3 - "$build/compile_commands.json" "$root" "$folders" <<'PY'
import json, re, sys
db, root, folders = sys.argv[1:]
pattern = re.compile(r"^" + re.escape(root) + r"/(" + folders + r")/.*\.cpp$")
for f in sorted({e["file"] for e in json.load(open(db))}):
    if pattern.match(f):
        print(f)
PY
)
fi
[ ${#files[@]} -gt 0 ] || { echo "!! no sources found in $build/compile_commands.json" >&2; exit 2; }

echo ":: clang-tidy: ${#files[@]} sources, $jobs at a time"
start=$SECONDS
status=0
printf '%s\0' "${files[@]}" |
    xargs -0 -n1 -P"$jobs" "$tidy" -p "$build" --quiet --warnings-as-errors='*' \
        --header-filter="^$root/($folders)/" 2>/dev/null || status=$?
echo ":: clang-tidy: $((SECONDS - start)) s, $([ $status -eq 0 ] && echo clean || echo 'warnings above')"
exit $status
