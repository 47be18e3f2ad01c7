#!/usr/bin/env bash
# Three relays that behave as one room: a two-node NATS cluster on loopback (routes between
# the nodes) and three relays joined to the room "demo", two on the first node and one on
# the second. Prints how to connect clients, then runs until Ctrl+C, which stops
# everything it started and removes its temporary folder. When a part cannot start (a port
# taken, a NATS node that fails) it stops everything with that part's own error lines and
# exit code 1.
#
#   scripts/cluster-demo.sh [FIRST_RELAY_PORT]      relays on 8081, 8082, 8083 by default
#   NATS_PORT=14222 scripts/cluster-demo.sh         NATS clients on 14222 and 14223,
#                                                   routes on NATS_PORT+26 and +27
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
relay_port=${1:-8081}
nats_port=${NATS_PORT:-14222}
room=demo
bin=${POLYRELAY_BIN:-$root/build/polyrelay}

nats_server=$(command -v nats-server || true)
[ -n "$nats_server" ] || [ ! -x /usr/sbin/nats-server ] || nats_server=/usr/sbin/nats-server
if [ -z "$nats_server" ] || [ ! -x "$bin" ]; then
    echo ":: installing what is missing and building the relay"
    "$root/scripts/install-deps.sh"
    (cd "$root" && cmake --preset default >/dev/null &&
        cmake --build --preset default --target polyrelay -j "$(nproc)")
    nats_server=$(command -v nats-server || echo /usr/sbin/nats-server)
fi

work=$(mktemp -d)
pids=()  # what this script started, in order
names=() # and what each is, for the messages
logs=()
cleanup() {
    trap - INT TERM EXIT
    echo
    echo ":: stopping the relays and the NATS nodes"
    # Relays first, so that none of them reports the cluster going away.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill -TERM "${pids[$i]}" 2>/dev/null || true
        wait "${pids[$i]}" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

# Waits until the log of process pid holds text. Fails, showing what the process said, when
# it ends first or after about ten seconds: a relay that cannot bind its port has printed
# why, and that line (which names the port) is what the user needs to see.
wait_for() {
    local file=$1 text=$2 pid=$3 what=$4
    for _ in $(seq 200); do
        grep -qF -- "$text" "$file" 2>/dev/null && return 0
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "!! $what ended before it was ready; it said:" >&2
            tail -n 20 "$file" >&2
            return 1
        fi
        sleep 0.05
    done
    echo "!! $what: no \"$text\" within 10 s; it said:" >&2
    tail -n 20 "$file" >&2
    return 1
}

route1=$((nats_port + 26))
route2=$((nats_port + 27))
nats1=nats://127.0.0.1:$nats_port
nats2=nats://127.0.0.1:$((nats_port + 1))
start_node() {
    local name=$1 port=$2 route=$3 other=$4
    cat >"$work/$name.conf" <<EOF
listen: 127.0.0.1:$port
server_name: $name
cluster {
  name: polyrelay-demo
  listen: 127.0.0.1:$route
  routes: [nats-route://127.0.0.1:$other]
}
EOF
    # A session of its own: Ctrl+C reaches this script alone, which stops the relays first.
    setsid "$nats_server" -c "$work/$name.conf" >"$work/$name.log" 2>&1 &
    pids+=($!)
    names+=("NATS node $name (port $port)")
    logs+=("$work/$name.log")
    wait_for "$work/$name.log" "Server is ready" "$!" "NATS node $name (port $port)"
}
start_node node1 "$nats_port" "$route1" "$route2"
start_node node2 "$((nats_port + 1))" "$route2" "$route1"

# One development certificate for all three relays, so TLS and WSS clients work too.
"$root/scripts/make-dev-cert.sh" "$work/cert" 2 >/dev/null
start_relay() {
    local name=$1 port=$2 seeds=$3
    mkdir -p "$work/$name"
    cp "$work/cert/localhost.pem" "$work/$name/"
    (cd "$work/$name" && exec setsid "$bin" -p "$port" --nats "$seeds" --room "$room") \
        >"$work/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name (port $port)")
    logs+=("$work/$name.log")
    # Listening and joined: the bridge may connect before the port is bound, so both lines.
    wait_for "$work/$name.log" ":: waiting for client connection" "$!" "$name (port $port)"
    wait_for "$work/$name.log" ":: bridge connected" "$!" "$name (port $port)"
}
start_relay relay1 "$relay_port" "$nats1,$nats2"
start_relay relay2 "$((relay_port + 1))" "$nats1,$nats2"
start_relay relay3 "$((relay_port + 2))" "$nats2,$nats1"

cat <<EOF
:: room "$room": three relays on a two-node NATS cluster
   relay1  127.0.0.1:$relay_port    on $nats1 (then $nats2)
   relay2  127.0.0.1:$((relay_port + 1))    on $nats1 (then $nats2)
   relay3  127.0.0.1:$((relay_port + 2))    on $nats2 (then $nats1)

:: connect clients to any of them; what one sends, all the others get:
   nc 127.0.0.1 $relay_port
   /usr/bin/python3 -m websockets ws://127.0.0.1:$((relay_port + 1))/
   openssl s_client -quiet -connect 127.0.0.1:$((relay_port + 2))
   or the demo page each relay serves: http://127.0.0.1:$relay_port/, http://127.0.0.1:$((relay_port + 1))/
   or http://127.0.0.1:$((relay_port + 2))/ in a browser

:: logs in $work (relay1.log ... node2.log); Ctrl+C stops everything
EOF

# Follow the relays' console lines until Ctrl+C (or until a relay ends).
tail -n 0 -F "$work/relay1.log" "$work/relay2.log" "$work/relay3.log" &
tail_pid=$!
started=("${pids[@]}")
pids=("$tail_pid" "${pids[@]}")
wait -n "${started[@]}" || true
for i in "${!started[@]}"; do
    kill -0 "${started[$i]}" 2>/dev/null && continue
    echo "!! ${names[$i]} ended on its own; it said:" >&2
    tail -n 20 "${logs[$i]}" >&2
done
exit 1
