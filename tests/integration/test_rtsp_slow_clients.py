"""One stalled client costs only itself, in both interleaved sending modes.

The feeder serves a 1 Mbit/s stream; eight ffmpeg clients (TCP, UDP and the
HTTP tunnel) decode it while a ninth client plays over TCP and never reads.
The eight decode without an error and without a long gap between frames (in
the direct mode, where one sender thread writes every connection, their
typical gap stays under two frame intervals), the stalled one is disconnected
(with a log line naming it) once it has been behind for the server's bound,
and when everybody has left the server has the descriptors and threads it
started with; a second round leaves its memory where the first one left it.
The copying mode, where each connection's own thread writes, runs the first
round again with the interleaved clients.
"""
import os
import re
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from rtsp_client import WORK, Client, Feeder, check, run, setup_tcp, summary  # noqa: E402

SECONDS = 16
# Loose on purpose: a loaded machine delays everybody a little; what matters
# is that nobody waits for the stalled client (the benchmark prints the real
# figure).
MAX_GAP = 2.0
FRAME_INTERVAL = 1.0 / 25


def make_stream(path):
    # noise keeps the encoder at its rate: about 1 Mbit/s, a key frame a second
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=640x360:rate=25", "-vf", "noise=alls=20:allf=t", "-t", "8",
                    "-c:v", "libx264", "-preset", "veryfast", "-b:v", "1M", "-maxrate", "1M", "-bufsize", "1M",
                    "-bf", "0", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0",
                    "-x264-params", "repeat-headers=1", "-pix_fmt", "yuv420p", "-f", "h264", path], check=True)


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        m = re.search(r"^%s:\s+(\d+)" % key, f.read(), re.M)
    return int(m.group(1)) if m else 0


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Decoder:
    """ffmpeg decoding one stream; the arrival time of every frame is noted."""

    def __init__(self, url, transport, seconds):
        self.name = "%s %s" % (transport, url)
        self.times, self.pts = [], []
        self.proc = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", transport, "-i", url,
                                      "-t", str(seconds), "-flush_packets", "1", "-f", "framemd5", "-"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.err = b""
        self.reader = threading.Thread(target=self._read)
        self.reader.start()
        self.err_reader = threading.Thread(target=self._read_err)
        self.err_reader.start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith(b"#"):
                continue
            self.times.append(time.monotonic())
            self.pts.append(int(line.split(b",")[2]))

    def _read_err(self):
        self.err = self.proc.stderr.read()

    def wait(self):
        try:
            rc = self.proc.wait(timeout=SECONDS + 120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.reader.join()
        self.err_reader.join()
        return rc

    def longest_gap(self):
        return max((b - a for a, b in zip(self.times, self.times[1:])), default=0.0)

    def median_gap(self):
        gaps = sorted(b - a for a, b in zip(self.times, self.times[1:]))
        return gaps[len(gaps) // 2] if gaps else 0.0


def stalled_client(port):
    """A TCP client that plays and then never reads; its receive buffer is
    small so the server feels it at once."""
    c = Client.__new__(Client)
    c.port, c.buf, c.cseq = port, b"", 0
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    c.sock = s
    d, st = setup_tcp(c)
    sess = st[1].get("session", "").split(";")[0] if st else ""
    c.request("PLAY", "/Primary", ["Session: " + sess, "Range: npt=0.000-"])
    r = c.response()
    return c, r is not None and r[0] == 200


def wait_until(cond, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.2)
    return cond()


def round_of_clients(f, stalled, udp=True):
    urls = [("tcp", "rtsp://127.0.0.1:%d/Primary" % f.port)] * 3 + \
           [("udp", "rtsp://127.0.0.1:%d/Primary" % f.port)] * (3 if udp else 0) + \
           [("http", "rtsp://127.0.0.1:%d/Primary" % f.hport)] * 2
    stuck, played = (stalled_client(f.port) if stalled else (None, True))
    t_play = time.time()
    decoders = [Decoder(u, t, SECONDS) for t, u in urls]
    codes = [d.wait() for d in decoders]
    return decoders, codes, stuck, played, t_play


def first_round(f, mode):
    """Eight decoders beside a stalled client; the stalled one goes."""
    # the copying mode concerns interleaved clients only
    decoders, codes, stuck, played, t_play = round_of_clients(f, True, udp=mode == "direct")
    check("%s: the stalled client was answered and plays" % mode, played)
    for d, rc in zip(decoders, codes):
        gaps = d.longest_gap()
        check("%s: %s decodes without errors" % (mode, d.name), rc == 0 and not d.err.strip() and len(d.times) >= 25,
              "rc %d, %d frames, %r" % (rc, len(d.times), d.err[-300:]))
        steps = {b - a for a, b in zip(d.pts, d.pts[1:])}
        # The copying mode stops a client half a second behind until the next
        # key frame: a client the machine's load holds up may skip frames
        # there, by design (and still decodes without an error).
        if mode == "direct":
            check("%s: %s misses no frame" % (mode, d.name), len(steps) <= 1, "pts steps %s" % sorted(steps)[:8])
        check("%s: %s never waits long for a frame" % (mode, d.name), gaps < MAX_GAP, "longest gap %.2f s" % gaps)
        if mode == "direct":
            # The typical gap: a sender that waited on the stalled socket
            # would stretch every frame's (a loaded machine only some).
            med = d.median_gap()
            check("direct: %s keeps its frame gaps under two frame intervals" % d.name,
                  med < 2 * FRAME_INTERVAL, "median gap %.3f s" % med)

    behind = re.compile(rb"RTSP session -?\d+ from 127\.0\.0\.1:%d: client \d+ ms behind" %
                        stuck.sock.getsockname()[1])
    dropped = wait_until(lambda: behind.search(f.log()) is not None, 60)
    t_drop = time.time() - t_play
    check("%s: the stalled client is disconnected with a log line naming it" % mode, dropped,
          "after %.1f s" % t_drop)
    # it is not dropped before it has been behind for the bound (10 s)
    m = behind.search(f.log())
    ms = int(re.search(rb"client (\d+) ms behind", m.group(0)).group(1)) if m else 0
    check("%s: it was behind for the bound before it went" % mode, 10000 <= ms < 15000, "%d ms" % ms)
    stuck.close()


def main():
    src = os.path.join(WORK, "src.h264")
    make_stream(src)
    f = Feeder("--file", src, "--max-conn", "16", "--verbose", http=True)
    pid = f.proc.pid
    base_fd, base_thr = fd_count(pid), proc_status(pid, "Threads")

    first_round(f, "direct")
    settled = wait_until(lambda: fd_count(pid) == base_fd and proc_status(pid, "Threads") == base_thr, 60)
    check("descriptors and threads are back to their start", settled,
          "fd %d/%d, threads %d/%d" % (fd_count(pid), base_fd, proc_status(pid, "Threads"), base_thr))
    rss1 = proc_status(pid, "VmRSS")

    decoders, codes, _, _, _ = round_of_clients(f, False)
    check("a second round decodes too", all(rc == 0 for rc in codes) and all(len(d.times) >= 25 for d in decoders))
    settled = wait_until(lambda: fd_count(pid) == base_fd and proc_status(pid, "Threads") == base_thr, 60)
    rss2 = proc_status(pid, "VmRSS")
    check("after the second round descriptors, threads and memory are where the first left them",
          settled and rss2 - rss1 < 16 * 1024, "RSS %d -> %d KiB" % (rss1, rss2))
    check("feeder stops the server cleanly", f.stop() == 0)

    f = Feeder("--file", src, "--max-conn", "16", "--verbose", "--tcp-copy", http=True)
    pid = f.proc.pid
    base_fd, base_thr = fd_count(pid), proc_status(pid, "Threads")
    first_round(f, "copy")
    settled = wait_until(lambda: fd_count(pid) == base_fd and proc_status(pid, "Threads") == base_thr, 60)
    check("copy: descriptors and threads are back to their start", settled,
          "fd %d/%d, threads %d/%d" % (fd_count(pid), base_fd, proc_status(pid, "Threads"), base_thr))
    check("copy: feeder stops the server cleanly", f.stop() == 0)
    return summary()


if __name__ == "__main__":
    run(main)
