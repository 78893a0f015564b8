#!/usr/bin/env bash
# quorvhost against nginx -> FastCGI -> quorvhost, compared with quorvload compare: over one
# document root built by quorvkit, a quorvhost serving HTTP, and nginx serving the file set
# itself in front of a second quorvhost's FastCGI listener, all on free loopback ports. Two
# quorvhosts, because the module keeps the SERVER_SOFTWARE of the first request each worker
# serves: one backend shared by HTTP and nginx would echo the wrong one in half of its pages.
# The same load (closed loop, the Reset first, the post log checked) runs against each, one
# after the other; the two reports, their comparison and its HTML page are kept in OUT.
#
#   bench/load/compare-fronts.sh [BUILD_DIR] [OUT]
#
# Settings (environment): DURATION (10s), WARMUP (2s), CONNECTIONS (32), CLIENT_THREADS (2),
# SERVER_WORKERS (4), DIRS (10). OUT defaults to ./compare-fronts.
set -euo pipefail
name=compare-fronts.sh
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
build=${1:-$top/build}
out=${2:-compare-fronts}
duration=${DURATION:-10s}
warmup=${WARMUP:-2s}
connections=${CONNECTIONS:-32}
client_threads=${CLIENT_THREADS:-2}
server_workers=${SERVER_WORKERS:-4}
dirs=${DIRS:-10}

for tool in nginx python3; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
        fail "$tool is not installed"
done
nginx=$(command -v nginx || echo /usr/sbin/nginx)
for program in quorvload/quorvload quorvhost/quorvhost kit/quorvkit quorvext/quorvext.so; do
    [ -e "$build/$program" ] || fail "build $program first"
done
mkdir -p "$out"

work=$(mktemp -d)
pids=()
cleanup()
{
    stop_pids "${pids[@]}"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for() {  # PORT PID LOG
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        kill -0 "$2" 2>/dev/null || break
        sleep 0.1
    done
    fail "a server did not start: $(cat "$3")"
}

"$build/kit/quorvkit" init "$work/htdocs" --dirs "$dirs" >/dev/null
http_port=$(free_port)
fcgi_port=$(free_port)
front_port=$(free_port)
user=()
nginx_user=
if [ "$(id -u)" = 0 ]; then
    user=(--user root)
    nginx_user="user root;"
fi
host=("$build/quorvhost/quorvhost" --docroot "$work/htdocs" --module "$build/quorvext/quorvext.so"
      --workers "$server_workers" "${user[@]}")
"${host[@]}" --listen "127.0.0.1:$http_port" >"$work/host.log" 2>&1 &
pids+=($!)
wait_for "$http_port" "${pids[-1]}" "$work/host.log"
"${host[@]}" --fastcgi "127.0.0.1:$fcgi_port" >"$work/backend.log" 2>&1 &
pids+=($!)
wait_for "$fcgi_port" "${pids[-1]}" "$work/backend.log"

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
$nginx_user
worker_processes $server_workers;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 1000000;
    client_body_temp_path $work/nginx/body;
    fastcgi_temp_path $work/nginx/fastcgi;
    proxy_temp_path $work/nginx/proxy;
    scgi_temp_path $work/nginx/scgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    upstream quorvhost {
        server 127.0.0.1:$fcgi_port;
        keepalive 32;
    }
    server {
        listen 127.0.0.1:$front_port;
        root $work/htdocs;
        location = /quorvext {
            include /etc/nginx/fastcgi_params;
            fastcgi_pass quorvhost;
            fastcgi_keep_conn on;
        }
    }
}
CONF
"$nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" >"$work/nginx/out.log" 2>&1 &
pids+=($!)
wait_for "$front_port" "${pids[-1]}" "$work/nginx/error.log"

load=(--dirs "$dirs" -c "$connections" -t "$client_threads" -d "$duration" -w "$warmup" --reset -q)
status=0
echo "+ quorvload http://127.0.0.1:$http_port ${load[*]} --json $out/quorvhost.json"
"$build/quorvload/quorvload" "http://127.0.0.1:$http_port" "${load[@]}" \
    --json "$out/quorvhost.json" --report "$out/quorvhost.html" >/dev/null || status=1
echo "+ quorvload http://127.0.0.1:$front_port ${load[*]} --json $out/nginx-fastcgi.json"
"$build/quorvload/quorvload" "http://127.0.0.1:$front_port" "${load[@]}" \
    --json "$out/nginx-fastcgi.json" --report "$out/nginx-fastcgi.html" >/dev/null || status=1
echo "+ quorvload compare $out/quorvhost.json $out/nginx-fastcgi.json --report $out/compare.html"
"$build/quorvload/quorvload" compare "$out/quorvhost.json" "$out/nginx-fastcgi.json" \
    --report "$out/compare.html" || status=1
exit $status
