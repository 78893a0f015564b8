#!/usr/bin/env bash
# Is the load driver the bottleneck? In one run, against one nginx serving the same static files:
# wrk (the reference), quorvload with validation off and quorvload with validation on, each with
# the same connections and client threads, the client pinned to its own cores and nginx to others,
# so that the client's speed is what is measured. Each is measured ROUNDS times, interleaved; the
# medians are compared. Prints requests per second and the ratios to wrk, and each client's CPU
# time (user and system) per request with wrk's over it, which a busy machine moves far less.
#
#   bench/load/run.sh [BUILD_DIR]
#
# Settings (environment): ROUNDS (3), DURATION seconds (10), CONNECTIONS (64), CLIENT_THREADS (1),
# CLIENT_CPUS (0), SERVER_WORKERS (4), SERVER_CPUS (1-4), COMPARE_BUILD (another build folder:
# its quorvload is measured in the same rounds too, interleaved, and the ratios of this build's
# figures to that one's are printed, so that a change's cost is seen apart from the machine's
# noise).
# wrk fetches /file_set/dir00000/class0_4 (500 bytes); quorvload draws the nine class-0 files of
# directory 0 (100 to 900 bytes, 500 on average), so both move the same bytes per request.
set -euo pipefail
name=run.sh
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
build=${1:-$top/build}
quorvload=$build/quorvload/quorvload
compare=${COMPARE_BUILD:-}
rounds=${ROUNDS:-3}
duration=${DURATION:-10}
connections=${CONNECTIONS:-64}
client_threads=${CLIENT_THREADS:-1}
client_cpus=${CLIENT_CPUS:-0}
server_workers=${SERVER_WORKERS:-4}
server_cpus=${SERVER_CPUS:-1-4}

for tool in wrk nginx taskset python3; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done
[ -x "$quorvload" ] || fail "build quorvload first ($quorvload is missing)"

work=$(mktemp -d)
# nginx's workers run as another user when started by root: they must be able to read the files.
chmod 755 "$work"
nginx_pid=
cleanup()
{
    stop_pids "$nginx_pid"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The file set of one directory: classK_J holds (J+1) x 100 x 10^K bytes, as the kit builds it.
root=$work/htdocs
if [ -x "$build/kit/quorvkit" ]; then
    "$build/kit/quorvkit" init "$root" --dirs 1 >/dev/null
else
    mkdir -p "$root/file_set/dir00000"
    for k in 0 1 2 3; do
        for j in 0 1 2 3 4 5 6 7 8; do
            head -c $(( (j + 1) * 100 * 10 ** k )) /dev/zero | tr '\0' 'q' \
                > "$root/file_set/dir00000/class${k}_$j"
        done
    done
fi

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<EOF
worker_processes $server_workers;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    server { listen 127.0.0.1:$port; root $root; }
}
EOF
taskset -c "$server_cpus" nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    kill -0 "$nginx_pid" 2>/dev/null || fail "nginx did not start: $(cat "$work/error.log")"
    sleep 0.1
done
url=http://127.0.0.1:$port

# Each client's CPU time (user and system) per request it sent, into $work/cpu: unlike the
# rate, it hardly moves when other work on the machine takes the client's cores for a while.
TIMEFORMAT='%U %S'
cpu_per_request() {
    python3 -c 'import sys; u, s = map(float, open(sys.argv[1]).read().split()); print(f"{(u + s) * 1e6 / int(sys.argv[2]):.2f}")' \
        "$work/time" "$1" >"$work/cpu"
}
wrk_rate() {
    { time taskset -c "$client_cpus" wrk -t "$client_threads" -c "$connections" -d "${duration}s" \
        "$url/file_set/dir00000/class0_4" >"$work/wrk.out"; } 2>"$work/time"
    cpu_per_request "$(awk '/requests in/ { print $1 }' "$work/wrk.out")"
    awk '/^Requests\/sec:/ { print $2 }' "$work/wrk.out"
}
load_rate() {
    local program=$quorvload
    if [ "${1:-}" = --other ]; then program=$compare/quorvload/quorvload; shift; fi
    rm -f "$work/r.json"
    if ! { time taskset -c "$client_cpus" "$program" "$url" --mix static=1 --classes 1,0,0,0 \
        --dirs 1 -c "$connections" -t "$client_threads" -d "${duration}s" -w 2s -q \
        --json "$work/r.json" "$@" >"$work/table"; } 2>"$work/time"; then
        cat "$work/table" >&2
        echo "$name: quorvload $* failed" >&2
        return 1
    fi
    # Its requests include the warm-up's, as its CPU time does.
    cpu_per_request "$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["requests"])' "$work/r.json")"
    python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["all"]["rate"])' "$work/r.json"
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Warm nginx and the page cache up once.
taskset -c "$client_cpus" wrk -t 1 -c "$connections" -d 2s "$url/file_set/dir00000/class0_4" >/dev/null

