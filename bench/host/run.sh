#!/usr/bin/env bash
# The host's dynamic and static GETs against a static reference: wrk against quorvhost for a
# dynamic GET of a 4 KB file through the module and a static GET of the same file, then against
# nginx serving the file statically with the same number of workers (sendfile on, access log
# off), in the same run; optionally a second quorvhost build the same way (--compare-build).
# lighttpd and, where installed, h2o serve the same file as further static peers, and the host's
# figures are set against the fastest of them. With --fetch, a Fetch of a large post log from the
# host against nginx sending the same file. With --rounds, the whole run is repeated and the
# medians are reported.
# Servers and wrk are pinned to disjoint cores. Prints requests/s, p50 and p99 and the ratios. With
# --slow-clients, also the host's rate while slow and never-reading clients are connected, as a
# ratio to its rate without them. Then the access log's cost: the dynamic GET with --access-log
# and without it, in interleaved rounds, as the ratio of the medians.
set -euo pipefail

usage()
{
    cat <<'EOF'
Usage: bench/host/run.sh [options]

Builds a temporary document root with one 4 KB file, starts quorvhost and nginx on free
loopback ports (one after the other, each alone on the server cores), runs wrk against a
dynamic GET of the file through quorvhost, a static GET of it from quorvhost and a static GET
of it from nginx, prints requests/s, p50 and p99 of each and the ratios to nginx's static
GET, and stops the servers. lighttpd (and h2o, when it is installed) serve the same file with
the same number of workers, access log off, and the host's static and dynamic rates are
printed as ratios to the fastest of these static peers (targets 1.1 and 1.3), its dynamic p99
as a ratio to nginx's (target at most 1.1).

Options:
  --build DIR        build folder with quorvhost/ and quorvext/ (default: build)
  --compare-build DIR  a second build folder (of another commit, say) whose quorvhost is
                     measured the same way in the same run, for a before/after figure
  --workers N        worker processes of each server (default: 2)
  --connections N    wrk connections (default: 64)
  --threads N        wrk threads (default: 4)
  --duration SECS    length of each wrk run (default: 10)
  --size BYTES       size of the served file (default: 4096)
  --rounds N         make the whole run N times, one after the other, so that the machine's
                     other load falls on every server alike; print each run, then the median
                     of each figure and the ratios of the medians (default: 1)
  --fetch            also a Fetch of a post log of --fetch-size bytes (real bytes, in the page
                     cache) from quorvhost, against nginx sending the same file: the median
                     MB/s of three downloads of each by one client (bench/host/download.py)
                     and the ratio (target 1.0). Needs python3.
  --fetch-size BYTES the Fetch's post log (default: 1073741824, 1 GiB)
  --log-rounds N     rounds of the dynamic GET without and with --access-log (a file in the
                     temporary folder), each on a fresh quorvhost, interleaved; prints the
                     median rate with the log over the median without it (target 0.95);
                     0 leaves them out (default: 3)
  --slow-clients     after the host's first measurement, three rounds of: the host alone,
                     then the host while 32 clients send POST bodies a byte a second and 16 ask
                     for a Fetch of a 64 MB post log and never read (bench/faults/hold.py
                     body=32 unread=16); prints the median rate with them over the median
                     without them (target 0.9). Needs python3.
  --help             show this text

Cores: the servers get cores 0..N-1 of those this process may use, wrk the next --threads ones;
there must be enough of them.
EOF
}

