#!/usr/bin/env bash
# The capacity of quorvhost as quorvload --find-capacity finds and confirms it, then checked: a
# plain open-loop run at the confirmed rate must hold (every answer valid, the objective kept),
# and one at 1.2 x that rate should not. One quorvhost over a document root of DIRS directories
# built by quorvkit, on a free loopback port, pinned to SERVER_CPUS; the driver pinned to
# CLIENT_CPUS. Prints each step, each confirming run, the capacity found and the confirmed one,
# and both check runs' verdicts against the objective.
#
#   bench/load/capacity.sh [BUILD_DIR]
#
# Settings (environment): SLO (p99=10ms), STEP (quorvload's default: each step's --duration),
# CONFIRM (quorvload's default: --confirm, the confirming runs' length), WARMUP (2s), CHECK
# (CONFIRM or 30s: the check runs' --duration; 0: no check runs), CONNECTIONS (64), CLIENT_THREADS (3),
# CLIENT_CPUS (0-2), SERVER_WORKERS (2), SERVER_CPUS (4-5), DIRS (10), START (4000:
# --capacity-start). The driver gets more cores than the server, so that the figure is the
# server's: with 6 workers against 2 driver threads the driver ran out first and the figure
# moved with whatever else shared its cores.
set -euo pipefail
name=capacity.sh
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
build=${1:-$top/build}
slo=${SLO:-p99=10ms}
step=${STEP:-}
confirm=${CONFIRM:-}
warmup=${WARMUP:-2s}
check=${CHECK:-${CONFIRM:-30s}}
connections=${CONNECTIONS:-64}
client_threads=${CLIENT_THREADS:-3}
client_cpus=${CLIENT_CPUS:-0-2}
server_workers=${SERVER_WORKERS:-2}
server_cpus=${SERVER_CPUS:-4-5}
dirs=${DIRS:-10}
start=${START:-4000}

for tool in taskset python3; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done
for program in quorvload/quorvload quorvhost/quorvhost kit/quorvkit; do
    [ -x "$build/$program" ] || fail "build $program first"
done

work=$(mktemp -d)
host_pid=
cleanup()
{
    stop_pids "$host_pid"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$build/kit/quorvkit" init "$work/htdocs" --dirs "$dirs" >/dev/null
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
user=()
[ "$(id -u)" = 0 ] && user=(--user root)
taskset -c "$server_cpus" "$build/quorvhost/quorvhost" --listen "127.0.0.1:$port" \
    --docroot "$work/htdocs" --workers "$server_workers" "${user[@]}" >"$work/host.log" 2>&1 &
host_pid=$!
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    kill -0 "$host_pid" 2>/dev/null || fail "quorvhost did not start: $(cat "$work/host.log")"
    sleep 0.1
done

load=(taskset -c "$client_cpus" "$build/quorvload/quorvload" "http://127.0.0.1:$port" --dirs "$dirs"
      -c "$connections" -t "$client_threads" --reset -q)
search=(--find-capacity --slo "$slo" -w "$warmup" --capacity-start "$start")
[ -n "$step" ] && search+=(-d "$step")
[ -n "$confirm" ] && search+=(--confirm "$confirm")
echo "+ quorvload ... ${search[*]}"
"${load[@]}" "${search[@]}" --json "$work/capacity.json" | grep -E '^(step|confirm|capacity)' || true
read -r found capacity < <(python3 -c '
import json, sys
c = json.load(open(sys.argv[1]))["capacity"]
print(int(c["rate"]), int(c.get("confirmed_rate", 0)))' "$work/capacity.json")
[ "$found" -gt 0 ] || fail "no capacity found"
[ "$capacity" -gt 0 ] || fail "the capacity found ($found req/s) was not confirmed"

verdict() {
    python3 - "$1" "$slo" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))
name, bound = sys.argv[2].split("=")
scale = {"us": 1, "ms": 1000, "s": 1000000}
unit = next(u for u in ("us", "ms", "s") if bound.endswith(u))
bound_us = float(bound[: -len(unit)]) * scale[unit]
p = float(name[1:])
# The percentile of all answers from the merged histogram, as quorvload computes it.
key = {50: "p50_us", 90: "p90_us", 99: "p99_us", 99.9: "p99.9_us"}.get(p)
got = r["all"][key] if key else None
kept = r["behind_at_end"] * 1000 <= max(1, r["requests"])
ok = r["passed"] and kept and got is not None and got <= bound_us
print(f"{name} {got / 1000:.2f}ms, passed {r['passed']}, behind {r['behind_at_end']}: "
      f"{'holds' if ok else 'does not hold'} {sys.argv[2]}")
EOF
}
[ "$check" = 0 ] && exit 0
for rate in "$capacity" "$(python3 -c "print(round($capacity * 1.2))")"; do
    echo "+ quorvload ... --rate $rate -d $check -w $warmup"
    "${load[@]}" -d "$check" -w "$warmup" --rate "$rate" --json "$work/rate.json" >/dev/null || true
    echo "at $rate req/s: $(verdict "$work/rate.json")"
done
