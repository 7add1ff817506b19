"""The RTSP side of the integration tests: the feeder of the build on a free
loopback port, a plain-socket RTSP client, a stream maker and the tally of
checks with its summary."""
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time

from itest_common import free_port, free_ports, udp_pair

BUILD = os.environ["IPCAM_BUILD"]
FEEDER = os.path.join(BUILD, "tools", "rtsp_feeder")
WORK = tempfile.mkdtemp(prefix="rtsp_proto.")
results = {"pass": 0, "fail": 0}


def check(name, cond, detail=""):
    if cond:
        results["pass"] += 1
        print("ok: " + name)
    else:
        results["fail"] += 1
        print("FAILED: " + name + ("  (" + detail + ")" if detail else ""))


def make_stream(path, size, seconds):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=%s:rate=25" % size, "-t", str(seconds), "-c:v", "libx264", "-preset",
                    "veryfast", "-bf", "0", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0",
                    "-x264-params", "repeat-headers=1", "-pix_fmt", "yuv420p", "-f", "h264", path], check=True)


class Feeder:
    """The feeder on a free loopback port (port) and, with http=True, its tunnel
    on a second one (hport); what it prints and logs goes to files in WORK."""

    def __init__(self, *args, http=False):
        for _ in range(5):
            self.port, self.hport = free_ports(2) if http else (free_port(), None)
            cmd = [FEEDER, "--port", str(self.port)]
            if http:
                cmd += ["--http-port", str(self.hport)]
            self.out = os.path.join(WORK, "feeder.%d.out" % self.port)
            self.err = os.path.join(WORK, "feeder.%d.err" % self.port)
            with open(self.out, "w") as o, open(self.err, "w") as e:
                self.proc = subprocess.Popen(cmd + list(args), stdout=o, stderr=e)
            # Up, or ended (a port taken meanwhile: another try on other
            # ports); a loaded machine may take long to start it.
            deadline = time.time() + 180
            while time.time() < deadline:
                if "READY" in self.output() or self.proc.poll() is not None:
                    break
                time.sleep(0.1)
            if "READY" in self.output():
                return
            self.proc.kill()
            self.proc.wait()
        raise RuntimeError("feeder did not start")

    def output(self):
        with open(self.out) as f:
            return f.read()

    def log(self):
        with open(self.err, "rb") as f:
            return f.read()

    def stop(self):
        self.proc.terminate()
        try:
            return self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return -1


class Client:
    def __init__(self, port, src=None):
        """A connection to the server on 127.0.0.1; src: another loopback address to come from."""
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30,
                                             source_address=(src, 0) if src else None)
        self.buf = b""
        self.cseq = 0

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def request(self, method, path="/Primary", headers=(), body=b"", cseq=True):
        self.cseq += 1
        url = path if path.startswith("rtsp://") or path == "*" else "rtsp://127.0.0.1:%d%s" % (self.port, path)
        lines = ["%s %s RTSP/1.0" % (method, url)]
        if cseq:
            lines.append("CSeq: %d" % self.cseq)
        lines += list(headers)
        if body:
            lines.append("Content-Length: %d" % len(body))
        self.send(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        return self.cseq

    def fill(self, timeout):
        end = time.time() + timeout
        while True:
            left = end - time.time()
            if left <= 0:
                return False
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                return False
            d = self.sock.recv(65536)
            if not d:
                raise EOFError
            self.buf += d
            return True

    def response(self, timeout=30.0):
        """Next RTSP answer (status, headers dict, body); interleaved frames are skipped."""
        end = time.time() + timeout
        while True:
            while self.buf.startswith(b"$") and len(self.buf) >= 4:
                n = struct.unpack(">H", self.buf[2:4])[0]
                if len(self.buf) < 4 + n:
                    break
                self.buf = self.buf[4 + n:]
            i = self.buf.find(b"\r\n\r\n")
            if i >= 0 and not self.buf.startswith(b"$"):
                head = self.buf[:i].decode("latin-1")
                lines = head.split("\r\n")
                hdrs = {}
                for ln in lines[1:]:
                    k, _, v = ln.partition(":")
                    hdrs[k.strip().lower()] = v.strip()
                n = int(hdrs.get("content-length", "0"))
                if len(self.buf) >= i + 4 + n:
                    body = self.buf[i + 4:i + 4 + n]
                    self.buf = self.buf[i + 4 + n:]
                    status = int(lines[0].split()[1]) if lines[0].startswith("RTSP/1.0") else 0
                    return status, hdrs, body.decode("latin-1"), lines[0]
            if not self.fill(max(0.0, end - time.time())):
                return None

    def packet(self, timeout=3.0):
        """Next interleaved frame (channel, payload)."""
        end = time.time() + timeout
        while True:
            if self.buf.startswith(b"$") and len(self.buf) >= 4:
                ch, n = self.buf[1], struct.unpack(">H", self.buf[2:4])[0]
                if len(self.buf) >= 4 + n:
                    p = self.buf[4:4 + n]
                    self.buf = self.buf[4 + n:]
                    return ch, p
            elif self.buf and not self.buf.startswith(b"$"):
                raise AssertionError("text between interleaved frames: %r" % self.buf[:40])
            if not self.fill(max(0.0, end - time.time())):
                return None

    def closed(self, timeout=3.0):
        end = time.time() + timeout
        try:
            while time.time() < end:
                self.fill(end - time.time())
        except (EOFError, ConnectionResetError):
            return True
        return False

    def alive(self):
        c = self.request("OPTIONS")
        r = self.response()
        return r is not None and r[0] == 200 and r[1].get("cseq") == str(c)

    def close(self):
        self.sock.close()


def setup_tcp(c, path="/Primary", interleaved="0-1"):
    c.request("DESCRIBE", path, ["Accept: application/sdp"])
    d = c.response()
    c.request("SETUP", path + "/trackID=0", ["Transport: RTP/AVP/TCP;unicast;interleaved=" + interleaved])
    s = c.response()
    return d, s


def setup_udp(c, path="/Primary"):
    """DESCRIBE and SETUP of the first track over UDP to a fresh port pair on
    127.0.0.1: (RTP socket, RTCP socket, SETUP answer)."""
    c.request("DESCRIBE", path, ["Accept: application/sdp"])
    c.response()
    rtp, rtcp = udp_pair()
    p = rtp.getsockname()[1]
    c.request("SETUP", path + "/trackID=0", ["Transport: RTP/AVP;unicast;client_port=%d-%d" % (p, p + 1)])
    return rtp, rtcp, c.response()


def rtp_fields(p):
    v, pt, seq, ts, ssrc = p[0] >> 6, p[1] & 0x7f, struct.unpack(">H", p[2:4])[0], struct.unpack(">I", p[4:8])[0], \
        struct.unpack(">I", p[8:12])[0]
    return v, pt, seq, ts, ssrc, bool(p[1] & 0x80)


def summary():
    """Prints the tally; the exit code of the test."""
    print("%d passed, %d failed" % (results["pass"], results["fail"]))
    return 0 if results["fail"] == 0 else 1


def run(main):
    """Runs a test's main, removes the work folder whatever happens and exits with main's code."""
    try:
        rc = main()
    finally:
        subprocess.run(["rm", "-rf", WORK])
    sys.exit(rc)