name=run.sh
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
build=$top/build
workers=2
connections=64
threads=4
duration=10
size=4096
slow_clients=0
log_rounds=3
compare=
rounds=1
fetch=0
fetch_size=1073741824
passed=()  # the options again, --rounds left out, for the runs of --rounds
while [ $# -gt 0 ]; do
    case $1 in
        --rounds) rounds=${2:?}; shift 2; continue ;;
        --fetch) fetch=1 ;;
        --fetch-size) fetch_size=${2:?} ;;
    esac
    case $1 in
        --fetch | --slow-clients | --help) passed+=("$1") ;;
        *) passed+=("$1" "${2:-}") ;;
    esac
    case $1 in
        --fetch) shift ;;
        --fetch-size) shift 2 ;;
        --build) build=${2:?}; shift 2 ;;
        --compare-build) compare=${2:?}; shift 2 ;;
        --workers) workers=${2:?}; shift 2 ;;
        --connections) connections=${2:?}; shift 2 ;;
        --threads) threads=${2:?}; shift 2 ;;
        --duration) duration=${2:?}; shift 2 ;;
        --size) size=${2:?}; shift 2 ;;
        --slow-clients) slow_clients=1; shift ;;
        --log-rounds) log_rounds=${2:?}; shift 2 ;;
        --help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
done
for n in "$workers" "$connections" "$threads" "$duration" "$size" "$rounds" "$fetch_size"; do
    [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "$name: not a positive number: $n" >&2; exit 2; }
done
[[ $log_rounds =~ ^[0-9]+$ ]] || { echo "$name: not a number: $log_rounds" >&2; exit 2; }

host=$build/quorvhost/quorvhost
module=$build/quorvext/quorvext.so
[ -x "$host" ] || fail "no built quorvhost in $build (cmake --build $build)"
[ -f "$module" ] || fail "no built module in $build"
if [ -n "$compare" ]; then
    [ -x "$compare/quorvhost/quorvhost" ] && [ -f "$compare/quorvext/quorvext.so" ] ||
        fail "no built quorvhost and module in $compare"
fi
nginx=$(PATH=$PATH:/usr/sbin:/usr/local/sbin command -v nginx) ||
    fail "nginx is not installed (apt-get install nginx)"
command -v wrk >/dev/null || fail "wrk is not installed (apt-get install wrk)"
command -v taskset >/dev/null || fail "taskset is not installed (apt-get install util-linux)"
[ "$slow_clients" = 0 ] && [ "$fetch" = 0 ] || command -v python3 >/dev/null ||
    fail "python3 is not installed (apt-get install python3)"
if [ "$slow_clients" = 1 ] && [ "$fetch" = 1 ]; then
    echo "$name: --fetch and --slow-clients each need their own post log: make two runs" >&2
    exit 2
fi
lighttpd=$(PATH=$PATH:/usr/sbin:/usr/local/sbin command -v lighttpd) ||
    fail "lighttpd is not installed (apt-get install lighttpd)"
h2o=$(PATH=$PATH:/usr/sbin:/usr/local/sbin command -v h2o) || h2o=

# A wrk latency ("787.00us", "4.64ms", "1.02s") in milliseconds.
to_ms()
{
    awk -v t="$1" 'BEGIN {
        v = t + 0
        if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v += 0; else if (t ~ /s$/) v *= 1000
        printf "%.3f", v }'
}

# The host's figures against the peers': from the variables of one run, or of the medians.
print_peer_ratios()
{
    local best=nginx best_rps=$nginx_rps
    awk -v a="$lighttpd_rps" -v b="$best_rps" 'BEGIN { exit !(a > b) }' &&
        best=lighttpd best_rps=$lighttpd_rps
    if [ -n "${h2o_rps:-}" ] && awk -v a="$h2o_rps" -v b="$best_rps" 'BEGIN { exit !(a > b) }'; then
        best=h2o best_rps=$h2o_rps
    fi
    echo "fastest static peer: $best"
    awk -v h="$static_rps" -v n="$best_rps" -v peer="$best" \
        'BEGIN { printf "ratio quorvhost static/%s static  %10.4f (target 1.1)\n", peer, h / n }'
    awk -v h="$host_rps" -v n="$best_rps" -v peer="$best" \
        'BEGIN { printf "ratio quorvhost dynamic/%s static %10.4f (target 1.3)\n", peer, h / n }'
    awk -v h="$(to_ms "$host_p99")" -v n="$(to_ms "$nginx_p99")" \
        'BEGIN { printf "ratio quorvhost dynamic p99/nginx p99 %8.4f (target at most 1.1)\n", h / n }'
    awk -v h="$(to_ms "$static_p99")" -v n="$(to_ms "$nginx_p99")" \
        'BEGIN { printf "ratio quorvhost static p99/nginx p99 %9.4f\n", h / n }'
    if [ "$fetch" = 1 ]; then
        awk -v h="$host_fetch" -v n="$nginx_fetch" \
            'BEGIN { printf "ratio quorvhost Fetch/nginx same file %8.4f (target 1.0)\n", h / n }'
    fi
}

