#!/usr/bin/env bash
# Benchmarks polyrelay against the servers its users would otherwise pick, and writes
# docs/performance.md with its plot docs/performance.png.
#
#   bench/run.sh            the full run, about 15 minutes on 2 cores
#   BENCH_SECS=1 BENCH_RUNS=1 bench/run.sh    a shorter, rougher run
#
# It installs what is missing (Debian packages, npm ws under bench/), builds the relay
# and the tools in build-bench/ (Release), then starts each server in turn on a loopback
# port, runs every scenario that server's protocol allows BENCH_RUNS times, and records
# the server's CPU time from /proc around each run. Raw result lines stay in
# build-bench/bench-results.txt; bench/report.py turns them into the page.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
secs="${BENCH_SECS:-1.5}"
runs="${BENCH_RUNS:-3}"
build="$root/build-bench"
results="$build/bench-results.txt"
py=/usr/bin/python3   # Debian's, the one with python3-websockets

# --- what the run needs -----------------------------------------------------------------
packages=(g++ cmake make libssl-dev openssl python3 python3-websockets gnuplot-nox)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node may come from another packaging that ships npm inside it: ask for the commands.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
    echo ":: installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ ! -d bench/node_modules/ws ]; then
    (cd bench && npm ci --no-audit --no-fund --silent)
fi

echo ":: building in build-bench/ (Release)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPOLYRELAY_BENCH=ON -DPOLYRELAY_TESTS=OFF >/dev/null
cmake --build "$build" --target polyrelay loadgen epoll_fanout bench_sink -j "$(nproc)" >/dev/null
gen="$build/bench/loadgen"

