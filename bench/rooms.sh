#!/usr/bin/env bash
# Large rooms: one sender of 64-byte messages and thousands of receivers in one room,
# against polyrelay (raw and WebSocket) and the epoll baseline (raw) at the same size.
#
#   bench/rooms.sh [BUILD_DIR]                         (default build-bench)
#   ROOM_SIZES="1000 10000" ROOM_SECS=60 ROOM_KINDS="raw ws" ROOM_RATE=0 bench/rooms.sh
#   ROOM_SECS=3 ROOM_SIZES=1000 bench/rooms.sh         a quick look
#   ROOM_ARGS="--queue 67108864" bench/rooms.sh        polyrelay with other options
#
# Every receiver checks every byte in order (the record stream's sequence numbers). The
# relay runs with its default options, plus -c N when N passes the default connection
# count (1024); each run gets a fresh server, so its memory before the clients connect is
# its start-up size. The generator reads the server's VmRSS before connecting, once all
# are connected and every ROOM_RSS_EVERY seconds (5) while sending: per client is what
# connecting them added, growth is the last sample over the one after connecting.
# ROOM_RATE caps the sender's offer in bytes a second (0: as fast as the server takes it).
# Result lines go to BUILD_DIR/rooms-results.txt; a Markdown table to standard output.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${1:-$root/build-bench}"
sizes="${ROOM_SIZES:-1000 10000}"
secs="${ROOM_SECS:-60}"
kinds="${ROOM_KINDS:-raw ws}"
rate="${ROOM_RATE:-0}"
rss_every="${ROOM_RSS_EVERY:-5}"
py=/usr/bin/python3
results="$build/rooms-results.txt"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPOLYRELAY_BENCH=ON >/dev/null
cmake --build "$build" --target polyrelay loadgen epoll_fanout -j2 >/dev/null
gen="$build/bench/loadgen"

# Each client is a descriptor on both sides: say so before a run fails half-way.
hard="$(ulimit -Hn)"
for n in $sizes; do
    if [ "$hard" != unlimited ] && [ "$hard" -lt $((n + 64)) ]; then
        echo "!! the hard descriptor limit ($hard) is below $n clients; raise it (limits.conf)" >&2
        exit 1
    fi
done
ulimit -n "$hard"

work="$(mktemp -d)"
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start NAME READY-TEXT COMMAND...: runs the server in $work until READY-TEXT shows.
start() {
    local name="$1" ready="$2"
    shift 2
    (cd "$work" && exec "$@" >"$work/$name.log" 2>&1) &
    server_pid=$!
    for _ in $(seq 100); do
        grep -q -- "$ready" "$work/$name.log" 2>/dev/null && return 0
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "!! $name did not start:" >&2
    cat "$work/$name.log" >&2
    exit 1
}

stop() {
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
}

# measure SERVER KIND N: one run of the generator against the server started last.
measure() {
    local server="$1" kind="$2" n="$3" line
    line=$(timeout $((${secs%.*} + 120)) "$gen" -s fanout -k "$kind" -n "$n" -S 64 -t "$secs" \
        -R "$rate" -p "$port" --server-pid "$server_pid" --rss-every "$rss_every" \
        $([ "$server" = epoll ] && echo "-w 100")) || true
    [ -n "$line" ] || line="scenario=fanout kind=$kind clients=$n verified=NO_RESULT"
    echo "server=$server load1=$(cut -d' ' -f1 /proc/loadavg) $line" | tee -a "$results" >&2
}

: >"$results"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for n in $sizes; do
    capacity=()
    [ "$n" -gt 1024 ] && capacity=(-c "$n")
    for kind in $kinds; do
        port=$(free_port)
        start "polyrelay-$kind-$n" ":: waiting for client connection..." \
            "$build/polyrelay" -p "$port" "${capacity[@]}" ${ROOM_ARGS:-}
        measure polyrelay "$kind" "$n"
        if grep -q '^!! ' "$work/polyrelay-$kind-$n.log"; then
            echo "   the relay said: $(grep '^!! ' "$work/polyrelay-$kind-$n.log" | head -3 | tr '\n' ' ')" >&2
        fi
        stop
    done
    port=$(free_port)
    start "epoll-$n" "listening" "$build/bench/epoll_fanout" -p "$port"
    measure epoll raw "$n"
    stop
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

"$py" - "$results" "$secs" "$rate" <<'EOF'
import sys

rows = [dict(p.split("=", 1) for p in line.split() if "=" in p) for line in open(sys.argv[1])]
secs, rate = sys.argv[2], float(sys.argv[3])
offer = "as fast as the server takes them" if rate == 0 else f"offered at {rate:,.0f} B/s"
print(f"One sender of 64-byte messages ({offer}) for {secs} s, every other client receives "
      "and checks every byte. MB is 10^6 bytes, MiB 2^20.")
print()
print("| server | kind | clients | connect s | sender MB/s | delivered MB/s | / epoll raw | "
      "min receiver MB/s | RSS before / connected MiB | per client B | growth KiB | "
      "max MiB | verified |")
print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")


def get(r, k, scale=1.0, digits=1):
    try:
        return f"{float(r[k]) * scale:,.{digits}f}"
    except (KeyError, ValueError):
        return "-"


for r in rows:
    base = next((e for e in rows if e["server"] == "epoll" and e.get("clients") == r.get("clients")
                 and "delivered_MBps" in e), None)
    rel = "-"
    if base and "delivered_MBps" in r and r["server"] != "epoll" and float(base["delivered_MBps"]):
        rel = f"{float(r['delivered_MBps']) / float(base['delivered_MBps']):.2f}x"
    mib = 1 / 1024
    print(f"| {r['server']} | {r.get('kind', '-')} | {r.get('clients', '-')} | {get(r, 'connect_s', 1, 2)} | "
          f"{get(r, 'sent_MBps')} | {get(r, 'delivered_MBps')} | {rel} | {get(r, 'min_rx_MBps', 1, 2)} | "
          f"{get(r, 'rss_before_kib', mib)} / {get(r, 'rss_connected_kib', mib)} | "
          f"{get(r, 'rss_per_client_B', 1, 0)} | {get(r, 'rss_growth_kib', 1, 0)} | "
          f"{get(r, 'rss_max_kib', mib)} | {r.get('verified', '-')} |")
print()
print("RSS samples (KiB, every few seconds from the start of sending):")
for r in rows:
    if "rss_series_kib" in r:
        print(f"- {r['server']} {r.get('kind')} {r.get('clients')}: {r['rss_series_kib']}")
EOF
