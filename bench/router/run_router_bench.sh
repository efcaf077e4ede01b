#!/bin/sh
# Routes 200,000 40-byte messages from one client to another through gwipcsrv
# and through a mosquitto broker (QoS 0) on loopback, then measures
# request/reply round trips through each.
#   run_router_bench.sh [build-dir] [messages]
set -eu
BUILD=${1:-$(dirname "$0")/../../build}
COUNT=${2:-200000}
BIN=$BUILD/bin
[ -x "$BIN/gwipcsrv" ] && [ -x "$BIN/router_bench" ] || { echo "build gwipcsrv and router_bench first" >&2; exit 1; }

WORK=$(mktemp -d /tmp/router-bench.XXXXXX)
ROUTER_PID=; BROKER_PID=
cleanup() {
    [ -n "$ROUTER_PID" ] && kill "$ROUTER_PID" 2>/dev/null || true
    [ -n "$BROKER_PID" ] && kill "$BROKER_PID" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

freeport() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
waitport() {
    i=0
    while ! python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),0.2)" 2>/dev/null; do
        i=$((i+1)); [ $i -lt 100 ] || { echo "nothing listens on $1" >&2; exit 1; }; sleep 0.05
    done
}

mkdir -p "$WORK/root/var/run/tessald" "$WORK/root/tmp" "$WORK/root/etc/tessald"
IPC_PORT=$(freeport)
TESSALD_ROOT=$WORK/root TESSALD_IPC_PORT=$IPC_PORT "$BIN/gwipcsrv" -f -c >"$WORK/router.log" 2>&1 &
ROUTER_PID=$!

MQTT_PORT=$(freeport)
cat >"$WORK/mosquitto.conf" <<CONF
listener $MQTT_PORT 127.0.0.1
allow_anonymous true
persistence false
max_queued_messages 0
set_tcp_nodelay true
log_dest none
CONF
mosquitto -c "$WORK/mosquitto.conf" >"$WORK/broker.log" 2>&1 &
BROKER_PID=$!

waitport "$IPC_PORT"
waitport "$MQTT_PORT"
"$BIN/router_bench" ipc "$IPC_PORT" "$COUNT"
"$BIN/router_bench" mqtt "$MQTT_PORT" "$COUNT"
