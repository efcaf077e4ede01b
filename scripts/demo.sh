#!/bin/sh
# Runs the gateway's main job from this checkout, without root rights:
# gwmonitor starting gwsyslogd, gwipcsrv and gwrun under TESSALD_ROOT=demo/run,
# with a simulated sensor and a watcher script making data flow.
#
#   sh scripts/demo.sh          install, build, start; Ctrl-C stops everything
#   sh scripts/demo.sh start    the same
#   sh scripts/demo.sh stop     stops a running demo (from another terminal)
#   sh scripts/demo.sh status   shows whether it runs
#
# TESSALD_IPC_PORT chooses the router port (default 4242, or the next free one).
set -e
cd "$(dirname "$0")/.."
TOP=$(pwd)
ROOT="$TOP/demo/run"
BUILD="${TESSALD_DEMO_BUILD:-$TOP/build}"
BIN="$BUILD/bin"
PIDFILE="$ROOT/var/run/tessald/gwmonitor.pid"
GROUPFILE="$ROOT/demo.pgid"
PORTFILE="$ROOT/demo.port"
MONLOG="$ROOT/gwmonitor.log"
EVENTLOG="$ROOT/var/log/tessald/eventlog.csv"

say() { printf '%s\n' "$*"; }

# A live process (an exited child not yet reaped counts as gone).
alive() {
    [ -n "$1" ] && kill -0 "$1" 2>/dev/null && ! grep -qs '^State:[[:space:]]*Z' "/proc/$1/status"
}

monitor_pid() {
    [ -f "$GROUPFILE" ] && cat "$GROUPFILE" || true
}

# Does any process remain in the demo's process group?
group_alive() {
    [ -n "$1" ] && ps -e -o pgid=,stat= 2>/dev/null |
        awk -v g="$1" '$1 == g && $2 !~ /^Z/ { found = 1 } END { exit !found }'
}

port_busy() {
    hex=$(printf '%04X' "$1")
    cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk -v p=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { f = 1 } END { exit !f }'
}

