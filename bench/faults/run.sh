#!/usr/bin/env bash
# The fault run: quorvload against quorvhost while, in turn, workers are killed, thousands of
# slow clients hang on, the descriptors run out and (as root) the disk fills up. Prints per
# scenario the share of requests that failed, the time to recover, the post log check and the
# workers' memory, as a table.
set -euo pipefail

usage()
{
    cat <<'EOF'
Usage: bench/faults/run.sh [options] [SCENARIO...]

Builds a temporary document root (quorvkit init --dirs 2) and runs each scenario on a fresh
quorvhost (--listen 127.0.0.1:0, --workers 4) under quorvload (--reset, 64 connections,
4 threads, every answer checked, the post log checked at the end). The fault starts 3 s into the
load and ends 6 s before it does; then the load runs on, so the time to recover is measured
under load.

Scenarios (default: all; "full-disk" needs root and a tmpfs mount, and is skipped otherwise):
  none        no fault: the reference row
  kill        a random worker is killed with SIGKILL every 2 s
  slow        5,000 slow request heads and 1,000 slow bodies (a byte a second), reopened
              whenever the server closes them
  fds         each worker limited to 256 descriptors (ulimit -n), exhausted by idle connections
  full-disk   the document root on a tmpfs that a filler file fills up

Columns:
  requests    answers plus requests that got none
  failed      requests with an error or an answer that failed a check, and their share
  recovery    kill: the longest time from a kill until the master has 4 workers again;
              otherwise the time from the fault's end until a dynamic and a static GET are
              answered 200 again (probed every 20 ms)
  post log    quorvload's post log check: every answered POST recorded exactly once; "ok (N
              failed POSTs not in it)" when the only records missing are those of POSTs whose
              answer failed its checks (an error page), which the module does not log
  RSS max     the largest resident size of any worker during the scenario (sampled each 0.25 s)
  RSS after   the largest worker's resident size 5 s after the fault ended
  busiest     the most connections one worker held, against all the workers' connections,
              at the moment they held the most

Options:
  --build DIR        build folder (default: build)
  --duration SECS    load per scenario (default: 20, at least 12)
  --keep DIR         keep each scenario's quorvload report (SCENARIO.json, SCENARIO.out) and the
                     server's log (SCENARIO.log) in DIR
  --help             show this text

Run it alone on the machine (or under flock with other benchmarks); it takes about 30 s a
scenario. Needs python3 and curl.
EOF
}

name=run.sh
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
build=$top/build
duration=20
keep=
scenarios=()
while [ $# -gt 0 ]; do
    case $1 in
        --build) build=${2:?}; shift 2 ;;
        --duration) duration=${2:?}; shift 2 ;;
        --keep) keep=${2:?}; shift 2 ;;
        --help) usage; exit 0 ;;
        none | kill | slow | fds | full-disk) scenarios+=("$1"); shift ;;
        *) usage >&2; exit 2 ;;
    esac
