# What the benchmark scripts share, sourced once they have set `name` (the script's name in
# messages): the checkout's top folder, the failure rule, and the stop of what they started.
# shellcheck shell=bash

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Prints "name: message" on stderr and ends the script with status 1.
fail()
{
    echo "$name: $*" >&2
    exit 1
}

# Stops each PID the script started: SIGTERM to all, up to 10 s of grace each, then SIGKILL,
# and waits for it so that no process outlives the script. Empty arguments are passed over.
stop_pids()
{
    local pid
    for pid in "$@"; do
        [ -z "$pid" ] || kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "$@"; do
        [ -n "$pid" ] || continue
        for _ in $(seq 100); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}

# Ends helper processes the script started (clients, holders), which leave at once on SIGTERM:
# SIGTERM to each, then a wait for each.
term_pids()
{
    local pid
    for pid in "$@"; do
        [ -z "$pid" ] || kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "$@"; do
        [ -z "$pid" ] || wait "$pid" 2>/dev/null || true
    done
}