stop_demo() {
    pgid=$(monitor_pid)
    if [ -z "$pgid" ]; then
        say "demo: not running"
        return 0
    fi
    if alive "$pgid"; then
        say "demo: stopping gwmonitor ($pgid) and the processes it started ..."
        kill -TERM "$pgid" 2>/dev/null || true
        # gwmonitor stops its children (SIGQUIT, SIGKILL from the sixth second)
        # within 30 seconds, then ends.
        i=0
        while alive "$pgid" && [ $i -lt 400 ]; do
            sleep 0.1
            i=$((i + 1))
        done
    fi
    # Whatever is left of the group the demo started goes now.
    if group_alive "$pgid"; then
        kill -s KILL -- "-$pgid" 2>/dev/null || true
        i=0
        while group_alive "$pgid" && [ $i -lt 50 ]; do
            sleep 0.1
            i=$((i + 1))
        done
    fi
    rm -f "$GROUPFILE" "$ROOT"/var/run/tessald/*.pid
    if group_alive "$pgid"; then
        say "demo: some processes of group $pgid did not stop"
        return 1
    fi
    say "demo: stopped; nothing left running"
}

status_demo() {
    pgid=$(monitor_pid)
    if alive "$pgid"; then
        say "demo: running (gwmonitor pid $pgid, port $(cat "$PORTFILE" 2>/dev/null))"
        ps -o pid=,args= -g "$pgid" 2>/dev/null | sed 's/^/  /'
    else
        say "demo: not running"
    fi
}

build_demo() {
    sh scripts/deps.sh
    if [ ! -f "$BUILD/CMakeCache.txt" ]; then
        cmake -S . -B "$BUILD" -DTESSALD_BENCH=OFF
    fi
    targets="gwmonitor gwsyslogd gwipcsrv gwrun gwsh gwrtdb gwipcdbg chronoctl bitwise chronodb"
    if [ -f demo/rules.json ] && [ -f demo/scripts/rules.lua ]; then
        targets="$targets rules"
    fi
    # shellcheck disable=SC2086
    cmake --build "$BUILD" -j"$(nproc)" --target $targets
}

write_config() {
    mkdir -p "$ROOT/tmp" "$ROOT/etc/tessald" "$ROOT/var/run/tessald" "$ROOT/var/log/tessald" \
        "$ROOT/var/chronodb" "$ROOT/usr/share/tessald/scripts"
    conf="$ROOT/etc/tessald/tessald.conf"
    sed -e "s|@BIN@|$BIN|g" -e "s|@BUILD@|$BUILD|g" -e "s|@DEMO@|$TOP/demo|g" -e "s|@ROOT@|$ROOT|g" demo/tessald.conf.in >"$conf"
    if [ -f demo/rules.json ] && [ -f demo/scripts/rules.lua ]; then
        {
            echo "# Rules engine with the demo rule graph."
            echo "gwrunPlugin=rules"
            echo "gwrunScript=rules"
        } >>"$conf"
    fi
}

start_demo() {
    if alive "$(monitor_pid)"; then
        say "demo: already running; 'sh scripts/demo.sh stop' first"
        exit 1
    fi
    build_demo
    rm -f "$GROUPFILE" "$ROOT"/var/run/tessald/*.pid "$ROOT/tmp/logfifo" "$ROOT/tmp/watchdogfifo" \
        "$ROOT"/var/log/tessald/eventlog*.csv "$ROOT"/var/run/tessald/crash
    write_config

    PORT=${TESSALD_IPC_PORT:-}
    if [ -z "$PORT" ]; then
        PORT=4242
        while port_busy "$PORT"; do PORT=$((PORT + 1)); done
    elif port_busy "$PORT"; then
        say "demo: port $PORT is in use; choose another with TESSALD_IPC_PORT"
        exit 1
    fi
    echo "$PORT" >"$PORTFILE"

    # A session of its own: the terminal's Ctrl-C reaches only this script,
    # which then stops the monitor; the group id names everything started.
    TESSALD_ROOT="$ROOT" TESSALD_IPC_PORT="$PORT" setsid "$BIN/gwmonitor" -f -c >"$MONLOG" 2>&1 </dev/null &
    mpid=$!
    echo "$mpid" >"$GROUPFILE"

    say "demo: waiting for the gateway to come up ..."
    i=0
    until alive "$(cat "$ROOT/var/run/tessald/gwrun.pid" 2>/dev/null)"; do
        if ! alive "$mpid" || [ $i -ge 300 ]; then
            say "demo: the gateway did not start; see $MONLOG"
            tail -n 20 "$MONLOG" || true
            stop_demo
            exit 1
        fi
        sleep 0.1
        i=$((i + 1))
    done
    sleep 1

    cat <<EOF

The demo gateway runs (gwmonitor pid $mpid): gwsyslogd, gwipcsrv on port $PORT, gwrun.
Every 2 s the sensor script publishes demo.temperature and demo.humidity and
stores the humidity; the watcher raises demo.alarm above 25 degrees and logs
it; the rule graph averages the temperature into a store, publishes a
one-minute average and raises _alarm above 25 degrees.

Attach the shell from another terminal:
    TESSALD_ROOT=$ROOT TESSALD_IPC_PORT=$PORT $BIN/gwsh
Read tags (the rule graph publishes a one-minute average):
    TESSALD_ROOT=$ROOT TESSALD_IPC_PORT=$PORT $BIN/gwrtdb get demo.temperature
    TESSALD_ROOT=$ROOT TESSALD_IPC_PORT=$PORT $BIN/gwrtdb get demo.temperature.avg1min
Watch the rule graph and the stores:
    TESSALD_ROOT=$ROOT TESSALD_IPC_PORT=$PORT $BIN/gwsh -c rules
    $BIN/chronoctl querylastjs $ROOT/var/chronodb/demo-temperature
    $BIN/chronoctl querylastjs $ROOT/var/chronodb/1/demo/humidity
Event log:   $EVENTLOG
Monitor log: $MONLOG
Try a crash: kill -9 \$(cat $ROOT/var/run/tessald/gwrun.pid)  (the set restarts)
Stop:        Ctrl-C here, or sh scripts/demo.sh stop

Event log follows:
EOF
    tail -n +1 -F "$EVENTLOG" 2>/dev/null &
    tailpid=$!
    trap 'kill "$tailpid" 2>/dev/null || true; trap - INT TERM; echo; stop_demo; exit 0' INT TERM
    while alive "$mpid"; do
        sleep 1
    done
    kill "$tailpid" 2>/dev/null || true
    say "demo: gwmonitor has ended"
    stop_demo
}

case "${1:-start}" in
start) start_demo ;;
stop) stop_demo ;;
status) status_demo ;;
*)
    say "usage: sh scripts/demo.sh [start|stop|status]"
    exit 2
    ;;
esac
