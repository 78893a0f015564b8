#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/*/corpus/). The seeds are committed; this
script only says how they were made, and makes them again after a change of format."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, target, "corpus")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


# FastCGI: two option bytes (slicing seed, stdin size and answer style), then the stream.
def record(rtype, rid, content, padding=None):
    if padding is None:
        padding = (8 - len(content) % 8) % 8
    return struct.pack(">BBHHBB", 1, rtype, rid, len(content), padding, 0) + content + b"\0" * padding


def length(n):
    return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)


def pairs(items):
    return b"".join(length(len(k)) + length(len(v)) + k + v for k, v in items)


def begin(rid, keep=True, role=1):
    return record(1, rid, struct.pack(">HB5x", role, 1 if keep else 0))


PARAMS = pairs([(b"REQUEST_METHOD", b"POST"), (b"QUERY_STRING", b""),
                (b"SCRIPT_NAME", b"/quorvext"), (b"CONTENT_LENGTH", b"11"),
                (b"HTTP_COOKIE", b"my_cookie=user_id=10003&last_ad=7"),
                (b"HTTP_HOST", b"localhost"), (b"X" * 130, b"long name")])


def fastcgi():
    get = begin(1) + record(4, 1, pairs([(b"REQUEST_METHOD", b"GET"),
                                          (b"QUERY_STRING", b"/file_set/dir00001/class1_2")]))
    get += record(4, 1, b"") + record(5, 1, b"")
    write("fastcgi", "get", b"\x01\x00" + get)
    post = begin(2, keep=False) + record(4, 2, PARAMS[:40]) + record(4, 2, PARAMS[40:])
    post += record(4, 2, b"") + record(5, 2, b"dir=1&cla") + record(5, 2, b"ss=2") + record(5, 2, b"")
    write("fastcgi", "post", b"\x07\x83" + post)
    values = record(9, 0, pairs([(b"FCGI_MAX_CONNS", b""), (b"FCGI_MPXS_CONNS", b"")]))
    write("fastcgi", "management", b"\x02\x01" + values + record(42, 0, b"") + get)
    busy = begin(1) + begin(3) + begin(4, role=2) + record(2, 1, b"") + record(4, 1, b"")
    write("fastcgi", "refusals", b"\x03\x8f" + busy + get)
    write("fastcgi", "bad_version", b"\x04\x00" + get[:16] + b"\x02" + get[17:])


# The module: requests separated by NUL 0xFF 0xFF NUL, each "control NUL method NUL query NUL
# headers NUL body".
SEP = b"\0\xff\xff\0"
def request(method, query="", headers="", body="", control=b"\x01"):
    return control + b"\0" + b"\0".join(x.encode() for x in (method, query, headers, body))


def module():
    cookie = "HTTP_COOKIE: my_cookie=user_id=10003&last_ad=7\n"
    form = "urlroot=/file_set/&dir=1&class=1&num=2&client=7"
    write("module", "get", request("GET", "/file_set/dir00001/class1_1"))
    write("module", "empty", request("GET"))
    write("module", "ads", request("GET", "/file_set/dir00000/class0_1", cookie) + SEP +
          request("GET", "/file_set/dir00000/class1_1", cookie, control=b"\x80"))
    write("module", "post", request("POST", "", cookie, form) + SEP +
          request("POST", "", "", form, control=b"\x30\x40\x01\x04\x03\x05") + SEP +
          request("GET", "command/Fetch"))
    write("module", "refused", request("GET", "/file_set/dir00000/class0_0", cookie,
                                       control=b"\x09") + SEP +
          request("GET", "command/Fetch", control=b"\x08"))
    write("module", "escape", request("GET", "/../secret") + SEP +
          request("GET", "x/secret") + SEP +
          request("POST", "", "", "urlroot=/../rootx/file_set/&dir=0&class=0&num=0&client=1"))
    write("module", "reset", request("GET", "command/Reset&maxload=1&pttime=60&maxthread=2"
                                     "&exp=-30,600&urlroot=http://host/file_set") + SEP +
          request("GET", "command/Bogus") + SEP + request("PUT", "x"))


