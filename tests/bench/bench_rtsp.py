#!/usr/bin/python3
"""Benchmark of librtspsrv beside gst-rtsp-server serving the same 1080p
4 Mbit/s H.264 stream on loopback: CPU seconds per delivered Gbit, delivered
rate, the slowest session's rate and peak RSS of the serving process for 1,
16, 64 and 256 clients over TCP and UDP; the time of one qvp_rtsp_rtp_send
(median and 99th percentile for key frames); and, with one client that never
reads, the longest gap between frames that each other client sees. Prints
figures only.

  /usr/bin/python3 tests/bench/bench_rtsp.py [--build DIR] [--clients 1,16,64,256] [--seconds 5]

Use an optimised build (cmake -DCMAKE_BUILD_TYPE=Release); a sanitizer
build measures the sanitizer. Run it on an idle machine."""
import argparse
import collections
import ctypes
import multiprocessing
import os
import re
import select
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration", "lib"))
from itest_common import free_port  # noqa: E402
GST_SERVER = os.path.join(HERE, "gst_rtsp_reference.py")
CLK_TCK = os.sysconf("SC_CLK_TCK")


def make_stream(path, seconds):
    # noise keeps the encoder at its rate: a 4 Mbit/s 1080p stream at 25 fps
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=1920x1080:rate=25", "-vf", "noise=alls=12:allf=t", "-t", str(seconds),
                    "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "4M",
                    "-bf", "0", "-g", "50", "-x264-params", "repeat-headers=1", "-pix_fmt", "yuv420p",
                    "-f", "h264", path], check=True)


