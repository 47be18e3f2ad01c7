#!/usr/bin/env bash
# A few seconds of each benchmark tool: the load generator against the trivial sink, the
# epoll baseline (with a room of 300 and bench/attackers.py), the Node and Python peers and
# polyrelay, with tiny settings. It proves
# that everything starts and that the generator's checks pass; it measures nothing.
#
#   bench/smoke.sh [BUILD_DIR]     (default build-bench; built here when needed)
#
# Needs what bench/run.sh installs (npm ws under bench/, python3-websockets); it installs
# npm ws itself when missing. Ends with "N passed, N failed" and exits non-zero on any
# failure.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${1:-$root/build-bench}"
py=/usr/bin/python3

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPOLYRELAY_BENCH=ON >/dev/null
cmake --build "$build" --target polyrelay loadgen epoll_fanout bench_sink -j "$(nproc)" >/dev/null
if [ ! -d bench/node_modules/ws ]; then
    (cd bench && npm ci --no-audit --no-fund --silent)
fi
gen="$build/bench/loadgen"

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
scripts/make-dev-cert.sh "$work"

passed=0
failed=0
port=0

free_port() {
    "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

start() {
    local name="$1" ready="$2"
    shift 2
    port=$(free_port)
    local args=("$@")
    args=("${args[@]//@PORT@/$port}")
    (cd "$work" && exec "${args[@]}" >"$work/$name.log" 2>&1) &
    server_pid=$!
    for _ in $(seq 50); do
        grep -q -- "$ready" "$work/$name.log" 2>/dev/null && return 0
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "!! $name did not start:"
    cat "$work/$name.log"
    failed=$((failed + 1))
    return 1
}

stop() {
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
}

check() {
    local name="$1"
    shift
    local line
    if line=$(timeout 30 "$gen" "$@" -p "$port") && [[ "$line" == *verified=ok* ]]; then
        passed=$((passed + 1))
        echo "ok   $name: $line"
    else
        failed=$((failed + 1))
        echo "FAIL $name: ${line:-no result}"
    fi
}

for s in selftest limits; do
    if "$gen" -s "$s" -t 0.2 -K 100 | grep -q verified=ok; then
        passed=$((passed + 1))
        echo "ok   $s"
    else
        failed=$((failed + 1))
        echo "FAIL $s"
    fi
done

if start sink "listening" "$build/bench/bench_sink" -p @PORT@ -S 4096; then
    check "sink raw" -s fanout --sink -k raw -n 3 -t 0.2 -w 50
    check "sink ws" -s fanout --sink -k ws -n 3 -t 0.2 -w 50
    stop
fi
if start epoll "listening" "$build/bench/epoll_fanout" -p @PORT@; then
    check "epoll fanout" -s fanout -k raw -n 3 -t 0.2 -w 50
    check "epoll latency" -s latency -k raw -n 3 -S 64 -K 50 -w 50
    check "epoll connect" -s connect -k raw -C 20 -P 2
    # The large-room and attacker tools, briefly: 300 clients with the server's memory
    # sampled, and two attacker patterns for a second and a half each.
    if line=$(timeout 30 "$gen" -s fanout -k raw -n 300 -S 64 -t 0.5 -R 200000 -w 100 \
        --server-pid "$server_pid" --rss-every 0.2 -p "$port") &&
        [[ "$line" == *verified=ok*rss_per_client_B=* ]]; then
        passed=$((passed + 1))
        echo "ok   epoll room of 300: $line"
    else
        failed=$((failed + 1))
        echo "FAIL epoll room of 300: ${line:-no result}"
    fi
    rows=$(timeout 60 "$py" bench/attackers.py --port "$port" --patterns never-read,slow-90 \
        --secs 1.5 --healthy 1 --rotate-secs 0.5 --stall-secs 0.5 || true)
    if [ "$(grep -c 'every byte in order' <<<"$rows")" -eq 2 ]; then
        passed=$((passed + 1))
        echo "ok   epoll attackers"
    else
        failed=$((failed + 1))
        echo "FAIL epoll attackers: $rows"
    fi
    stop
fi
if start node "listening" node "$root/bench/peers/ws_broadcast.js" @PORT@; then
    check "node fanout" -s fanout -k ws -n 3 -t 0.2 -w 50
    check "node latency" -s latency -k ws -n 3 -S 64 -K 50 -w 50
    check "node connect" -s connect -k ws -C 20 -P 2
    stop
fi
if start node-tls "listening" node "$root/bench/peers/ws_broadcast.js" @PORT@ "$work/localhost.pem"; then
    check "node wss fanout" -s fanout -k wss -n 3 -t 0.2 -w 50
    stop
fi
if start python "listening" "$py" "$root/bench/peers/ws_broadcast.py" @PORT@; then
    check "python fanout" -s fanout -k ws -n 3 -t 0.2 -w 50
    check "python latency" -s latency -k ws -n 3 -S 64 -K 50 -w 50
    stop
fi
if start python-tls "listening" "$py" "$root/bench/peers/ws_broadcast.py" @PORT@ "$work/localhost.pem"; then
    check "python wss fanout" -s fanout -k wss -n 3 -t 0.2 -w 50
    stop
fi
if start polyrelay ":: waiting for client connection..." "$build/polyrelay" -p @PORT@ -L 65507; then
    check "polyrelay raw fanout" -s fanout -k raw -n 3 -t 0.2
    check "polyrelay tls fanout" -s fanout -k tls -n 3 -t 0.2
    check "polyrelay ws fanout" -s fanout -k ws -n 3 -t 0.2
    check "polyrelay wss fanout" -s fanout -k wss -n 3 -t 0.2
    check "polyrelay ws latency" -s latency -k ws -n 3 -S 64 -K 50
    check "polyrelay ws connect" -s connect -k ws -C 20 -P 2
    stop
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