# --rounds: the whole run made again and again, then the median of every figure (requests/s,
# p50 and p99 each on their own, MB/s), the peer ratios of those medians, and the median of each
# ratio the runs printed.
if [ "$rounds" -gt 1 ]; then
    rows=$(mktemp "${TMPDIR:-/tmp}/quorvbench-rounds.XXXXXX")
    trap 'rm -f "$rows"' EXIT
    for round in $(seq "$rounds"); do
        echo "--- round $round of $rounds"
        out=$("$0" "${passed[@]}") || fail "round $round failed"
        echo "$out"
        # "get|name|requests/s|p50 ms|p99 ms", "rate|name|MB/s" and "ratio|text|value" lines;
        # the peer ratios at the end of a run are made again from the medians.
        peers=0
        while IFS= read -r line; do
            label=$(sed 's/ *$//' <<<"${line:0:32}")
            read -r -a fields <<<"${line:32}"
            if [[ $line == "fastest static peer"* ]]; then
                peers=1
            elif [[ $line == ratio* ]]; then
                [ "$peers" = 0 ] || continue
                label=$(sed -E 's/ +[0-9.]+( .*)?$//' <<<"$line")
                read -r value _ <<<"${line:${#label}}"
                printf 'ratio|%s|%s\n' "$label" "$value" >>"$rows"
            elif [ ${#fields[@]} -eq 2 ] && [ "${fields[1]}" = MB/s ]; then
                printf 'rate|%s|%s\n' "$label" "${fields[0]}" >>"$rows"
            elif [ ${#fields[@]} -eq 3 ] && [[ ${fields[0]} =~ ^[0-9.]+$ ]]; then
                printf 'get|%s|%s|%s|%s\n' "$label" "${fields[0]}" "$(to_ms "${fields[1]}")" \
                    "$(to_ms "${fields[2]}")" >>"$rows"
            fi
        done <<<"$out"
    done
    # The median of the numbers on stdin, one a line.
    median_of_lines() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
    echo "--- medians of $rounds rounds"
    printf '%-32s %12s %10s %10s\n' "" "requests/s" "p50" "p99"
    while IFS= read -r label; do
        rps=$(awk -F'|' -v l="$label" '$1 == "get" && $2 == l { print $3 }' "$rows" | median_of_lines)
        p50=$(awk -F'|' -v l="$label" '$1 == "get" && $2 == l { print $4 }' "$rows" | median_of_lines)
        p99=$(awk -F'|' -v l="$label" '$1 == "get" && $2 == l { print $5 }' "$rows" | median_of_lines)
        printf '%-32s %12.2f %8.3fms %8.3fms\n' "$label" "$rps" "$p50" "$p99"
        case $label in
            "quorvhost dynamic GET") host_rps=$rps host_p99=${p99}ms ;;
            "quorvhost static GET") static_rps=$rps static_p99=${p99}ms ;;
            "nginx static GET") nginx_rps=$rps nginx_p99=${p99}ms ;;
            "lighttpd static GET") lighttpd_rps=$rps ;;
            "h2o static GET") h2o_rps=$rps ;;
        esac
    done < <(awk -F'|' '$1 == "get" && !seen[$2]++ { print $2 }' "$rows")
    while IFS= read -r label; do
        rate=$(awk -F'|' -v l="$label" '$1 == "rate" && $2 == l { print $3 }' "$rows" | median_of_lines)
        printf '%-32s %12.1f MB/s\n' "$label" "$rate"
        case $label in
            "quorvhost Fetch of the post log") host_fetch=$rate ;;
            "nginx GET of the same file") nginx_fetch=$rate ;;
        esac
    done < <(awk -F'|' '$1 == "rate" && !seen[$2]++ { print $2 }' "$rows")
    print_peer_ratios
    echo "--- the runs' own ratios, median of $rounds"
    while IFS= read -r label; do
        value=$(awk -F'|' -v l="$label" '$1 == "ratio" && $2 == l { print $3 }' "$rows" | median_of_lines)
        printf '%-44s %10.4f\n' "$label" "$value"
    done < <(awk -F'|' '$1 == "ratio" && !seen[$2]++ { print $2 }' "$rows")
    exit 0