def source_address(i):
    # eight clients per loopback address: the server gives one address at
    # most a quarter of its connection slots
    return "127.0.0.%d" % (10 + i // 8)


def udp_pair_on(host):
    """Two bound UDP sockets on host: an even port (RTP) and the next (RTCP)."""
    for _ in range(50):
        a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        a.bind((host, 0))
        p = a.getsockname()[1]
        if p % 2 == 0:
            b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                b.bind((host, p + 1))
                return a, b
            except OSError:
                b.close()
        a.close()
    raise RuntimeError("no port pair")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        m = re.search(r"VmHWM:\s+(\d+) kB", f.read())
    return int(m.group(1)) if m else 0


class Client:
    """One RTSP client that plays the first track and counts received bytes."""

    def __init__(self, port, path, transport, rcvbuf=0, src="127.0.0.1", pump=None):
        self.pump = pump  # keeps the other clients read while this one is set up
        self.udp = []
        self.track = False  # note the arrival of every frame end (marker bit)
        self.rx = bytearray()
        self.last_frame = None
        self.max_gap = 0.0
        self.hi = None
        self.index = 0
        self.shared = None
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(10)
        self.sock.bind((src, 0))
        self.sock.connect(("127.0.0.1", port))
        self.cseq = 0
        self.port = port
        url = "rtsp://127.0.0.1:%d%s" % (port, path)
        st, hdr, body = self.request("DESCRIBE", url, "Accept: application/sdp\r\n")
        if st != 200:
            raise RuntimeError("DESCRIBE %d" % st)
        base = hdr.get("content-base", url)
        ctl = re.search(r"a=control:(\S+)", body.split("m=", 1)[1]).group(1)
        setup_url = ctl if ctl.startswith("rtsp://") else base.rstrip("/") + "/" + ctl
        if transport == "tcp":
            tr = "RTP/AVP/TCP;unicast;interleaved=0-1"
        else:
            a, b = udp_pair_on(src)
            p = a.getsockname()[1]
            for s in (a, b):
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
                s.setblocking(False)
            self.udp = [a, b]
            tr = "RTP/AVP;unicast;client_port=%d-%d" % (p, p + 1)
        st, hdr, _ = self.request("SETUP", setup_url, "Transport: %s\r\n" % tr)
        if st != 200:
            raise RuntimeError("SETUP %d" % st)
        self.session = hdr.get("session", "").split(";")[0]
        # no Range: on a shared media already playing, the reference server
        # takes "npt=0-" as a seek of everyone's stream and stalls the answer
        st, _, _ = self.request("PLAY", url, "Session: %s\r\n" % self.session)
        if st != 200:
            raise RuntimeError("PLAY %d" % st)
        self.sock.setblocking(False)

    def request(self, method, url, headers):
        self.cseq += 1
        self.sock.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, url, self.cseq, headers)).encode())
        buf = b""
        self.deadline = time.time() + 10
        while True:
            i = buf.find(b"\r\n\r\n")
            if i >= 0:
                head = buf[:i].decode("latin-1").split("\r\n")
                if head[0].startswith("RTSP/1.0"):
                    hdr = {k.strip().lower(): v.strip() for k, _, v in (ln.partition(":") for ln in head[1:])}
                    n = int(hdr.get("content-length", "0"))
                    while len(buf) < i + 4 + n:
                        buf += self.recv_some()
                    return int(head[0].split()[1]), hdr, buf[i + 4:i + 4 + n].decode("latin-1")
                buf = buf[i + 4:]  # a request from the server: skipped
                continue
            buf += self.recv_some()

    def recv_some(self):
        """What the server sent next; the other clients are read meanwhile."""
        while time.time() < self.deadline:
            r, _, _ = select.select([self.sock], [], [], 0.02)
            if r:
                d = self.sock.recv(65536)
                if not d:
                    raise RuntimeError("connection closed")
                return d
            if self.pump:
                self.pump.run(time.time() + 0.02)
        raise RuntimeError("no answer")

    def close(self):
        for s in [self.sock] + self.udp:
            s.close()

    def count_rtp(self, seq):
        """Counts a datagram on the RTP port and the highest (extended)
        sequence number seen, so that losses show."""
        if self.hi is None:
            self.hi = seq
        else:
            d = (seq - self.hi) & 0xFFFF
            if d < 0x8000:
                self.hi += d
        self.shared.pkts[self.index] += 1
        self.shared.seq[self.index] = self.hi

    def frame_end(self):
        now = time.time()
        if self.last_frame is not None:
            self.max_gap = max(self.max_gap, now - self.last_frame)
        self.last_frame = now

    def take(self, sock, data):
        """Notes frame ends in what arrived: interleaved packets on the RTSP
        connection, datagrams on the RTP port."""
        if sock is not self.sock:
            if sock is self.udp[0] and len(data) > 1 and data[1] & 0x80:
                self.frame_end()
            return
        self.rx += data
        i = 0
        while len(self.rx) - i >= 4:
            if self.rx[i] != 0x24:
                j = self.rx.find(b"\r\n\r\n", i)
                if j < 0:
                    break
                i = j + 4
                continue
            n = (self.rx[i + 2] << 8) | self.rx[i + 3]
            if len(self.rx) - i < 4 + n:
                break
            if self.rx[i + 1] == 0 and n > 1 and self.rx[i + 5] & 0x80:
                self.frame_end()
            i += 4 + n
        del self.rx[:i]


class LocalCounters:
    """Counters of a pump that serves this process alone."""

    def __init__(self):
        self.bytes, self.pkts, self.seq, self.gap = (collections.defaultdict(float) for _ in range(4))
        self.track = types.SimpleNamespace(value=0)


class Pump:
    """Reads the clients of one worker process, so that no server ever waits
    for a client that is still being set up. What each client received goes
    into the shared counters at its index."""

    def __init__(self, shared=None):
        self.sel = selectors.DefaultSelector()
        self.clients = []
        self.shared = shared or LocalCounters()
        self.track = 0
        self.buf = bytearray(262144)

    def add(self, c):
        self.clients.append(c)
        if c.shared is None:
            c.shared = self.shared
        for s in [c.sock] + c.udp:
            self.sel.register(s, selectors.EVENT_READ, c)

    def run(self, until):
        sh, buf = self.shared, self.buf
        view = memoryview(buf)
        while time.time() < until:
            if sh.track.value != self.track:
                self.track = sh.track.value
                for c in self.clients:
                    c.track, c.last_frame, c.max_gap = True, None, 0.0
            for key, _ in self.sel.select(timeout=0.05):
                c, s = key.data, key.fileobj
                rtp = bool(c.udp) and s is c.udp[0]
                while True:  # a datagram socket is drained, a stream read once
                    try:
                        got = s.recv_into(buf)
                    except (BlockingIOError, ConnectionError):
                        break
                    if not got:
                        self.sel.unregister(s)
                        break
                    sh.bytes[c.index] += got
                    if rtp and got >= 12:
                        c.count_rtp((buf[2] << 8) | buf[3])
                    if c.track:
                        c.take(s, bytes(view[:got]))
                    if not c.udp or not rtp:
                        break
                if c.track:
                    sh.gap[c.index] = c.max_gap if c.last_frame else float("inf")

    def close(self):
        for c in self.clients:
            c.close()
        self.sel.close()


