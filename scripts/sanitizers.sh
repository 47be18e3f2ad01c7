#!/usr/bin/env bash
# Builds the asan (AddressSanitizer + UndefinedBehaviorSanitizer) and tsan (ThreadSanitizer)
# presets (their POLYRELAY_SANITIZE puts the flags on every target of the project, see
# cmake/sanitizers.cmake) and runs the unit and end-to-end tests under each. A sanitizer
# report fails the test that caused it: the unit tests abort on the first report, the
# end-to-end tests fail on a report in the relay's output. Exits 1 when any test failed.
#
#   scripts/sanitizers.sh [asan|tsan]...   (default: both)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(asan tsan)
jobs=$(nproc)
# The fault and soak tests (label fault) drive the relay at full load with time limits;
# under the sanitizers' slowdown they measure the sanitizer more than the relay, so they
# run here only when asked: SANITIZE_FAULT_TESTS=1 scripts/sanitizers.sh
exclude=(-LE fault)
[ "${SANITIZE_FAULT_TESTS:-0}" = 1 ] && exclude=()
# The sanitized relay runs several times slower: the end-to-end tests stretch their time
# limits by this factor (tests/e2e/conftest.py). A loaded machine may ask for more.
export POLYRELAY_TIME_SCALE="${POLYRELAY_TIME_SCALE:-3}"

failed=0
for preset in "${presets[@]}"; do
    case $preset in
    asan | tsan) ;;
    *)
        echo "usage: $0 [asan|tsan]..." >&2
        exit 2
        ;;
    esac
    start=$SECONDS
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs" >/dev/null
    built=$((SECONDS - start))
    rc=0
    ctest --preset "$preset" -L '^(unit|e2e)$' "${exclude[@]}" -j "$jobs" || rc=$?
    if [ "$rc" -eq 0 ]; then
        echo ":: $preset: passed (build $built s, tests $((SECONDS - start - built)) s)"
    else
        echo "!! $preset: FAILED (build $built s, tests $((SECONDS - start - built)) s)"
        failed=1
    fi
done
exit $failed