fi

# The cores this process may use, in order; servers first, then the client.
mapfile -t cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }')
[ ${#cpus[@]} -ge $((workers + threads)) ] ||
    fail "${#cpus[@]} cores available, $((workers + threads)) needed (--workers + --threads)"
server_cpus=$(IFS=,; echo "${cpus[*]:0:$workers}")
client_cpus=$(IFS=,; echo "${cpus[*]:$workers:$threads}")
# The slow clients get a core of their own when there is one.
hold_pin=()
[ ${#cpus[@]} -le $((workers + threads)) ] || hold_pin=(taskset -c "${cpus[$((workers + threads))]}")

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvbench.XXXXXX")
server_pid=
hold_pid=
stop_hold()
{
    term_pids "$hold_pid"
    hold_pid=
}
stop_server()
{
    stop_pids "$server_pid"
    server_pid=
}
cleanup()
{
    stop_hold
    stop_server
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# nginx's workers may run as another user: the root must be readable by all.
chmod 755 "$work"
docroot=$work/htdocs
file=file_set/dir00001/class1_3
mkdir -p "$docroot/file_set/dir00001"
head -c "$size" /dev/zero | tr '\0' 'q' >"$docroot/$file"
printf '%10d\n' 0 >"$docroot/post.log"
# The never-reading clients' Fetch: a 64 MB log, made at once (its count line, then a hole).
[ "$slow_clients" = 0 ] || truncate -s 64M "$docroot/post.log"
# The timed Fetch's log: real bytes, written once, so that both servers read it from the page
# cache (lines of a record's width after the count line).
if [ "$fetch" = 1 ]; then
    # (yes ends on the broken pipe once head has what it wants.)
    { printf '%10d\n' 0; yes "$(printf '%0138d' 0)" || true; } | head -c "$fetch_size" >"$docroot/post.log"
    # Written out before anything is measured: the kernel's writeback of a gigabyte of dirty
    # pages otherwise runs during the first measurement (the host's dynamic GET), and gave it a
    # p99 of 1 to 4 ms where a run without --fetch gave 0.45 ms.
    sync "$docroot/post.log"
fi
chmod -R a+rX "$docroot"

free_port()
{
    perl -MIO::Socket::INET -e \
        'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => 0)->sockport'
}

await_port()
{
    local port=$1 what=$2
    for _ in $(seq 100); do
        kill -0 "$server_pid" 2>/dev/null || fail "$what exited at start: $(cat "$work"/*.log 2>/dev/null)"
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
        sleep 0.1
    done
    fail "$what did not listen within 10 s"
}

# Downloads a path from 127.0.0.1:port three times on the first client core; prints the
# median MB/s. A short body or another status than 200 fails the run.
download()
{
    local out
    out=$(timeout 600 taskset -c "${cpus[$workers]}" python3 "$top/bench/host/download.py" \
        127.0.0.1 "$1" "$2" 3) || fail "download of $2 failed"
    awk '{ print $3 }' <<<"$out"
}

# Runs wrk on a URL; prints "requests/s p50 p99". Any error or non-2xx answer fails the run.
measure()
{
    local out
    out=$(timeout $((duration + 60)) taskset -c "$client_cpus" \
        wrk -t "$threads" -c "$connections" -d "${duration}s" --latency "$1") ||
        fail "wrk failed on $1"
    if grep -Eq 'Non-2xx|Socket errors' <<<"$out"; then
        fail "errors while measuring $1: $out"
    fi
    awk '/^Requests\/sec:/ { rps = $2 }
         $1 == "50%" { p50 = $2 }
         $1 == "99%" { p99 = $2 }
         END { print rps, p50, p99 }' <<<"$out"
}

echo "file of $size bytes; $workers workers on cores $server_cpus; wrk -t $threads -c $connections -d ${duration}s on cores $client_cpus"

# A quorvhost build, with the dynamic GET checked once before the timing: the dynamic GET, then
# the static GET of the same file (the figure beside nginx's). Run as root, it is told to keep
# root for its workers (the temporary document root is root's). Sets <prefix>_dynamic and
# <prefix>_static to "requests/s p50 p99"; for the build under test (prefix host), the slow
# client rounds follow when asked for.
as_user=()
[ "$(id -u)" -ne 0 ] || as_user=(--user root)
measure_host()
{
    local prefix=$1 program=$2 module_file=$3 port dynamic_url page dynamic static
    port=$(free_port)
    taskset -c "$server_cpus" "$program" --listen "127.0.0.1:$port" --docroot "$docroot" \
        --module "$module_file" --workers "$workers" "${as_user[@]}" 2>"$work/quorvhost.log" &
    server_pid=$!
    await_port "$port" quorvhost
    dynamic_url="http://127.0.0.1:$port/quorvext?/$file"
    if command -v curl >/dev/null; then
        page=$(curl -sS --noproxy '*' "$dynamic_url") || fail "no answer from $dynamic_url"
        if [ ${#page} -le "$size" ] || grep -q 'Error opening file' <<<"$page"; then
            fail "quorvhost did not serve the file: ${page:0:400}"
        fi
        page=$(curl -sS --noproxy '*' "http://127.0.0.1:$port/$file") || fail "no static answer"
        [ ${#page} -eq "$size" ] || fail "quorvhost did not serve the static file whole"
    fi
    dynamic=$(measure "$dynamic_url") || exit 1
    static=$(measure "http://127.0.0.1:$port/$file") || exit 1
    printf -v "${prefix}_dynamic" '%s' "$dynamic"
    printf -v "${prefix}_static" '%s' "$static"
    if [ "$fetch" = 1 ]; then
        printf -v "${prefix}_fetch" '%s' "$(download "$port" "/quorvext?command/Fetch")" || exit 1
    fi
    if [ "$prefix" = host ]; then
    if [ "$slow_clients" = 1 ]; then
        # Rounds without and with the slow clients, interleaved, so that a change in the machine's
        # other load falls on both; the medians are compared.
        without=() with=()
        for round in 1 2 3; do
            read -r rps _ < <(measure "$dynamic_url")
            without+=("$rps")
            "${hold_pin[@]}" python3 "$top/bench/faults/hold.py" 127.0.0.1 "$port" body=32 unread=16 \
                >"$work/hold.out" 2>&1 &
            hold_pid=$!
            for _ in $(seq 100); do
                grep -q '^held' "$work/hold.out" && break
                kill -0 "$hold_pid" 2>/dev/null || fail "hold.py ended: $(cat "$work/hold.out")"
                sleep 0.1
            done
            grep -q '^held' "$work/hold.out" || fail "hold.py did not open its connections within 10 s"
            sleep 2  # the 16 Fetch answers are made and wait in the workers
            read -r rps _ < <(measure "$dynamic_url")
            with+=("$rps")
            closed=$(tail -n 1 "$work/hold.out")
            stop_hold
            echo "round $round: ${without[-1]} requests/s without the slow clients, ${with[-1]} with them ($closed)"
        done
    fi
    fi
    stop_server
}
measure_host host "$host" "$module"
read -r host_rps host_p50 host_p99 <<<"$host_dynamic"
read -r static_rps static_p50 static_p99 <<<"$host_static"
if [ -n "$compare" ]; then
    measure_host other "$compare/quorvhost/quorvhost" "$compare/quorvext/quorvext.so"
    read -r other_rps other_p50 other_p99 <<<"$other_dynamic"
    read -r other_static_rps other_static_p50 other_static_p99 <<<"$other_static"
fi

# The access log's cost: the same dynamic GET on a fresh quorvhost without the log and with it,
# interleaved so that a change in the machine's other load falls on both.
log_off=() log_on=()
for round in $(seq "$log_rounds"); do
    for mode in off on; do
        port=$(free_port)
        log_args=()
        [ "$mode" = off ] || log_args=(--access-log "$work/access.log")
        taskset -c "$server_cpus" "$host" --listen "127.0.0.1:$port" --docroot "$docroot" \
            --module "$module" --workers "$workers" "${as_user[@]}" "${log_args[@]}" \
            2>>"$work/quorvhost.log" &
        server_pid=$!
        await_port "$port" quorvhost
        read -r rps _ < <(measure "http://127.0.0.1:$port/quorvext?/$file")
        stop_server
        if [ "$mode" = off ]; then
            log_off+=("$rps")
        else
            log_on+=("$rps")
            # Every request of the run left its line (wrk's last ones may be cut off mid-way).
            lines=$(wc -l <"$work/access.log")
            [ "$lines" -gt 0 ] || fail "the access log stayed empty"
            rm -f "$work/access.log"
        fi
    done
    echo "access log round $round: ${log_off[-1]} requests/s without it, ${log_on[-1]} with it ($lines lines)"
done

# nginx, the static reference, alone on the same cores.
port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000000;
    keepalive_timeout 60;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$port;
        root $docroot;
    }
}
EOF
taskset -c "$server_cpus" "$nginx" -c "$work/nginx.conf" -p "$work/nginx" &
server_pid=$!
await_port "$port" nginx
read -r nginx_rps nginx_p50 nginx_p99 < <(measure "http://127.0.0.1:$port/$file")
if [ "$fetch" = 1 ]; then
    nginx_fetch=$(download "$port" /post.log) || exit 1
fi
stop_server

# lighttpd, alone on the same cores: as many worker processes, access log off (none is
# configured), keep-alive to its longest.
port=$(free_port)
cat >"$work/lighttpd.conf" <<EOF
server.document-root = "$docroot"
server.bind = "127.0.0.1"
server.port = $port
server.max-worker = $workers
server.pid-file = "$work/lighttpd.pid"
server.errorlog = "$work/lighttpd-error.log"
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 60
EOF
# In a session of its own: its master ends its workers with a signal to its whole process group.
taskset -c "$server_cpus" setsid "$lighttpd" -D -f "$work/lighttpd.conf" &
server_pid=$!
await_port "$port" lighttpd
read -r lighttpd_rps lighttpd_p50 lighttpd_p99 < <(measure "http://127.0.0.1:$port/$file")
stop_server

# h2o, where it is installed: as many threads as the others have workers, no access log.
h2o_rps=
if [ -n "$h2o" ]; then
    port=$(free_port)
    {
        echo "num-threads: $workers"
        echo "pid-file: $work/h2o.pid"
        echo "error-log: $work/h2o-error.log"
        # As root it would otherwise change to a user that may not read the temporary root.
        [ "$(id -u)" -ne 0 ] || echo "user: root"
        echo "listen:"
        echo "  host: 127.0.0.1"
        echo "  port: $port"
        echo "hosts:"
        echo "  default:"
        echo "    paths:"
        echo "      /:"
        echo "        file.dir: $docroot"
    } >"$work/h2o.conf"
    taskset -c "$server_cpus" "$h2o" -c "$work/h2o.conf" >"$work/h2o.log" 2>&1 &
    server_pid=$!
    await_port "$port" h2o
    read -r h2o_rps h2o_p50 h2o_p99 < <(measure "http://127.0.0.1:$port/$file")
    stop_server
fi

printf '%-32s %12s %10s %10s\n' "" "requests/s" "p50" "p99"
printf '%-32s %12.2f %10s %10s\n' "quorvhost dynamic GET" "$host_rps" "$host_p50" "$host_p99"
printf '%-32s %12.2f %10s %10s\n' "quorvhost static GET" "$static_rps" "$static_p50" "$static_p99"
if [ -n "$compare" ]; then
    printf '%-32s %12.2f %10s %10s\n' "--compare-build dynamic GET" "$other_rps" "$other_p50" "$other_p99"
    printf '%-32s %12.2f %10s %10s\n' "--compare-build static GET" "$other_static_rps" \
        "$other_static_p50" "$other_static_p99"
fi
printf '%-32s %12.2f %10s %10s\n' "nginx static GET" "$nginx_rps" "$nginx_p50" "$nginx_p99"
printf '%-32s %12.2f %10s %10s\n' "lighttpd static GET" "$lighttpd_rps" "$lighttpd_p50" "$lighttpd_p99"
[ -z "$h2o_rps" ] || printf '%-32s %12.2f %10s %10s\n' "h2o static GET" "$h2o_rps" "$h2o_p50" "$h2o_p99"
if [ "$fetch" = 1 ]; then
    printf '%-32s %12.1f MB/s\n' "quorvhost Fetch of the post log" "$host_fetch"
    [ -z "$compare" ] || printf '%-32s %12.1f MB/s\n' "--compare-build Fetch" "$other_fetch"
    printf '%-32s %12.1f MB/s\n' "nginx GET of the same file" "$nginx_fetch"
fi
awk -v h="$host_rps" -v n="$nginx_rps" 'BEGIN { printf "ratio quorvhost dynamic/nginx static %10.4f (target 0.8)\n", h / n }'
awk -v h="$static_rps" -v n="$nginx_rps" 'BEGIN { printf "ratio quorvhost static/nginx static  %10.4f\n", h / n }'
if [ -n "$compare" ]; then
    awk -v h="$other_static_rps" -v n="$nginx_rps" \
        'BEGIN { printf "ratio compare static/nginx static   %10.4f\n", h / n }'
    awk -v h="$static_rps" -v o="$other_static_rps" \
        'BEGIN { printf "ratio quorvhost static/compare static %8.4f\n", h / o }'
fi
# The middle value (the lower of the two middle ones for an even count).
median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }
if [ "$log_rounds" -gt 0 ]; then
    off_rps=$(median "${log_off[@]}")
    on_rps=$(median "${log_on[@]}")
    printf '%-32s %12.2f\n' "dynamic GET, no access log" "$off_rps"
    printf '%-32s %12.2f\n' "dynamic GET, access log" "$on_rps"
    awk -v a="$on_rps" -v b="$off_rps" 'BEGIN {
        printf "ratio with/without access log   %10.4f (target 0.95)\n", a / b }'
fi
if [ "$slow_clients" = 1 ]; then
    slow_rps=$(median "${with[@]}")
    base_rps=$(median "${without[@]}")
    printf '%-28s %12.2f\n' "quorvhost, no slow clients" "$base_rps"
    printf '%-28s %12.2f\n' "quorvhost, slow clients" "$slow_rps"
    awk -v s="$slow_rps" -v b="$base_rps" 'BEGIN {
        printf "ratio with/without slow clients %10.4f (target 0.9)\n", s / b }'
fi
print_peer_ratios