done
[[ $duration =~ ^[0-9]+$ ]] && [ "$duration" -ge 12 ] || { echo "$name: --duration: at least 12" >&2; exit 2; }
[ ${#scenarios[@]} -gt 0 ] || scenarios=(none kill slow fds full-disk)

host=$build/quorvhost/quorvhost
load=$build/quorvload/quorvload
kit=$build/kit/quorvkit
module=$build/quorvext/quorvext.so
for f in "$host" "$load" "$kit"; do
    [ -x "$f" ] || fail "no built $(basename "$f") in $build (cmake --build $build)"
done
[ -f "$module" ] || fail "no built module in $build"
command -v python3 >/dev/null || fail "python3 is not installed"
command -v curl >/dev/null || fail "curl is not installed"
hold=$top/bench/faults/hold.py

# The slow scenario holds 6,000 connections in this process tree and in the workers.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -ge 8192 ] ||
    fail "the descriptor limit is $(ulimit -n); the slow scenario needs 8192 (ulimit -Hn is $(ulimit -Hn))"

workers=4
fault_start=3
fault_end=$((duration - 6))
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvfaults.XXXXXX")
host_pid=
helper_pids=()
mounted=
stop_all()
{
    term_pids "${helper_pids[@]}"
    helper_pids=()
    stop_pids "$host_pid"
    host_pid=
}
cleanup()
{
    stop_all
    [ -z "$mounted" ] || umount "$mounted" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now_ms() { date +%s%3N; }

"$kit" init "$work/htdocs" --dirs 2 >/dev/null || fail "quorvkit init failed"

# Starts quorvhost on a port of its choosing; sets host_pid and port from its log line.
# $1: document root; $2: descriptor limit of the server (empty: as is).
start_host()
{
    local docroot=$1 nofile=$2 log=$work/host.log
    : >"$log"
    (
        [ -z "$nofile" ] || ulimit -n "$nofile"
        # Run as root, it is told to keep root for its workers (the document root is root's).
        as_user=()
        [ "$(id -u)" -ne 0 ] || as_user=(--user root)
        exec "$host" --listen 127.0.0.1:0 --docroot "$docroot" --module "$module" \
            --workers "$workers" "${as_user[@]}" >"$work/host.out" 2>>"$log"
    ) &
    host_pid=$!
    port=
    for _ in $(seq 300); do
        port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$log" | head -1)
        [ -z "$port" ] || return 0
        kill -0 "$host_pid" 2>/dev/null || fail "quorvhost exited at start: $(cat "$log")"
        sleep 0.1
    done
    fail "quorvhost did not report its port within 30 s: $(cat "$log")"
}

worker_pids() { pgrep -P "$host_pid" || true; }

# Every 0.25 s: "ms pid rss_kB sockets" for each worker (ms the same for one round), until
# killed.
sample()
{
    local pid rss socks t
    while :; do
        t=$(now_ms)
        for pid in $(worker_pids); do
            rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || continue
            socks=$(ls -l "/proc/$pid/fd" 2>/dev/null | grep -c 'socket:' || true)
            echo "$t $pid ${rss:-0} $socks"
        done
        sleep 0.25
    done
}

# Until a dynamic and a static GET are answered 200; prints the milliseconds it took.
probe_recovery()
{
    local from=$1 url=http://127.0.0.1:$port code1 code2
    for _ in $(seq 1500); do
        code1=$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 --noproxy '*' \
            "$url/quorvext?/file_set/dir00000/class0_0" || true)
        code2=$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 --noproxy '*' \
            "$url/file_set/dir00000/class0_0" || true)
        if [ "$code1" = 200 ] && [ "$code2" = 200 ]; then
            echo "$(($(now_ms) - from)) ms"
            return
        fi
        sleep 0.02
    done
    echo "none in 30 s"
}

# Kills a random worker every 2 s from now until the fault's end; prints the longest time until
# the master had all its workers again, and the number of kills, to $work/kills.
kill_workers()
{
    local until=$1 kills=0 longest=0 victim t0 pids
    while [ "$(now_ms)" -lt "$until" ]; do
        mapfile -t pids < <(worker_pids)
        if [ ${#pids[@]} -gt 0 ]; then
            victim=${pids[RANDOM % ${#pids[@]}]}
            t0=$(now_ms)
            kill -KILL "$victim" 2>/dev/null && kills=$((kills + 1))
            for _ in $(seq 500); do
                mapfile -t pids < <(worker_pids)
                if [ ${#pids[@]} -eq "$workers" ] && ! [[ " ${pids[*]} " == *" $victim "* ]]; then
                    break
                fi
                sleep 0.01
            done
            [ $(($(now_ms) - t0)) -le "$longest" ] || longest=$(($(now_ms) - t0))
        fi
        sleep 2
    done
    echo "$kills $longest" >"$work/kills"
}

rows=()
run_scenario()
{
    local scenario=$1 docroot=$work/htdocs nofile= faults=- recovery=- json=$work/$1.json
    local started filler

    if [ "$scenario" = full-disk ]; then
        if [ "$(id -u)" != 0 ]; then
            rows+=("full-disk|skipped: needs root")
            return
        fi
        mkdir -p "$work/tmpfs"
        local need
        need=$(du -sk "$work/htdocs" | awk '{ print $1 }')
        if ! mount -t tmpfs -o "size=$((need + 32768))k" tmpfs "$work/tmpfs" 2>/dev/null; then
            rows+=("full-disk|skipped: cannot mount a tmpfs")
            return
        fi
        mounted=$work/tmpfs
        cp -a "$work/htdocs" "$work/tmpfs/htdocs"
        docroot=$work/tmpfs/htdocs
    fi
    [ "$scenario" != fds ] || nofile=256

    start_host "$docroot" "$nofile"
    sample >"$work/samples" &
    helper_pids+=($!)
    "$load" "http://127.0.0.1:$port" --reset --dirs 2 --connections 64 --threads 4 \
        --duration "${duration}s" --warmup 0s --json "$json" >"$work/load.out" 2>"$work/load.err" &
    local load_pid=$!
    # The measured load begins with quorvload's first progress line.
    for _ in $(seq 600); do
        grep -q . "$work/load.err" 2>/dev/null && break
        kill -0 "$load_pid" 2>/dev/null || break
        sleep 0.05
    done
    started=$(now_ms)
    sleep "$fault_start"
    local end_at=$((started + fault_end * 1000))
    case $scenario in
        kill)
            kill_workers "$end_at"
            read -r faults recovery <"$work/kills"
            faults="$faults kills"
            recovery="$recovery ms"
            ;;
        slow | fds)
            local clients="head=5000 body=1000"
            [ "$scenario" = slow ] || clients="idle=$((workers * 256 + 500))"
            python3 "$hold" 127.0.0.1 "$port" $clients >"$work/hold.out" 2>&1 &
            local hold_pid=$!
            helper_pids+=("$hold_pid")
            faults=$(sed 's/=/ /g' <<<"$clients")
            while [ "$(now_ms)" -lt "$end_at" ]; do sleep 0.1; done
            kill -TERM "$hold_pid" 2>/dev/null || true
            wait "$hold_pid" 2>/dev/null || true
            recovery=$(probe_recovery "$(now_ms)")
            ;;
        full-disk)
            filler=$docroot/filler
            dd if=/dev/zero of="$filler" bs=64k 2>/dev/null || true
            faults="disk full $(($(du -sk "$work/tmpfs" | awk '{ print $1 }') / 1024)) MB"
            while [ "$(now_ms)" -lt "$end_at" ]; do sleep 0.1; done
            rm -f "$filler"
            recovery=$(probe_recovery "$(now_ms)")
            ;;
    esac
    local after_at=$((end_at + 5000))
    wait "$load_pid" || true
    kill -TERM "${helper_pids[0]}" 2>/dev/null || true
    wait "${helper_pids[0]}" 2>/dev/null || true
    helper_pids=()
    [ -s "$json" ] || fail "$scenario: quorvload wrote no report: $(tail -5 "$work/load.err")"

    local figures spread
    figures=$(python3 - "$json" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))
a = r["all"]
requests = a["count"] + a["errors"]
failed = a["errors"] + a["failures"]
share = 100.0 * failed / requests if requests else 0.0
pl = r["validation_failures"]["post-log"]["count"]
# A POST answered with an error page is not in the log, and the check names it missing; the
# log is intact as long as no more are missing than POSTs failed.
failed_posts = r["kinds"]["post"]["failures"]
if not r["post_log_checked"]:
    check = "not checked"
elif pl == 0:
    check = "ok"
elif pl <= failed_posts:
    check = f"ok ({pl} failed POSTs not in it)"
else:
    check = f"{pl} bad"
print(f"{requests}|{failed} ({share:.4f}%)|{check}")
EOF
)
    spread=$(awk -v after="$after_at" '
        { rss = $3; if (rss > max) max = rss
          if ($1 >= after && !seen_after) { at = $1; seen_after = 1 }
          if (seen_after && $1 == at && rss > after_rss) after_rss = rss
          tot[$1] += $4; if ($4 > top[$1]) top[$1] = $4 }
        END { for (t in tot) if (tot[t] > best) { best = tot[t]; busiest = top[t] }
              printf "%.1f MB|%s|%d of %d\n", max / 1024,
                  seen_after ? sprintf("%.1f MB", after_rss / 1024) : "-", busiest, best }
    ' "$work/samples")
    rows+=("$scenario|$faults|$figures|$recovery|$spread")
    stop_all
    if [ -n "$mounted" ]; then
        umount "$mounted"
        mounted=
    fi
    if [ -n "$keep" ]; then
        mkdir -p "$keep"
        cp "$json" "$keep/$scenario.json"
        cp "$work/load.out" "$keep/$scenario.out"
        cp "$work/host.log" "$keep/$scenario.log"
    fi
}

echo "quorvhost --workers $workers; quorvload --reset --dirs 2 -c 64 -t 4 -d ${duration}s; fault from ${fault_start} s to ${fault_end} s"
for s in "${scenarios[@]}"; do
    echo "running $s ..." >&2
    run_scenario "$s"
done

echo
{
    echo "scenario|fault|requests|failed (share)|post log|recovery|RSS max|RSS after|busiest worker"
    for r in "${rows[@]}"; do
        IFS='|' read -r sc fa rq fl pl rc rm ra bz <<<"$r"
        if [ -z "$rq" ]; then
            echo "$sc|$fa"
        else
            echo "$sc|$fa|$rq|$fl|$pl|$rc|$rm|$ra|$bz"
        fi
    done
} | column -t -s '|'