wrk_runs=() off_runs=() on_runs=() other_off_runs=() other_on_runs=()
wrk_cpu=() off_cpu=() on_cpu=() other_off_cpu=() other_on_cpu=()
for round in $(seq "$rounds"); do
    wrk_runs+=("$(wrk_rate)")
    wrk_cpu+=("$(cat "$work/cpu")")
    off_runs+=("$(load_rate --no-validate)") || exit 1
    off_cpu+=("$(cat "$work/cpu")")
    on_runs+=("$(load_rate)") || exit 1
    on_cpu+=("$(cat "$work/cpu")")
    line="round $round: wrk ${wrk_runs[-1]}  quorvload off ${off_runs[-1]}  on ${on_runs[-1]}"
    cpu_line="  CPU us/request: wrk ${wrk_cpu[-1]}  off ${off_cpu[-1]}  on ${on_cpu[-1]}"
    if [ -n "$compare" ]; then
        other_off_runs+=("$(load_rate --other --no-validate)") || exit 1
        other_off_cpu+=("$(cat "$work/cpu")")
        other_on_runs+=("$(load_rate --other)") || exit 1
        other_on_cpu+=("$(cat "$work/cpu")")
        line+="  other build off ${other_off_runs[-1]}  on ${other_on_runs[-1]}"
        cpu_line+="  other build off ${other_off_cpu[-1]}  on ${other_on_cpu[-1]}"
    fi
    echo "$line" >&2
    echo "$cpu_line" >&2
done
wrk=$(median "${wrk_runs[@]}")
off=$(median "${off_runs[@]}")
on=$(median "${on_runs[@]}")
wrk_c=$(median "${wrk_cpu[@]}")
off_c=$(median "${off_cpu[@]}")
on_c=$(median "${on_cpu[@]}")
# The CPU ratio is wrk's CPU per request over the client's: above 1, the client does a request
# with less.
printf '%-34s %12s %8s %8s %12s %10s\n' "client ($connections connections, $client_threads thread(s))" "req/s" "ratio" "target" "CPU us/req" "CPU ratio"
printf '%-34s %12.0f %8s %8s %12.2f %10s\n' "wrk" "$wrk" "1.00" "" "$wrk_c" "1.00"
printf '%-34s %12.0f %8.2f %8s %12.2f %10.2f\n' "quorvload, validation off" "$off" "$(echo "$off / $wrk" | bc -l)" "0.90" "$off_c" "$(echo "$wrk_c / $off_c" | bc -l)"
printf '%-34s %12.0f %8.2f %8s %12.2f %10.2f\n' "quorvload, validation on" "$on" "$(echo "$on / $wrk" | bc -l)" "0.70" "$on_c" "$(echo "$wrk_c / $on_c" | bc -l)"
if [ -n "$compare" ]; then
    other_off=$(median "${other_off_runs[@]}")
    other_on=$(median "${other_on_runs[@]}")
    other_off_c=$(median "${other_off_cpu[@]}")
    other_on_c=$(median "${other_on_cpu[@]}")
    printf '%-34s %12.0f %8.2f %8s %12.2f %10.2f\n' "other build, validation off" "$other_off" "$(echo "$other_off / $wrk" | bc -l)" "" "$other_off_c" "$(echo "$wrk_c / $other_off_c" | bc -l)"
    printf '%-34s %12.0f %8.2f %8s %12.2f %10.2f\n' "other build, validation on" "$other_on" "$(echo "$other_on / $wrk" | bc -l)" "" "$other_on_c" "$(echo "$wrk_c / $other_on_c" | bc -l)"
    printf 'this build / other build: validation off %.3f, validation on %.3f\n' \
        "$(echo "$off / $other_off" | bc -l)" "$(echo "$on / $other_on" | bc -l)"
fi
