#!/usr/bin/env bash
# What clients that ask for the post log (Fetch) cost the other clients of quorvhost: the rate of
# a dynamic GET alone, beside it while 16 clients Fetch a large post log and read it, and while
# 16 clients Fetch it and never read, in interleaved rounds; and the disk the answers of the
# clients that never read hold in the workers' temporary files, against --max-spool.
set -euo pipefail

usage()
{
    cat <<'EOF'
Usage: bench/host/fetch_clients.sh [options]

Builds a temporary document root with one 4 KB file and a post log of --log-mb MiB (records,
not a sparse file), starts quorvhost on a free loopback port and runs --rounds rounds of three
wrk measurements of the module's dynamic GET of the file:
  alone     nothing else
  reading   while --fetch-clients clients ask for command/Fetch again and again and read each
            answer whole (curl)
  unread    while --fetch-clients clients ask for command/Fetch with a 4 KB receive buffer and
            never read (bench/faults/hold.py unread=N; a connection the server closes is opened
            again at once)
It prints each round (with the requests that were late: not answered within wrk's 2 s), the
medians, the ratios unread/reading (the clients that never read
must cost no more than those that read: at least about 1) and each of them over alone, the
most disk the workers' deleted temporary files held during the unread runs (sampled every
0.25 s) beside --max-spool times the workers, and how many answers the server cut at the limit.

Options:
  --build DIR          build folder with quorvhost/ and quorvext/ (default: build)
  --workers N          quorvhost workers (default: 4)
  --connections N      wrk connections (default: 32)
  --threads N          wrk threads (default: 2)
  --duration SECS      length of each wrk run (default: 8)
  --rounds N           rounds (default: 3)
  --fetch-clients N    Fetch clients of each kind (default: 16)
  --log-mb N           size of the post log in MiB (default: 292)
  --max-spool BYTES    passed to quorvhost (default: quorvhost's own)
  --help               show this text

Cores: quorvhost gets cores 0..N-1 of those this process may use, wrk the next --threads ones,
the Fetch clients the rest (or wrk's when there are none left). The temporary files go to
$TMPDIR (else /tmp): the clients that never read can hold --max-spool times the workers there.
Needs wrk, curl, python3 and taskset.
EOF
}

name=fetch_clients.sh
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
build=$top/build
workers=4
connections=32
threads=2
duration=8
rounds=3
fetchers=16
log_mb=292
max_spool=
while [ $# -gt 0 ]; do
    case $1 in
        --build) build=${2:?}; shift 2 ;;
        --workers) workers=${2:?}; shift 2 ;;
        --connections) connections=${2:?}; shift 2 ;;
        --threads) threads=${2:?}; shift 2 ;;
        --duration) duration=${2:?}; shift 2 ;;
        --rounds) rounds=${2:?}; shift 2 ;;
        --fetch-clients) fetchers=${2:?}; shift 2 ;;
        --log-mb) log_mb=${2:?}; shift 2 ;;
        --max-spool) max_spool=${2:?}; shift 2 ;;
        --help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
done
for n in "$workers" "$connections" "$threads" "$duration" "$rounds" "$fetchers" "$log_mb"; do
    [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "$name: not a positive number: $n" >&2; exit 2; }
done

host=$build/quorvhost/quorvhost
module=$build/quorvext/quorvext.so
[ -x "$host" ] || fail "no built quorvhost in $build (cmake --build $build)"
[ -f "$module" ] || fail "no built module in $build"
for tool in wrk curl python3 taskset; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done