# The data files: a byte for the file (0 users, 1 ads), then its text.
def data_file():
    users = "".join("%5d %08x\n" % (i, (0x00100401 * i) & 0xFFFFFFFF) for i in range(20))
    write("data_file", "users", b"\0" + users.encode())
    write("data_file", "users_short_lines", b"\0" + b"0 1\n1 2\n2\n")
    write("data_file", "users_long_line", b"\0" + ("0 " + "0" * 70 + "1\n1 2\n").encode())
    ads = "".join("%d %08x %05x %d %d\n" % (i, 0x41F00FFF >> (i % 5), 0x12345 + i, i % 7,
                                            1000000000 + i) for i in range(360))
    write("data_file", "ads", b"\1" + ads.encode())
    write("data_file", "ads_partial", b"\1" + b"0 ff\n1\n2 0x1f 10000 -3 -99\n")
    write("data_file", "ads_out_of_order", b"\1" + b"0 1 2 3 4\n2 1 2 3 4\n")


# The post-log check: a count byte, five bytes per POST, a mode byte, then a log or the change.
def post_log():
    posts = bytes([3, 0, 1, 2, 3, 4, 0, 5, 1, 0, 7, 0, 9, 3, 8, 200])
    for mode, name in [(1, "lost"), (2, "twice"), (3, "moved"), (4, "count"), (5, "number"),
                       (6, "client"), (7, "fields")]:
        write("post_log", name, posts + bytes([mode, 1, 2, 3]))
    log = ("         2\n" + "%10d %10d %10d %5d %2d %2d %10d %-60.60s %10d %10d\n" %
           (1, 1766000000, 42, 1, 2, 3, 1, "/d/fs/dir00001/class2_3", 42, 10004) +
           "%10d %10d %10d %5d %2d %2d %10d %-60.60s %10d %10d\n" %
           (2, 1766000000, 42, 5, 1, 0, 2, "/d/fs/dir00005/class1_0", 42, 10007))
    write("post_log", "own_log", bytes([2, 0, 1, 2, 3, 4, 0, 5, 1, 0, 7, 0, 0]) + log.encode())


