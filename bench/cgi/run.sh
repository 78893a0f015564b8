#!/usr/bin/env bash
# What the CGI form of the dynamic GET costs: wrk against one lighttpd on a loopback port, first
# for a static GET of a file, then for quorvcgi serving the same file as a CGI script, in the
# same run. Prints the requests per second of both and their ratio.
set -euo pipefail

usage()
{
    cat <<'EOF'
Usage: bench/cgi/run.sh [options]

Starts lighttpd on a free loopback port with a temporary configuration and document root,
measures a static GET of one file and a dynamic GET of the same file through quorvcgi with wrk,
prints requests/s of both and the ratio quorvcgi/static, and stops the server.

Options:
  --build DIR        build folder that holds quorvcgi/quorvcgi (default: build)
  --duration SECS    length of each wrk run (default: 10)
  --threads N        wrk threads (default: 2)
  --connections N    wrk connections (default: 16)
  --size BYTES       size of the served file (default: 5120)
  --help             show this text
EOF
}

name=run.sh
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
build=$top/build
duration=10
threads=2
connections=16
size=5120
while [ $# -gt 0 ]; do
    case $1 in
        --build) build=${2:?}; shift 2 ;;
        --duration) duration=${2:?}; shift 2 ;;
        --threads) threads=${2:?}; shift 2 ;;
        --connections) connections=${2:?}; shift 2 ;;
        --size) size=${2:?}; shift 2 ;;
        --help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
done
for n in "$duration" "$threads" "$connections" "$size"; do
    [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "$name: not a positive number: $n" >&2; exit 2; }
done

cgi=$build/quorvcgi/quorvcgi
if [ ! -x "$cgi" ]; then
    fail "no built quorvcgi in $build (cmake --build $build --target quorvcgi)"
fi
cgi=$(realpath "$cgi")
lighttpd=$(PATH=$PATH:/usr/sbin:/usr/local/sbin command -v lighttpd) ||
    fail "lighttpd is not installed (apt-get install lighttpd)"
command -v wrk >/dev/null || fail "wrk is not installed (apt-get install wrk)"

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvbench.XXXXXX")
server_pid=
cleanup()
{
    stop_pids "$server_pid"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

docroot=$work/htdocs
mkdir -p "$docroot/file_set/dir00001" "$docroot/cgi-bin"
head -c "$size" /dev/zero | tr '\0' 'x' >"$docroot/file_set/dir00001/class1_2"
ln -s "$cgi" "$docroot/cgi-bin/quorvcgi"

# A port the kernel handed out for port 0 a moment ago (perl-base is part of every Debian).
port=$(perl -MIO::Socket::INET -e \
    'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => 0)->sockport')
cat >"$work/lighttpd.conf" <<EOF
server.document-root = "$docroot"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$work/error.log"
server.modules = ("mod_cgi")
\$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }
EOF
"$lighttpd" -D -f "$work/lighttpd.conf" &
server_pid=$!
for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || fail "lighttpd exited at start: $(cat "$work/error.log" 2>/dev/null)"
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
done
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || fail "lighttpd did not listen within 10 s"

static_url=http://127.0.0.1:$port/file_set/dir00001/class1_2
cgi_url="http://127.0.0.1:$port/cgi-bin/quorvcgi?/file_set/dir00001/class1_2"

# Runs wrk on a URL and prints its requests per second; any error or non-2xx answer fails the run.
measure()
{
    local out
    out=$(timeout $((duration + 60)) wrk -t "$threads" -c "$connections" -d "${duration}s" "$1") ||
        fail "wrk failed on $1"
    if grep -Eq 'Non-2xx|Socket errors' <<<"$out"; then
        fail "errors while measuring $1: $out"
    fi
    awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

# One answer checked before the timing: the page must hold the file, not an error text.
if command -v curl >/dev/null; then
    page=$(curl -sS --noproxy '*' "$cgi_url") || fail "no answer from $cgi_url"
    if [ ${#page} -le "$size" ] || grep -q 'Error opening file' <<<"$page"; then
        fail "quorvcgi did not serve the file: ${page:0:400}"
    fi
fi

echo "lighttpd $("$lighttpd" -v | awk '{ print $1 }'), file of $size bytes, wrk -t $threads -c $connections -d ${duration}s"
static_rps=$(measure "$static_url")
cgi_rps=$(measure "$cgi_url")
printf 'static GET        %12.2f requests/s\n' "$static_rps"
printf 'quorvcgi GET      %12.2f requests/s\n' "$cgi_rps"
awk -v c="$cgi_rps" -v s="$static_rps" 'BEGIN { printf "ratio quorvcgi/static %8.4f\n", c / s }'
