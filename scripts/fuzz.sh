#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target for SECONDS (default 60) against a
# copy of its seed corpus in a temporary directory, as many targets at a time as there are
# cores. Prints one line per target; exits 1 when any target found a crash, a leak, a
# timeout or a broken property. The inputs that did are kept in build-fuzz/findings/.
#
#   scripts/fuzz.sh [SECONDS]
#
# New coverage found during the run stays in the temporary copy: the seed corpora in
# tests/fuzz/corpus/ change only by hand (docs/fuzzing.md).
set -euo pipefail

seconds=${1:-60}
case $seconds in
'' | *[!0-9]*)
    echo "usage: $0 [SECONDS]" >&2
    exit 2
    ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
targets=(decoder handshake encoder config)

# clang and its runtime libraries (libFuzzer, the sanitizers) from Debian.
need_clang() {
    command -v clang++ >/dev/null 2>&1 || return 0
    local dir
    dir=$(clang++ -print-resource-dir 2>/dev/null) || return 0
    [ -n "$(find "$dir" -name 'libclang_rt.fuzzer-x86_64.a' -print -quit 2>/dev/null)" ] || return 0
    return 1
}
if need_clang; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo ":: installing clang and its runtime libraries"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends clang
    major=$(clang++ -dumpversion | cut -d. -f1)
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        "libclang-rt-$major-dev"
fi

start=$SECONDS
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null
echo ":: fuzz targets built in $((SECONDS - start)) s"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings=$root/build-fuzz/findings

# One target: fuzz a copy of its corpus; print its line; leave its exit code in a file.
run_target() {
    local name=$1
    local dir=$work/$name
    mkdir -p "$dir/corpus" "$dir/artifacts"
    cp -R "$root/tests/fuzz/corpus/$name/." "$dir/corpus/"
    local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1
                -print_final_stats=1 -artifact_prefix="$dir/artifacts/")
    [ -f "$root/tests/fuzz/$name.dict" ] && args+=(-dict="$root/tests/fuzz/$name.dict")
    local rc=0
    (cd "$dir" && "$root/build-fuzz/tests/fuzz/fuzz_$name" "${args[@]}" "$dir/corpus" \
        >"$dir/log" 2>&1) || rc=$?
    echo "$rc" >"$dir/rc"
    local runs cov corpus
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1) || true
    cov=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -n 1 | cut -d' ' -f2) || true
    corpus=$(find "$dir/corpus" -type f | wc -l)
    if [ "$rc" -eq 0 ]; then
        printf ':: fuzz_%-10s ok      %s s, %s runs, coverage %s, corpus %s\n' \
            "$name" "$seconds" "${runs:-?}" "${cov:-?}" "$corpus"
        return
    fi
    mkdir -p "$findings/$name"
    cp "$dir/log" "$findings/$name/log"
    cp "$dir"/artifacts/* "$findings/$name/" 2>/dev/null || true
    printf '!! fuzz_%-10s FAILED  exit %s, input and log in %s\n' "$name" "$rc" \
        "$findings/$name"
}

jobs=$(nproc)
for name in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n || true
    done
    run_target "$name" &
done
wait

failed=0
for name in "${targets[@]}"; do
    rc=$(cat "$work/$name/rc" 2>/dev/null || echo 1)
    if [ "$rc" -ne 0 ]; then
        failed=1
        echo "---- fuzz_$name log (end) ----"
        grep -v '^"' "$work/$name/log" | tail -n 40
    fi
done
echo ":: fuzzing took $((SECONDS - start)) s"
exit $failed