# The HTTP connection: the size of the pieces the client writes (0: all at once), then what it
# sends on one connection.
def http():
    def seed(name, text, piece=0):
        write("http", name, bytes([piece]) + text.encode())
    get = "GET /quorvext?%s HTTP/1.1\r\nHost: localhost\r\n\r\n"
    seed("static", "GET /f HTTP/1.1\r\nHost: a\r\n\r\nHEAD /dir/g HTTP/1.1\r\n\r\n"
         "GET /../etc/passwd HTTP/1.1\r\n\r\nGET /dir/ HTTP/1.0\r\n\r\n")
    seed("scripts", "".join(get % q for q in
                            ["vars", "error", "status", "silent", "twice", "pieces", "nolength"]))
    seed("scripts_in_pieces", "".join(get % q for q in ["vars", "twice", "pieces"]), 7)
    seed("broken", get % "partial" + get % "short" + get % "long")
    seed("late_error", get % "late-error" + get % "vars")
    seed("post", "POST /quorvext?echo HTTP/1.1\r\nContent-Length: 11\r\n"
         "Cookie: my_cookie=user_id=10001\r\n\r\ndir=1&num=2"
         "POST /quorvext?partial HTTP/1.1\r\nContent-Length: 300\r\n\r\n" + "x" * 300 +
         "HEAD /quorvext?vars HTTP/1.1\r\n\r\n")
    seed("chunked", "POST /quorvext?echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;ext=1\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n" + get % "vars", 3)
    seed("errors", "POST /quorvext?echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked"
         "\r\n\r\nGET /f\r\n%2f /quorvext?x HTTP/1.1\r\n\r\nGET /f HTTP/1.1\rHost: a b\r\r")
    seed("too_large", "POST /quorvext?echo HTTP/1.1\r\nContent-Length: 99999\r\n\r\nab")
    seed("long_head", "GET /f HTTP/1.1\r\nX: " + "y" * 9000 + "\r\n\r\n")
    seed("long_target", "GET /" + "t" * 9000 + " HTTP/1.1\r\nHost: a\r\n\r\n", 200)
    seed("http10", "GET /quorvext?vars HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
         "PUT /f HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n")
    seed("garbage", "GET /f HTTP/1.1\r\nHost: a\r\n\r\n\x00\x01 nonsense\r\n\r\n")
    # Bodies past the 16 KB the host keeps in memory, which go on in a temporary file.
    body = "".join(chr(ord("a") + i % 26) for i in range(20000))
    seed("big_bodies", "POST /quorvext?echo HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n%s"
         "POST /quorvext?echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2710\r\n%s\r\n2710\r\n%s\r\n0\r\n\r\n" % (len(body), body, body[:10000], body[10000:]),
         100)
    # Ranges and conditions, with the files' own validators and others.
    tag, date = '"6553f100-1388"', "Tue, 14 Nov 2023 22:13:20 GMT"
    ranged = "GET /dir/g HTTP/1.1\r\nHost: a\r\n%s\r\n"
    seed("ranges", "".join(ranged % h for h in [
        "Range: bytes=0-99\r\n", "Range: bytes=-10\r\n", "Range: bytes=4990-\r\n",
        "Range: bytes=6000-\r\n", "Range: bytes=0-1,5-6\r\n",
        "Range: bytes=10-20\r\nIf-Range: %s\r\n" % tag,
        "Range: bytes=10-20\r\nIf-Range: %s\r\n" % date]))
    seed("conditions", "".join(ranged % h for h in [
        "If-None-Match: %s\r\n" % tag, "If-None-Match: W/%s, \"x\"\r\n" % tag,
        "If-Match: \"6553f100-e\"\r\n", "If-Modified-Since: %s\r\n" % date,
        "If-Unmodified-Since: Mon, 13 Nov 2023 22:13:20 GMT\r\n", "If-None-Match: *\r\n"]) +
         "HEAD /f HTTP/1.1\r\nHost: a\r\nIf-Match: \"6553f100-e\"\r\nRange: bytes=1-2\r\n\r\n")
    # An interim answer, then a HEAD whose answer has no body.
    seed("continue", "POST /quorvext?echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n"
         "Expect: 100-continue\r\n\r\nokHEAD /quorvext?vars HTTP/1.1\r\nHost: a\r\n\r\n"
         "HEAD /dir/g HTTP/1.1\r\nHost: a\r\n\r\n", 5)


# quorvload's answer check: mode 0 and a server's bytes, or a mode (kind), the file, the kind's
# bytes, framing, chunk size, slice size and the change.
def answer():
    page = ("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")
    write("answer", "raw", b"\0\x07" + page.encode())
    write("answer", "raw_interim", b"\0\x01HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\nbody")
    write("answer", "static", bytes([4, 3, 0, 10, 5, 0, 7, 1]))
    write("answer", "dynamic", bytes([1, 5, 1, 40, 13, 1, 9, 0x20]))
    write("answer", "cookie", bytes([2, 7, 3, 17, 2, 33, 1, 0, 40, 1]))
    write("answer", "post", bytes([3, 9, 44, 0, 3, 64, 0, 5, 0x55]))


# The FastCGI connection: what a web server sends on one connection (no option bytes).
def fastcgi_conn():
    def request(rid, query, body=b"", keep=True):
        params = pairs([(b"REQUEST_METHOD", b"POST" if body else b"GET"),
                        (b"QUERY_STRING", query), (b"SCRIPT_NAME", b"/quorvext"),
                        (b"CONTENT_LENGTH", str(len(body)).encode()),
                        (b"HTTP_COOKIE", b"my_cookie=user_id=10001")])
        out = begin(rid, keep) + record(4, rid, params) + record(4, rid, b"")
        if body:
            out += record(5, rid, body[:5]) + record(5, rid, body[5:])
        return out + record(5, rid, b"")
    write("fastcgi_conn", "scripts", b"".join(request(1, q) for q in
                                              [b"vars", b"error", b"status", b"silent", b"twice",
                                               b"pieces", b"nolength", b"other"]))
    write("fastcgi_conn", "echo", request(3, b"echo", b"dir=1&class=2&num=3") +
          request(4, b"partial", b"x" * 300, keep=False))
    write("fastcgi_conn", "broken", request(1, b"short") + request(2, b"long") +
          request(3, b"late-error"))
    # A body past the 16 KB kept in memory, and PARAMS past the 64 KB a request may send (in
    # records of at most 65,535 bytes).
    body = bytes(ord("a") + i % 26 for i in range(20000))
    write("fastcgi_conn", "big_body", request(5, b"echo", body))
    big = pairs([(b"HTTP_X_BIG", b"v" * 40000), (b"HTTP_X_MORE", b"w" * 30000)])
    head = begin(6) + record(4, 6, big[:60000]) + record(4, 6, big[60000:]) + record(4, 6, b"")
    write("fastcgi_conn", "big_params", head + record(5, 6, b"") + request(7, b"vars"))
    write("fastcgi_conn", "management",
          record(9, 0, pairs([(b"FCGI_MAX_CONNS", b""), (b"FCGI_MPXS_CONNS", b"")])) +
          record(42, 0, b"") + begin(1) + begin(2) + begin(3, role=2) + record(2, 1, b""))