mapfile -t cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }')
[ ${#cpus[@]} -ge $((workers + threads)) ] ||
    fail "${#cpus[@]} cores available, $((workers + threads)) needed (--workers + --threads)"
server_cpus=$(IFS=,; echo "${cpus[*]:0:$workers}")
client_cpus=$(IFS=,; echo "${cpus[*]:$workers:$threads}")
fetch_cpus=$client_cpus
[ ${#cpus[@]} -le $((workers + threads)) ] ||
    fetch_cpus=$(IFS=,; echo "${cpus[*]:$((workers + threads))}")

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvbench.XXXXXX")
server_pid=
helper_pids=()
stop_helpers()
{
    term_pids "${helper_pids[@]}"
    helper_pids=()
}
stop_server()
{
    stop_pids "$server_pid"
    server_pid=
}
cleanup()
{
    stop_helpers
    stop_server
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

chmod 755 "$work"
docroot=$work/htdocs
file=file_set/dir00001/class1_3
mkdir -p "$docroot/file_set/dir00001"
head -c 4096 /dev/zero | tr '\0' 'q' >"$docroot/$file"
# A post log of record-like lines behind its count line.
{
    printf '%10d\n' 0
    (yes '1 127.0.0.1 4242 1 1 2 7 /file_set/dir00001/class1_2 4242 10003 0123456789abcdef' ||
        true) | head -c $((log_mb * 1024 * 1024))
} >"$docroot/post.log"
chmod -R a+rX "$docroot"

free_port()
{
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

as_user=()
[ "$(id -u)" -ne 0 ] || as_user=(--user root)
spool_option=()
[ -z "$max_spool" ] || spool_option=(--max-spool "$max_spool")
port=$(free_port)
taskset -c "$server_cpus" "$host" --listen "127.0.0.1:$port" --docroot "$docroot" \
    --module "$module" --workers "$workers" "${as_user[@]}" "${spool_option[@]}" \
    2>"$work/quorvhost.log" &
server_pid=$!
for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || fail "quorvhost exited at start: $(cat "$work/quorvhost.log")"
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
done
dynamic_url="http://127.0.0.1:$port/quorvext?/$file"
fetch_url="http://127.0.0.1:$port/quorvext?command/Fetch"
page=$(curl -sS --noproxy '*' "$dynamic_url") || fail "no answer from $dynamic_url"
[ ${#page} -gt 4096 ] && ! grep -q 'Error opening file' <<<"$page" ||
    fail "quorvhost did not serve the file: ${page:0:400}"
fetched=$(curl -sS --noproxy '*' -o /dev/null -w '%{size_download}' "$fetch_url") ||
    fail "no Fetch answer"
[ "$fetched" -gt $((log_mb * 1024 * 1024)) ] || fail "the Fetch answer has $fetched bytes"
# --max-spool as quorvhost reads it (k, m, g: times 1024), or its default from its help.
spool_limit=$(python3 -c '
import sys
text = sys.argv[1].strip().lower()
scale = {"k": 1 << 10, "m": 1 << 20, "g": 1 << 30}.get(text[-1:], 1)
print(int(text.rstrip("kmgb") or 0) * scale)' "${max_spool:-0}")
[ -n "$max_spool" ] || spool_limit=$("$host" --help | python3 -c '
import re, sys
m = re.search(r"--max-spool BYTES.*?\(default: (\d+)\)", sys.stdin.read(), re.S)
print(m.group(1) if m else 0)')

# Runs wrk on the dynamic GET; prints "requests/s timeouts" (requests not answered within wrk's
# 2 s: a worker inside a long Fetch holds the connections it has). A non-2xx answer or another
# socket error fails the run.
measure()
{
    local out
    out=$(timeout $((duration + 60)) taskset -c "$client_cpus" \
        wrk -t "$threads" -c "$connections" -d "${duration}s" "$dynamic_url") ||
        fail "wrk failed"
    if grep -q 'Non-2xx' <<<"$out" ||
        grep -Eq 'Socket errors: connect [1-9]|read [1-9]|write [1-9]' <<<"$out"; then
        fail "errors while measuring: $out"
    fi
    awk '/^Requests\/sec:/ { rps = $2 }
         /Socket errors/ { sub(/.*timeout /, ""); timeouts = $0 + 0 }
         END { print rps, timeouts + 0 }' <<<"$out"
}

# The largest sum of the workers' deleted open files (their spools) until SIGTERM, in bytes.
sample_disk()
{
    python3 - "$server_pid" >"$work/disk.out" <<'EOF' &
import os, signal, sys, time
master = sys.argv[1]
most = 0
stop = []
signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
while not stop:
    total = 0
    try:
        with open(f"/proc/{master}/task/{master}/children") as f:
            workers = f.read().split()
    except OSError:
        workers = []
    for pid in workers:
        fds = f"/proc/{pid}/fd"
        try:
            names = os.listdir(fds)
        except OSError:
            continue
        for fd in names:
            try:
                if os.readlink(f"{fds}/{fd}").endswith(" (deleted)"):
                    total += os.stat(f"{fds}/{fd}").st_blocks * 512
            except OSError:
                pass
    most = max(most, total)
    time.sleep(0.25)
print(most)
EOF
    helper_pids+=($!)
}

echo "post log of $log_mb MiB; $workers workers on cores $server_cpus; wrk -t $threads -c $connections -d ${duration}s on cores $client_cpus; $fetchers Fetch clients on cores $fetch_cpus; --max-spool $spool_limit"
alone=() reading=() unread=() disk=()
for round in $(seq "$rounds"); do
    read -r rps alone_late < <(measure)
    alone+=("$rps")

    for i in $(seq "$fetchers"); do
        taskset -c "$fetch_cpus" bash -c 'while :; do curl -s --noproxy "*" -o /dev/null \
            -w "%{size_download}\n" --max-time 120 "$1" || sleep 0.1; done' _ "$fetch_url" \
            >>"$work/reads.out" 2>/dev/null &
        helper_pids+=($!)
    done
    sleep 2  # every client has its first Fetch under way
    : >"$work/reads.out"
    reading_cut_before=$(grep -c 'an answer was cut' "$work/quorvhost.log" || true)
    read -r rps reading_late < <(measure)
    reading+=("$rps")
    fetches=$(wc -l <"$work/reads.out")
    # A Fetch that came short was cut (or the run's end stopped it).
    short=$(awk -v whole=$((log_mb * 1024 * 1024)) '$1 < whole' "$work/reads.out" | wc -l)
    reading_cut=$(($(grep -c 'an answer was cut' "$work/quorvhost.log" || true) - reading_cut_before))
    stop_helpers

    cut_before=$(grep -c 'an answer was cut' "$work/quorvhost.log" || true)
    taskset -c "$fetch_cpus" python3 "$top/bench/faults/hold.py" 127.0.0.1 "$port" \
        "unread=$fetchers" >"$work/hold.out" 2>&1 &
    helper_pids+=($!)
    sample_disk
    sleep 2  # the Fetch answers are made and wait in the workers
    read -r rps unread_late < <(measure)
    unread+=("$rps")
    stop_helpers
    disk+=("$(cat "$work/disk.out")")
    cut=$(($(grep -c 'an answer was cut' "$work/quorvhost.log" || true) - cut_before))
    echo "round $round: alone ${alone[-1]} req/s ($alone_late late); with $fetchers reading Fetch clients ${reading[-1]} ($reading_late late; $fetches Fetches read in ${duration} s, $short of them short, $reading_cut cut at the limit); with $fetchers never reading ${unread[-1]} ($unread_late late; spool files at most $((disk[-1] / 1048576)) MiB, $cut answers cut at the limit)"
    # The server drops the clients that never read at its write timeout; the next round starts
    # after their answers are gone.
    sleep 1
done
stop_server

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
m_alone=$(median "${alone[@]}")
m_reading=$(median "${reading[@]}")
m_unread=$(median "${unread[@]}")
most_disk=$(printf '%s\n' "${disk[@]}" | sort -g | tail -n 1)
echo "medians: alone $m_alone, reading $m_reading, never reading $m_unread req/s"
awk -v a="$m_alone" -v r="$m_reading" -v u="$m_unread" 'BEGIN {
    printf "never reading / reading: %.2f (target: at least about 1)\n", u / r
    printf "reading / alone: %.2f; never reading / alone: %.2f\n", r / a, u / a }'
echo "spool files at most $((most_disk / 1048576)) MiB; limit $((spool_limit / 1048576)) MiB per worker, $((spool_limit * workers / 1048576)) MiB for the $workers workers"
