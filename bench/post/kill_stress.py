#!/usr/bin/env python3
"""The post log under killed writers: POSTs from many processes into quorvhost while a random
worker is killed with SIGKILL at a fixed interval, then a check of the log: the header holds N,
the records are numbered 1 to N in file order, and every line is whole.

A worker killed while it holds the log's lock (between its record and its count, or inside its
record write) is the case the check is for; at 0.1 s over 15 s some of the 150 kills land there.
Exit status 0 when the log is sound, 1 when it is not, 2 for a set-up failure.
"""
import argparse
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time

def fail(message):
    print(f"kill_stress: {message}", file=sys.stderr)
    sys.exit(2)


def workers_of(master, older_than):
    """The master's workers that have run at least older_than seconds: quorvhost replaces a
    worker that keeps dying within a second of its start only after a pause (short for one that
    had started and served), so younger ones are spared to keep the workers serving."""
    try:
        with open(f"/proc/{master}/task/{master}/children") as f:
            pids = [int(p) for p in f.read().split()]
        with open("/proc/uptime") as f:
            uptime = float(f.read().split()[0])
    except OSError:
        return []
    ticks = os.sysconf("SC_CLK_TCK")
    old = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                start = int(f.read().rsplit(")", 1)[1].split()[19]) / ticks
        except (OSError, IndexError, ValueError):
            continue
        if uptime - start >= older_than:
            old.append(pid)
    return old


def check_log(path):
    """Returns (header count, records, problems) of the post log at path."""
    with open(path, "rb") as f:
        data = f.read()
    problems = []
    if not data.endswith(b"\n"):
        problems.append("the log does not end with a line feed (a torn last line)")
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    if not lines or not re.fullmatch(rb" *\d+", lines[0]) or len(lines[0]) != 10:
        problems.append(f"the header line is {lines[0][:20] if lines else b''!r}")
        return 0, 0, problems
    header = int(lines[0])
    records = lines[1:]
    expected = 1
    for i, line in enumerate(records, start=2):
        fields = line.split()
        # A whole record: 138 characters while every number fits its width, ten fields.
        if len(line) != 138 or len(fields) != 10 or not fields[0].isdigit():
            problems.append(f"line {i} is not a whole record: {line[:60]!r}")
            if len(problems) > 10:
                break
            continue
        number = int(fields[0])
        if number != expected:
            kind = "a repeated number" if number < expected else "a gap"
            problems.append(f"line {i}: record {number} where {expected} was due ({kind})")
            if len(problems) > 10:
                break
        expected = number + 1
    if header != len(records):
        problems.append(f"the header says {header}, the log holds {len(records)} records")
    return header, len(records), problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="the build folder (default: build)")
    parser.add_argument("--module", help="the module to load (default: the build's quorvext.so)")
    parser.add_argument("--seconds", type=float, default=15.0, help="length of the run (15)")
    parser.add_argument("--posters", type=int, default=16, help="posting processes (16)")
    parser.add_argument("--workers", type=int, default=16,
                        help="quorvhost workers (16: each lives about 1.6 s between kills)")
    parser.add_argument("--interval", type=float, default=0.1,
                        help="seconds between two kills (0.1)")
    parser.add_argument("--connections", type=int, default=4,
                        help="connections of each poster (4)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the choice of worker")
    args = parser.parse_args()

    host = os.path.join(args.build, "quorvhost", "quorvhost")
    kit = os.path.join(args.build, "kit", "quorvkit")
    load = os.path.join(args.build, "quorvload", "quorvload")
    module = args.module or os.path.join(args.build, "quorvext", "quorvext.so")
    for program in (host, kit, load, module):
        if not os.path.exists(program):
            fail(f"{program} is missing: build first (cmake --build {args.build})")

    with tempfile.TemporaryDirectory(prefix="kill_stress.") as work:
        docroot = os.path.join(work, "htdocs")
        subprocess.run([kit, "init", docroot, "--dirs", "1", "--seed", "1"], check=True,
                       stdout=subprocess.DEVNULL)
        log_path = os.path.join(work, "host.log")
        command = [host, "--listen", "127.0.0.1:0", "--docroot", docroot, "--module",
                   os.path.abspath(module), "--workers", str(args.workers)]
        if os.getuid() == 0:
            command += ["--user", "root"]
        with open(log_path, "wb") as log:
            master = subprocess.Popen(command, stdout=log, stderr=log)
        try:
            port = None
            deadline = time.monotonic() + 30
            while port is None and time.monotonic() < deadline:
                with open(log_path, "rb") as f:
                    found = re.search(rb"listening on 127\.0\.0\.1:(\d+)", f.read())
                if found:
                    port = int(found.group(1))
                elif master.poll() is not None:
                    break
                else:
                    time.sleep(0.05)
            if port is None:
                fail("quorvhost did not report its port: " + open(log_path).read())

            # The posters: load drivers sending POSTs only, answers not checked (a killed
            # worker's connections fail, and the check here is of the log).
            posters = []
            for i in range(args.posters):
                report = os.path.join(work, f"poster{i}.json")
                posters.append((report, subprocess.Popen(
                    [load, f"http://127.0.0.1:{port}", "--mix", "post=1", "--connections",
                     str(args.connections), "--threads", "1", "--duration",
                     f"{args.seconds:g}s", "--warmup", "0s", "--no-validate", "--quiet",
                     "--json", report],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)))

            choose = random.Random(args.seed)
            kills = skipped = 0
            started = time.monotonic()
            next_kill = started + args.interval
            while time.monotonic() - started < args.seconds:
                time.sleep(max(0.0, next_kill - time.monotonic()))
                next_kill += args.interval
                workers = workers_of(master.pid, 1.2)
                if not workers:
                    skipped += 1
                    continue
                try:
                    os.kill(choose.choice(workers), signal.SIGKILL)
                    kills += 1
                except ProcessLookupError:
                    skipped += 1
            answered = broken = 0
            for report, process in posters:
                process.wait(60)
                try:
                    with open(report) as f:
                        post = json.load(f)["kinds"]["post"]
                except (OSError, ValueError, KeyError):
                    fail(f"a poster wrote no report ({report})")
                answered += post["count"] - post["errors"] - post["failures"]
                broken += post["errors"] + post["failures"]
        finally:
            master.send_signal(signal.SIGTERM)
            try:
                master.wait(20)
            except subprocess.TimeoutExpired:
                master.kill()
                master.wait()

        header, records, problems = check_log(os.path.join(docroot, "post.log"))
        print(f"posters {args.posters}, workers {args.workers}, {args.seconds:g} s, "
              f"a kill every {args.interval:g} s: {kills} kills "
              f"({skipped} ticks without a worker older than 1.2 s)")
        print(f"POSTs answered: {answered}; failed with a killed worker: {broken}")
        print(f"post log: header {header}, {records} records")
        if answered > records:
            problems.append(f"{answered - records} answered POSTs are not in the log")
        if problems:
            print("NOT SOUND:")
            for p in problems:
                print("  " + p)
            return 1
        print("sound: numbered 1..N, header N, every line whole")
        return 0


if __name__ == "__main__":
    sys.exit(main())
