#!/usr/bin/python3
"""Churn benchmark of librtspsrv: clients (half over TCP, half over UDP) that
connect, play the 1080p 4 Mbit/s stream for 3 s and leave, 64 at a time, for
5 minutes. Every 10 s it prints the feeder's RSS, threads and descriptors and
the sessions played so far; at the end the RSS against its start. Prints
figures only.

  /usr/bin/python3 tests/bench/bench_rtsp_churn.py [--build DIR] [--clients 64] [--minutes 5] [--play 3]

Use an optimised build (cmake -DCMAKE_BUILD_TYPE=Release)."""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "integration", "lib"))
from bench_rtsp import Client, Pump, make_stream, source_address, wait_port  # noqa: E402
from itest_common import free_port  # noqa: E402


def status(pid):
    with open("/proc/%d/status" % pid) as f:
        text = f.read()
    rss = int(re.search(r"VmRSS:\s+(\d+)", text).group(1))
    threads = int(re.search(r"Threads:\s+(\d+)", text).group(1))
    return rss, threads, len(os.listdir("/proc/%d/fd" % pid))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.environ.get("IPCAM_BUILD", "build"))
    ap.add_argument("--clients", type=int, default=64)
    ap.add_argument("--minutes", type=float, default=5.0)
    ap.add_argument("--play", type=float, default=3.0)
    ap.add_argument("--udp-ports", default="40000-49999")
    args = ap.parse_args()
    feeder = os.path.join(args.build, "tools", "rtsp_feeder")
    work = tempfile.mkdtemp(prefix="rtsp_churn.")
    stream = os.path.join(work, "1080p.h264")
    print("making a 1080p 4 Mbit/s test stream ...", flush=True)
    make_stream(stream, 12)
    port = free_port()
    proc = subprocess.Popen([feeder, "--port", str(port), "--file", stream, "--max-conn", str(args.clients + 8),
                             "--udp-ports", args.udp_ports], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_port(port, proc):
            print("feeder did not start")
            return 1
        time.sleep(1)
        start = status(proc.pid)
        print("%7s %9s %9s %8s %5s" % ("t s", "sessions", "RSS MiB", "threads", "fds"))
        print("%7.0f %9d %9.1f %8d %5d" % (0, 0, start[0] / 1024, start[1], start[2]), flush=True)
        pump = Pump()
        live = []  # (client, leave at)
        sessions = failures = 0
        t0 = time.time()
        end = t0 + 60 * args.minutes
        next_print = t0 + 10
        n = 0
        while time.time() < end:
            now = time.time()
            for c, leave in [x for x in live if x[1] <= now]:
                for s in [c.sock] + c.udp:
                    try:
                        pump.sel.unregister(s)
                    except (KeyError, ValueError):
                        pass
                c.close()
                live.remove((c, leave))
            while len(live) < args.clients:
                try:
                    c = Client(port, "/Primary", "tcp" if n % 2 == 0 else "udp", src=source_address(n % 64),
                               pump=pump)
                    pump.add(c)
                    # starts are spread so that the clients do not all leave at once
                    live.append((c, time.time() + args.play * (0.5 + (n % 16) / 16.0)))
                    sessions += 1
                except (OSError, RuntimeError, AttributeError):
                    failures += 1
                n += 1
            pump.clients = [c for c, _ in live]
            pump.run(min(time.time() + 0.2, end))
            if time.time() >= next_print:
                st = status(proc.pid)
                print("%7.0f %9d %9.1f %8d %5d" % (time.time() - t0, sessions, st[0] / 1024, st[1], st[2]),
                      flush=True)
                next_print += 10
        for c, _ in live:
            c.close()
        # the server notices the last ones leaving
        deadline = time.time() + 30
        while time.time() < deadline and status(proc.pid)[1] > start[1]:
            time.sleep(0.5)
        time.sleep(2)
        st = status(proc.pid)
        print("after the last client left: RSS %.1f MiB (start %.1f MiB, %+.1f%%), threads %d (start %d), "
              "fds %d (start %d); %d sessions, %d failed to start" % (
                  st[0] / 1024, start[0] / 1024, 100.0 * (st[0] - start[0]) / start[0], st[1], start[1], st[2],
                  start[2], sessions, failures))
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
        subprocess.run(["rm", "-rf", work])
    return 0


if __name__ == "__main__":
    sys.exit(main())
