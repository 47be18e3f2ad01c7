#!/usr/bin/env bash
# RFC 6455 conformance: the WebSocket fuzzing client's cases (sections 1-7, and 9 with
# messages of at most 1 MiB) from tests/conformance/. First the runner's own checks
# (test_runner.py: its frames, its verdicts against a peer with known faults), then the
# cases three times:
#
#   1. against the python echo server: proves the runner's expectations; any FAILED case
#      fails this script, as does a failing runner check;
#   2. against the relay at its default options, and
#   3. against the relay with -L 65507 (one echo client in the room, a fresh relay per case).
#
# The relay runs print their tables and are report-only: with --gate-relay a FAILED case
# there fails the script too. A relay or echo server that cannot start always fails it.
# Builds nothing: the relay is $POLYRELAY_BIN, or build/polyrelay. Per-case results go to
# build/conformance/*.json.
#
#   scripts/conformance.sh [--gate-relay]
set -euo pipefail

gate_relay=0
for arg in "$@"; do
    case $arg in
    --gate-relay) gate_relay=1 ;;
    *)
        echo "usage: $0 [--gate-relay]" >&2
        exit 2
        ;;
    esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
python=${PYTHON:-/usr/bin/python3}
relay_bin=${POLYRELAY_BIN:-$root/build/polyrelay}
out=$root/build/conformance
runner=tests/conformance/runner.py

if [ ! -x "$relay_bin" ]; then
    echo "!! conformance: no relay binary at $relay_bin (build it, or set POLYRELAY_BIN)" >&2
    exit 2
fi
mkdir -p "$out"

status=0
if ! "$python" -m pytest -q -p no:cacheprovider tests/conformance/test_runner.py; then
    echo "!! conformance: the runner's own checks failed"
    status=1
fi
rc=0
"$python" "$runner" --target echo --json "$out/echo.json" || rc=$?
if [ "$rc" -ne 0 ]; then
    echo "!! conformance: the echo server run did not pass (exit $rc): the runner's expectations are broken"
    status=1
fi

relay_failed=0
for relay_args in "" "-L 65507"; do
    name=relay${relay_args:+${relay_args// /}}
    rc=0
    "$python" "$runner" --target relay --relay-bin "$relay_bin" --relay-args "$relay_args" \
        --json "$out/$name.json" || rc=$?
    case $rc in
    0) ;;
    1) relay_failed=1 ;;
    *)
        echo "!! conformance: the relay run ($name) could not run (exit $rc)"
        status=1
        ;;
    esac
done

if [ "$relay_failed" -eq 1 ]; then
    if [ "$gate_relay" -eq 1 ]; then
        echo "!! conformance: the relay fails cases (gated by --gate-relay)"
        status=1
    else
        echo ":: conformance: the relay fails cases; report only (pass --gate-relay to gate on them)"
    fi
fi
exit "$status"