class Shared:
    """Counters of every client, written by the worker processes."""

    def __init__(self, n, ctx):
        self.bytes = ctx.RawArray(ctypes.c_double, n)
        self.pkts = ctx.RawArray(ctypes.c_double, n)  # RTP datagrams received
        self.seq = ctx.RawArray(ctypes.c_double, n)  # highest extended sequence number seen
        self.gap = ctx.RawArray(ctypes.c_double, n)
        self.playing = ctx.RawArray(ctypes.c_int, n)  # set up: PLAY answered
        self.track = ctx.RawValue(ctypes.c_int, 0)
        self.done = ctx.Value(ctypes.c_int, 0)  # clients tried
        self.ok = ctx.Value(ctypes.c_int, 0)  # clients playing
        self.go = ctx.Event()  # the first client plays: the others may start
        self.stop = ctx.Event()


def worker(shared, indices, first, port, path, transport):
    pump, errors = Pump(shared), 0
    if not first:
        shared.go.wait(30)
    setup_end = time.time() + 60
    for k, i in enumerate(indices):
        ok = False
        if time.time() < setup_end and errors < 3:
            try:
                c = Client(port, path, transport, src=source_address(i), pump=pump)
                c.index = i
                c.shared = shared
                pump.add(c)
                shared.playing[i] = 1
                ok = True
            except (OSError, RuntimeError, AttributeError):
                errors += 1  # a server that stops answering: measured with those it took
        with shared.done.get_lock():
            shared.done.value += 1
        if ok:
            with shared.ok.get_lock():
                shared.ok.value += 1
        # the first client starts the reference server's shared pipeline
        pump.run(time.time() + (1.0 if first and k == 0 else 0.05))
        if first and k == 0:
            shared.go.set()
    shared.go.set()
    while not shared.stop.is_set():
        pump.run(time.time() + 0.2)
    pump.close()