# quorvload's report files (--json): a run, a merge of two with a row per driver, a capacity
# search with its steps; JSON text as quorvload writes it.
def report():
    import json

    def histogram(values):
        buckets = {}
        for v in values:  # values below 256 have buckets of their own
            buckets[v] = buckets.get(v, 0) + 1
        return {"count": len(values), "sum": sum(values), "min": min(values, default=0),
                "max": max(values, default=0), "buckets": [[b, n] for b, n in sorted(buckets.items())]}

    def kind(values):
        return {"count": len(values), "errors": 0, "failures": 0, "latency_us": histogram(values)}

    def run(**extra):
        r = {"format": "quorvload-report-1",
             "histogram_layout": {"unit": "us", "sub_bucket_bits": 7, "value_bits": 40},
             "url": "http://127.0.0.1:8080", "mode": "closed", "rate": 0, "connections": 4,
             "threads": 2, "runs": 1, "start_unix": 1766570400.5, "duration_s": 2.0,
             "warmup_s": 1.0, "validated": True, "post_log_checked": False,
             "kinds": {"static": kind([100, 120, 200]), "dynamic": kind([150]),
                       "cookie": kind([]), "post": kind([250, 90])},
             "connection_errors": 0, "in_flight_at_end": 0, "behind_at_end": 0, "requests": 7,
             "retried": 0, "max_retry_percent": 0.1,
             "settings": "mix static=60,dynamic=15,cookie=15,post=10 classes 35,50,14,1 dirs 1 "
                         "script /quorvext validated duration 2s warm-up 1s",
             "client_base": 0, "start_at_unix": 0,
             "validation_failures": {"body": {"count": 1, "examples": ["static GET /f: bytes"]}},
             "errors": {"timeout": {"count": 0, "examples": []}},
             "timeline": [{"second": -1, "count": 1, "errors": 0, "failures": 0,
                           "latency_us": histogram([90])},
                          {"second": 0, "count": 4, "errors": 0, "failures": 1,
                           "latency_us": histogram([100, 120, 150, 250])},
                          {"second": 1, "count": 2, "errors": 0, "failures": 0,
                           "latency_us": histogram([200, 100])}],
             "capacity": None}
        r.update(extra)
        return json.dumps(r, indent=1)

    write("report", "run", run())
    write("report", "merge", run(runs=2, connections=8, drivers=[
        {"name": "a.json", "url": "http://127.0.0.1:8080", "count": 4, "passed": True},
        {"name": "b.json", "url": "http://127.0.0.1:8080", "count": 3, "passed": False}]))
    step = {"rate": 1000, "achieved": 998, "p99_us": 250, "valid": True, "kept_up": True,
            "held": True, "second_try": False, "problem": "", "start_unix": 1766570400.5}
    write("report", "capacity", run(mode="open", rate=1000, capacity={
        "objective": "p99=10000us", "tolerance_percent": 5, "rate": 1000, "latency_us": 250,
        "verdict": "capacity: 1,000 req/s at p99 250us, all answers valid",
        "steps": [step, dict(step, rate=2000, achieved=1500, held=False, kept_up=False,
                             problem="300 requests due were never sent")]}))


if __name__ == "__main__":
    report()
    fastcgi_conn()
    answer()
    http()
    post_log()
    data_file()
    fastcgi()
    module()