work="$(mktemp -d)"
server_pid=""
all_pids=()   # every server started, so an interrupted run leaves none behind
cleanup() {
    for pid in "${all_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
scripts/make-dev-cert.sh "$work"

# A free loopback port: the kernel picks one for a bound socket, which is then closed.
free_port() {
    "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# CPU seconds (user + system, all threads) the process has used so far.
cpu_of() {
    awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$1/stat"
}

# start NAME READY-TEXT COMMAND...: runs the server in $work until READY-TEXT shows; the
# server becomes the one measure() uses, and use NAME switches back to it later.
declare -A pid_of port_of
start() {
    local name="$1" ready="$2"
    shift 2
    (cd "$work" && exec "$@" >"$work/$name.log" 2>&1) &
    server_pid=$!
    all_pids+=("$server_pid")
    pid_of[$name]=$server_pid
    port_of[$name]=$port
    for _ in $(seq 100); do
        grep -q -- "$ready" "$work/$name.log" 2>/dev/null && return 0
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "!! $name did not start:"
    cat "$work/$name.log"
    exit 1
}

use() {
    server_pid="${pid_of[$1]}"
    port="${port_of[$1]}"
}

# stop [NAME]: ends the named server, or the current one.
stop() {
    [ $# -eq 0 ] || use "$1"
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
}

# measure SERVER LABEL LOADGEN-ARGS...: one result line per run, with the server's CPU
# and the machine's 1-minute load average when the run ended (other work on the machine
# shows there, and a figure taken under high load can be told apart).
failures=0
measure() {
    local server="$1" label="$2"
    shift 2
    for run in $(seq "$runs"); do
        local before after line
        before=$(cpu_of "$server_pid")
        if ! line=$(timeout 120 "$gen" "$@" -p "$port"); then
            failures=$((failures + 1))
            echo "!! $server $label run $run: ${line:-no result}" >&2
        fi
        after=$(cpu_of "$server_pid")
        [ -n "$line" ] || line="scenario=${2:-?} verified=FAILED"
        echo "server=$server variant=$label run=$run server_cpu_s=$(awk -v a="$before" -v b="$after" 'BEGIN{printf "%.3f", b-a}') load1=$(cut -d' ' -f1 /proc/loadavg) $line" |
            tee -a "$results"
    done
}

# both LOADGEN-ARGS...: one run of polyrelay (default options) then one of the epoll
# baseline, BENCH_RUNS times, so the two are compared under the same load.
both() {
    local saved="$runs"
    runs=1
    for _ in $(seq "$saved"); do
        use polyrelay
        measure polyrelay default "$@"
        use epoll
        measure epoll - "$@" -w 100
    done
    runs="$saved"
}

fanout_sizes="2 4 8 16 32"
: >"$results"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
started="$(date -u '+%Y-%m-%d %H:%M UTC')"

echo ":: machine limits and the generator's own ceiling"
port=0
for run in $(seq "$runs"); do
    echo "server=machine variant=limits run=$run server_cpu_s=0 $("$gen" -s limits -t "$secs" -S 64)" | tee -a "$results"
done
port=$(free_port)
start sink "listening" "$build/bench/bench_sink" -p "$port" -S 4096
for n in 8 32; do
    measure sink ceiling -s fanout --sink -k raw -n "$n" -S 4096 -t "$secs" -w 100
    measure sink ceiling -s fanout --sink -k ws -n "$n" -S 4096 -t "$secs" -w 100
done
stop

# The headline: polyrelay as users run it, with its default options, interleaved run by
# run with the epoll baseline (raw TCP only; WebSocket rows are compared with its raw).
echo ":: polyrelay, default options, and the epoll raw fan-out baseline"
port=$(free_port)
start polyrelay ":: waiting for client connection..." "$build/polyrelay" -p "$port"
port=$(free_port)
start epoll "listening" "$build/bench/epoll_fanout" -p "$port"
for n in $fanout_sizes; do
    both -s fanout -k raw -n "$n" -S 4096 -t "$secs"
    use polyrelay
    measure polyrelay default -s fanout -k ws -n "$n" -S 4096 -t "$secs"
done
for n in 2 8 32; do
    both -s fanout -k raw -n "$n" -S 64 -t "$secs"
    use polyrelay
    measure polyrelay default -s fanout -k ws -n "$n" -S 64 -t "$secs"
done
use polyrelay
for n in 8 32; do
    measure polyrelay default -s fanout -k ws -n "$n" -S 1048576 -t "$secs"
    # Plain and encrypted back to back, so the TLS ratios compare runs under the same load.
    measure polyrelay default -s fanout -k raw -n "$n" -S 4096 -t "$secs"
    measure polyrelay default -s fanout -k tls -n "$n" -S 4096 -t "$secs"
    measure polyrelay default -s fanout -k ws -n "$n" -S 4096 -t "$secs"
    measure polyrelay default -s fanout -k wss -n "$n" -S 4096 -t "$secs"
done
for n in 2 32; do
    both -s latency -k raw -n "$n" -S 64 -K 2000
    use polyrelay
    measure polyrelay default -s latency -k ws -n "$n" -S 64 -K 2000
done
both -s connect -k raw -C 1000 -P 4
use polyrelay
for k in tls ws wss; do
    measure polyrelay default -s connect -k "$k" -C 1000 -P 4
done
stop polyrelay
stop epoll

# The tuned second column: a larger packet length, which also sizes the socket buffers.
echo ":: polyrelay -L 65507"
port=$(free_port)
start polyrelay-L65507 ":: waiting for client connection..." "$build/polyrelay" -p "$port" -L 65507
for n in $fanout_sizes; do
    measure polyrelay L65507 -s fanout -k raw -n "$n" -S 4096 -t "$secs"
    measure polyrelay L65507 -s fanout -k ws -n "$n" -S 4096 -t "$secs"
done
for n in 8 32; do
    measure polyrelay L65507 -s fanout -k ws -n "$n" -S 64 -t "$secs"
done
stop

# One receiver stops reading 2 s in; the relay drops it after its send time-out (5 s
# here) and the healthy receivers' rate is taken before, during and after. One run each:
# a run lasts 12 s.
echo ":: polyrelay with one stalled receiver (--send-timeout 5)"
port=$(free_port)
start polyrelay-stall ":: waiting for client connection..." "$build/polyrelay" -p "$port" --send-timeout 5
saved_runs="$runs"
runs=1
for k in raw ws; do
    measure polyrelay stall5 -s fanout -k "$k" -n 8 -S 4096 -t 12 -T 2
done
runs="$saved_runs"
stop

# BENCH_PEERS=""  leaves out the Node and Python servers, BENCH_BRIDGE=0 the NATS bridge.
for peer in ${BENCH_PEERS-node python}; do
    for tls in 0 1; do
        port=$(free_port)
        cert=()
        [ "$tls" = 1 ] && cert=("$work/localhost.pem")
        if [ "$peer" = node ]; then
            start "node-ws$tls" "listening" node "$root/bench/peers/ws_broadcast.js" "$port" "${cert[@]}"
        else
            start "python-ws$tls" "listening" "$py" "$root/bench/peers/ws_broadcast.py" "$port" "${cert[@]}"
        fi
        if [ "$tls" = 1 ]; then
            for n in 8 32; do
                measure "$peer" - -s fanout -k wss -n "$n" -S 4096 -t "$secs" -w 100
            done
            measure "$peer" - -s connect -k wss -C 1000 -P 4
        else
            for n in $fanout_sizes; do
                measure "$peer" - -s fanout -k ws -n "$n" -S 4096 -t "$secs" -w 100
            done
            # Python at 32 clients needs half a minute to deliver what 64-byte messages
            # queue up in the kernel's buffers: 8 clients show its rate well enough.
            sizes64="8 32"
            [ "$peer" = python ] && sizes64="8"
            for n in $sizes64; do
                measure "$peer" - -s fanout -k ws -n "$n" -S 64 -t "$secs" -w 100
            done
            for n in 2 32; do
                measure "$peer" - -s latency -k ws -n "$n" -S 64 -K 2000 -w 100
            done
            measure "$peer" - -s connect -k ws -C 1000 -P 4
        fi
        stop
    done
done

if [ "${BENCH_BRIDGE:-1}" = 1 ]; then
    echo ":: three relays bridged over NATS next to one relay (bench/bridge.sh)"
    BENCH_SECS="$secs" BENCH_RUNS="$runs" bench/bridge.sh "$build" || failures=$((failures + 1))
fi

# Versions for the page.
{
    echo "cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
    echo "cores=$(nproc)"
    echo "kernel=$(uname -r)"
    echo "compiler=$(c++ --version | head -1)"
    echo "openssl=$(openssl version)"
    echo "node=$(node --version)"
    echo "ws=$(node -p 'require("'"$root"'/bench/node_modules/ws/package.json").version')"
    echo "python=$("$py" --version 2>&1)"
    echo "websockets=$("$py" -c 'import websockets; print(websockets.__version__)')"
    echo "polyrelay=$(git -C "$root" rev-parse --short HEAD)"
    echo "started=$started"
    echo "load_before=$load_before"
    echo "load_after=$(cut -d' ' -f1-3 /proc/loadavg)"
    echo "secs=$secs"
    echo "runs=$runs"
} >"$build/bench-versions.txt"

# The large rooms and the attacker patterns join the page when their results are here.
"$py" "$root/bench/report.py" "$results" "$build/bench-versions.txt" "$root/docs" \
    "$build/rooms-results.txt" "$build/attackers.md"
echo ":: wrote docs/performance.md and docs/performance.png ($failures failed runs)"