class Clients:
    """The clients of one measurement, spread over worker processes so that
    reading them never lags behind the server."""

    def __init__(self, n, port, path, transport):
        ctx = multiprocessing.get_context("fork")
        self.n = n
        self.shared = Shared(n, ctx)
        nw = max(1, min(6, (n + 31) // 32))
        self.procs = [ctx.Process(target=worker, args=(self.shared, list(range(w, n, nw)), w == 0, port, path,
                                                        transport), daemon=True) for w in range(nw)]
        for p in self.procs:
            p.start()
        end = time.time() + 90
        while self.shared.done.value < n and time.time() < end and any(p.is_alive() for p in self.procs):
            time.sleep(0.05)
        self.count = self.shared.ok.value

    def snapshot(self):
        sh = self.shared
        return [(sh.bytes[i], sh.pkts[i], sh.seq[i]) for i in range(self.n)]

    def measure(self, seconds, pid):
        # warm-up: each client waits for a key frame (one every 2 s)
        end = time.time() + 5
        while time.time() < end and sum(1 for b, _, _ in self.snapshot() if b > 0) < self.count:
            time.sleep(0.05)
        time.sleep(0.5)
        s0, c0, t0 = self.snapshot(), cpu_seconds(pid), time.time()
        time.sleep(seconds)
        s1, c1, t1 = self.snapshot(), cpu_seconds(pid), time.time()
        played = [(a, b) for i, (a, b) in enumerate(zip(s0, s1)) if self.shared.playing[i]]
        rates = [(b[0] - a[0]) * 8 / 1e6 / (t1 - t0) for a, b in played]
        got = [(b[1] - a[1]) / (b[2] - a[2]) for a, b in played if b[2] > a[2]]
        return {"mbit": sum(rates), "cpu": (c1 - c0) / (t1 - t0), "slowest": min(rates) if rates else 0.0,
                "received": min(got) if got else None}

    def start_tracking(self):
        self.shared.track.value += 1
        for i in range(self.n):
            self.shared.gap[i] = float("inf")

    def gaps(self):
        return [self.shared.gap[i] for i in range(self.n) if self.shared.bytes[i] > 0]

    def close(self):
        self.shared.stop.set()
        for p in self.procs:
            p.join(10)
            if p.is_alive():
                p.kill()


def wait_port(port, proc, timeout=15):
    end = time.time() + timeout
    while time.time() < end and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def measure(kind, feeder, stream, transport, n, seconds, work, stalled=False, udp_ports=None):
    port = free_port()
    out = open(os.path.join(work, "%s_%s_%d.out" % (kind, transport, n)), "w+")
    if kind == "librtspsrv":
        cmd = [feeder, "--port", str(port), "--file", stream, "--max-conn", str(n + 4), "--stats"]
        if udp_ports:
            cmd += ["--udp-ports", udp_ports]
        path = "/Primary"
    else:
        cmd = ["/usr/bin/python3", GST_SERVER, str(port), stream]
        path = "/Primary"
    proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.DEVNULL)
    result = {"clients": 0}
    try:
        if not wait_port(port, proc):
            result["error"] = "server did not start"
            return result
        time.sleep(0.5)
        stuck = None
        if stalled:
            # plays over TCP and never reads a byte
            stuck = Client(port, path, "tcp", rcvbuf=4096)
        clients = Clients(n, port, path, transport)
        result["clients"] = clients.count
        result["refused"] = n - clients.count
        if clients.count and proc.poll() is None:
            if stalled:
                time.sleep(1.5)
                clients.start_tracking()
            result.update(clients.measure(seconds, proc.pid))
            result["rss"] = peak_rss_kib(proc.pid)
            if stalled:
                result["gaps"] = clients.gaps()
        elif proc.poll() is not None:
            result["error"] = "server ended (exit %s)" % proc.returncode
        clients.close()
        if stuck:
            stuck.close()
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    out.seek(0)
    text = out.read()
    m = re.search(r"SENDSTATS frames=(\d+) avg_us=([\d.]+) max_us=([\d.]+)", text)
    if m:
        result["send_avg_us"], result["send_max_us"] = float(m.group(2)), float(m.group(3))
    m = re.search(r"SENDPCT key_p50_us=([\d.]+) key_p99_us=([\d.]+)", text)
    if m:
        result["key_p50_us"], result["key_p99_us"] = float(m.group(1)), float(m.group(2))
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.environ.get("IPCAM_BUILD", "build"))
    ap.add_argument("--clients", default="1,16,64,256")
    ap.add_argument("--stalled-seconds", type=float, default=20.0)
    ap.add_argument("--udp-ports", default="40000-49999",
                    help="the feeder's UDP server-port range, so that many UDP clients fit")
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--transports", default="tcp,udp")
    ap.add_argument("--servers", default="librtspsrv,gst-rtsp-server")
    args = ap.parse_args()
    feeder = os.path.join(args.build, "tools", "rtsp_feeder")
    if not os.access(feeder, os.X_OK):
        print("no feeder at %s (build first, ideally -DCMAKE_BUILD_TYPE=Release)" % feeder)
        return 1
    work = tempfile.mkdtemp(prefix="rtsp_bench.")
    stream = os.path.join(work, "1080p.h264")
    counts = [int(x) for x in args.clients.split(",")]
    # the reference server plays the file once, in real time: it must last
    # through the set-up of the most clients, the warm-up and the measurement
    length = int(max(counts) * 0.1 + args.seconds + max(args.stalled_seconds, 0) + 10)
    print("making a 1080p 4 Mbit/s test stream of %d s ..." % length, flush=True)
    make_stream(stream, length)
    stream_mbit = os.path.getsize(stream) * 8 / 1e6 / length
    # the reference server takes the same stream with its time stamps, in MP4
    stream_mp4 = os.path.join(work, "1080p.mp4")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-r", "25", "-i", stream, "-c", "copy",
                    stream_mp4], check=True)
    rows = []
    for transport in args.transports.split(","):
        for n in counts:
            for kind in args.servers.split(","):
                r = measure(kind, feeder, stream if kind == "librtspsrv" else stream_mp4, transport, n,
                            args.seconds, work, udp_ports=args.udp_ports)
                rows.append((kind, transport, n, r))
                print("  measured %-16s %s %2d clients" % (kind, transport, n), flush=True)
    print()
    stalled = []
    for kind in args.servers.split(",") if args.stalled_seconds > 0 else ():
        r = measure(kind, feeder, stream if kind == "librtspsrv" else stream_mp4, "tcp", 8, args.stalled_seconds,
                    work, stalled=True, udp_ports=args.udp_ports)
        stalled.append((kind, r))
        print("  measured %-16s tcp  8 clients beside one that never reads" % kind, flush=True)
    print()
    print("%-16s %-4s %7s %7s %9s %8s %10s %9s %9s %9s" % (
        "server", "tr", "clients", "set up", "Mbit/s", "CPU %", "CPU s/Gbit", "slowest", "received", "peak RSS"))
    for kind, transport, n, r in rows:
        if "mbit" not in r or r["mbit"] <= 0:
            print("%-16s %-4s %7d %7d %9s %s" % (kind, transport, n, r.get("clients", 0), "-",
                                                 r.get("error", "no data delivered")))
            continue
        got = "%8.2f%%" % (100 * r["received"]) if r.get("received") is not None else "%9s" % "-"
        print("%-16s %-4s %7d %7d %9.1f %8.1f %10.3f %8.1f%% %s %7.1f M" % (
            kind, transport, n, r["clients"], r["mbit"], 100 * r["cpu"], 1000 * r["cpu"] / r["mbit"],
            100 * r["slowest"] / stream_mbit, got, r["rss"] / 1024))
    print("(slowest: the slowest session's rate against the stream's average rate, %.2f Mbit/s, which a "
          "%.0f s window only approximates; received: of the RTP datagrams the worst UDP session's sequence "
          "numbers announce, the share it received)" % (stream_mbit, args.seconds))
    print()
    print("CPU per delivered Gbit, librtspsrv against gst-rtsp-server:")
    by = {(k, t, n): r for k, t, n, r in rows}
    for transport in args.transports.split(","):
        for n in counts:
            a, b = by.get(("librtspsrv", transport, n), {}), by.get(("gst-rtsp-server", transport, n), {})
            if a.get("mbit") and b.get("mbit"):
                print("  %-4s %3d clients: %.2f" % (transport, n, (a["cpu"] / a["mbit"]) / (b["cpu"] / b["mbit"])))
    print()
    print("qvp_rtsp_rtp_send per frame on the played channel (librtspsrv, direct mode):")
    for kind, transport, n, r in rows:
        if kind == "librtspsrv" and "send_avg_us" in r:
            print("  %-4s %3d clients: average %8.1f us, max %9.1f us; key frames p50 %8.1f us, p99 %9.1f us" % (
                transport, n, r["send_avg_us"], r["send_max_us"], r.get("key_p50_us", 0), r.get("key_p99_us", 0)))
    print()
    print("With one TCP client that never reads, the longest gap between frames of each other client "
          "over %.0f s (a frame is 40 ms):" % args.stalled_seconds)
    for kind, r in stalled:
        gaps = r.get("gaps")
        print("  %-16s %s" % (kind, " ".join("%.3f" % g for g in gaps) if gaps else r.get("error", "no data")))
    subprocess.run(["rm", "-rf", work])
    return 0


if __name__ == "__main__":
    sys.exit(main())
