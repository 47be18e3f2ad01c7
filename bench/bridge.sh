#!/usr/bin/env bash
# The bridged section of the benchmarks: three relays in one room on one nats-server, clients
# spread over them round-robin by the load generator (-q), next to one relay with the same
# number of clients. Delivered fan-out throughput (one raw sender, 4096-byte messages, every
# receiver's stream verified) and round-trip p50/p99 (64 bytes; the pinger on the first
# relay, the echoer on the second). bench/run.sh calls it; it also runs alone.
#
#   bench/bridge.sh [BUILD_DIR]        default build-bench (built here when needed)
#   BENCH_SECS=1.5 BENCH_RUNS=3        seconds of sending per fan-out run, runs per figure
#
# Result lines go to BUILD_DIR/bridge-results.txt and a table to standard output.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="$(cd "${1:-$root/build-bench}" 2>/dev/null && pwd || echo "${1:-$root/build-bench}")"
secs="${BENCH_SECS:-1.5}"
runs="${BENCH_RUNS:-3}"
trips="${BENCH_TRIPS:-2000}"
py=/usr/bin/python3
results="$build/bridge-results.txt"

nats_server=$(command -v nats-server || echo /usr/sbin/nats-server)
[ -x "$nats_server" ] || "$root/scripts/install-deps.sh"
if [ ! -x "$build/polyrelay" ] || [ ! -x "$build/bench/loadgen" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPOLYRELAY_BENCH=ON -DPOLYRELAY_TESTS=OFF >/dev/null
    cmake --build "$build" --target polyrelay loadgen -j "$(nproc)" >/dev/null
fi
gen="$build/bench/loadgen"

work="$(mktemp -d)"
pids=()
cleanup() {
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[$i]}" 2>/dev/null || true
        wait "${pids[$i]}" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_for() {
    for _ in $(seq 200); do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "!! no \"$2\" in $1" >&2
    cat "$1" >&2
    exit 1
}

nats_port=$(free_port)
"$nats_server" -a 127.0.0.1 -p "$nats_port" >"$work/nats.log" 2>&1 &
pids+=($!)
wait_for "$work/nats.log" "Server is ready"

# relay NAME PORT [ARGS...]: a relay in the background on PORT, ready on return.
relay() {
    local name=$1 port=$2
    shift 2
    mkdir -p "$work/$name"
    (cd "$work/$name" && exec "$build/polyrelay" -p "$port" "$@") >"$work/$name.log" 2>&1 &
    pids+=($!)
    wait_for "$work/$name.log" ":: waiting for client connection..."
}

single=$(free_port)
relay single "$single"
bridged=()
for name in b1 b2 b3; do
    port=$(free_port)
    bridged+=("$port")
    relay "$name" "$port" --nats "nats://127.0.0.1:$nats_port" --room bench
done
for name in b1 b2 b3; do
    wait_for "$work/$name.log" ":: bridge connected"
done
echo ":: resident memory: one relay $(awk '/VmRSS/ {print $2 " kB"}' "/proc/${pids[1]}/status")," \
    "nats-server $(awk '/VmRSS/ {print $2 " kB"}' "/proc/${pids[0]}/status") (before the runs)"
bridged_ports=$(IFS=,; echo "${bridged[*]}")

: >"$results"
# CPU seconds (user + system, all threads) the processes have used so far, summed.
cpu_of() {
    local hz total=0 pid
    hz=$(getconf CLK_TCK)
    for pid in "$@"; do
        total=$(awk -v hz="$hz" -v t="$total" '{ printf "%.3f", t + ($14 + $15) / hz }' "/proc/$pid/stat")
    done
    echo "$total"
}
# run SETUP PORT-ARGS LOADGEN-ARGS...: BENCH_RUNS result lines, each with the CPU time the
# relays and the NATS server spent on it.
run() {
    local setup=$1 ports=$2 relays
    shift 2
    relays=("${pids[1]}")
    [ "$setup" = bridged ] && relays=("${pids[2]}" "${pids[3]}" "${pids[4]}")
    for r in $(seq "$runs"); do
        local r0 n0 line
        r0=$(cpu_of "${relays[@]}")
        n0=$(cpu_of "${pids[0]}")
        line=$(timeout 120 "$gen" $ports "$@" || true)
        echo "setup=$setup run=$r relays_cpu_s=$(awk -v a="$r0" -v b="$(cpu_of "${relays[@]}")" 'BEGIN{printf "%.2f", b-a}')" \
            "nats_cpu_s=$(awk -v a="$n0" -v b="$(cpu_of "${pids[0]}")" 'BEGIN{printf "%.2f", b-a}') $line" |
            tee -a "$results"
    done
}
for n in 8 32; do
    run single "-p $single" -s fanout -k raw -n "$n" -S 4096 -t "$secs"
    run bridged "-q $bridged_ports" -s fanout -k raw -n "$n" -S 4096 -t "$secs"
    run single "-p $single" -s latency -k raw -n "$n" -S 64 -K "$trips"
    run bridged "-q $bridged_ports" -s latency -k raw -n "$n" -S 64 -K "$trips"
done
echo ":: resident memory after the runs: bridged relay $(awk '/VmRSS/ {print $2 " kB"}' "/proc/${pids[2]}/status" 2>/dev/null || echo gone)," \
    "nats-server $(awk '/VmRSS/ {print $2 " kB"}' "/proc/${pids[0]}/status")"
# The bridged relays' closing lines carry what they counted as lost.
for i in 2 3 4; do
    kill "${pids[$i]}" 2>/dev/null || true
    wait "${pids[$i]}" 2>/dev/null || true
done
dropped=$(grep -ho "dropped [0-9]*" "$work"/b?.log | awk '{s += $2} END {print s + 0}')
grep -h "!! bridge dropped" "$work"/b?.log || true

# Medians of the runs, bridged next to single; a run that did not verify counts as 0.
"$py" - "$results" <<'PY'
import re, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    kv = dict(re.findall(r"(\w+)=(\S+)", line))
    if "scenario" not in kv:
        continue
    key = (kv["scenario"], int(kv["clients"]), kv["setup"])
    ok = kv.get("verified") == "ok"
    for k in ("delivered_MBps", "p50_us", "p99_us"):
        if k in kv or k == "delivered_MBps" and kv["scenario"] == "fanout":
            rows.setdefault(key + (k,), []).append(float(kv.get(k, 0)) if ok else 0.0)
    rows.setdefault(key + ("failed",), []).append(0 if ok else 1)
med = {k: statistics.median(v) for k, v in rows.items() if k[-1] != "failed"}
failed = {k: sum(v) for k, v in rows.items() if k[-1] == "failed"}
print("| clients | one relay MB/s | three bridged MB/s | ratio | one relay p50 / p99 ms | bridged p50 / p99 ms | p99 ratio | runs not verified |")
print("|---|---|---|---|---|---|---|---|")
for n in (8, 32):
    get = lambda *k: med.get(k, float("nan"))
    s, b = get("fanout", n, "single", "delivered_MBps"), get("fanout", n, "bridged", "delivered_MBps")
    s50, s99 = get("latency", n, "single", "p50_us") / 1e3, get("latency", n, "single", "p99_us") / 1e3
    b50, b99 = get("latency", n, "bridged", "p50_us") / 1e3, get("latency", n, "bridged", "p99_us") / 1e3
    bad = sum(v for k, v in failed.items() if k[1] == n)
    print(f"| {n} | {s:.0f} | {b:.0f} | {b / s if s else float('nan'):.2f} | {s50:.3f} / {s99:.3f} | "
          f"{b50:.3f} / {b99:.3f} | {b99 / s99 if s99 else float('nan'):.2f} | {bad} |")
PY
echo ":: bridged relays' dropped messages over the whole run: $dropped (from their closing lines)"
