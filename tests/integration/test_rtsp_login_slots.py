"""Connections that never log in cannot keep a viewer out.

Against a feeder with the camera's 64 slots and a login, five addresses keep
as many connections open as they can, each asking OPTIONS every 3 s and never
logging in (what the server closes is opened again at once). Meanwhile
ffprobe with the viewer's credentials, from another address, gets the stream
over plain RTSP and through the tunnel, and a viewer that plays and keeps its
session alive with OPTIONS alone stays. With the login on and off, a
connection that asks only OPTIONS is closed while one that passed DESCRIBE
stays.
"""
import os
import re
import selectors
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from flood_common import connect_from  # noqa: E402
from rtsp_client import WORK, Client, Feeder, check, make_stream, run, summary  # noqa: E402

USER, PASSWORD = "viewer", "s3cret"
BASIC = "Authorization: Basic dmlld2VyOnMzY3JldA=="  # viewer:s3cret
FLOODERS = ["127.0.0.%d" % i for i in range(11, 16)]
PER_ADDRESS = 20  # more than an address's share of 16


class Flood:
    """PER_ADDRESS connections from each flooding address, each asking OPTIONS
    every 3 s; what the server closes is opened again."""

    def __init__(self, port):
        self.port = port
        self.stop = False
        self.closed_by_server = 0
        self.answers = 0
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def figures(self):
        """Answers received, connections closed by the server."""
        with self.lock:
            return self.answers, self.closed_by_server

    def _open(self, src):
        s = connect_from(src, self.port)
        return {"sock": s, "src": src, "next": 0.0, "cseq": 0, "connected": False}

    def _run(self):
        sel = selectors.DefaultSelector()
        conns = {}

        def add(src):
            c = self._open(src)
            conns[c["sock"].fileno()] = c
            sel.register(c["sock"], selectors.EVENT_READ | selectors.EVENT_WRITE)

        for src in FLOODERS:
            for _ in range(PER_ADDRESS):
                add(src)
        while not self.stop:
            now = time.time()
            for c in list(conns.values()):
                if c["connected"] and c["next"] <= now:
                    c["cseq"] += 1
                    try:
                        c["sock"].send(b"OPTIONS * RTSP/1.0\r\nCSeq: %d\r\n\r\n" % c["cseq"])
                    except OSError:
                        pass  # closed: the read says so
                    c["next"] = now + 3
            for key, ev in sel.select(0.2):
                c = conns.get(key.fd)
                if not c:
                    continue
                if ev & selectors.EVENT_WRITE and not c["connected"]:
                    # connected: the first OPTIONS goes now
                    c["connected"] = True
                    sel.modify(c["sock"], selectors.EVENT_READ)
                    continue
                try:
                    d = c["sock"].recv(4096)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    d = b""
                if d:
                    with self.lock:
                        self.answers += d.count(b"RTSP/1.0 200 OK")
                    continue
                with self.lock:
                    self.closed_by_server += 1
                sel.unregister(c["sock"])
                del conns[key.fd]
                c["sock"].close()
                add(c["src"])
        for c in conns.values():
            c["sock"].close()


def probe(url, transport):
    p = subprocess.run(["timeout", "120", "ffprobe", "-v", "error", "-rtsp_transport", transport,
                        "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", url],
                       capture_output=True, text=True)
    return p.stdout.strip(), p.stderr.strip()[-300:]


def wait_for(cond, deadline):
    end = time.time() + deadline
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.2)
    return cond()


def flood_beside_viewers(src):
    f = Feeder("--file", src, "--max-conn", "64", "--user", USER, "--pass", PASSWORD, "--verbose", http=True)
    flood = Flood(f.port)
    viewer = None
    try:
        # in full swing: the server holds a good part of the flood and has
        # closed many of its connections
        swing = wait_for(lambda: flood.figures()[0] >= 100 and flood.figures()[1] >= 200, 180)
        check("the flood is answered and the server closes many of its connections", swing,
              "%d answers, %d closed" % flood.figures())

        # a viewer that plays, keeping its session alive with OPTIONS alone
        viewer = Client(f.port, src="127.0.0.4")
        viewer.request("DESCRIBE", headers=["Accept: application/sdp", BASIC])
        d = viewer.response()
        viewer.request("SETUP", "/Primary/trackID=0", ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1", BASIC])
        s = viewer.response()
        sess = (s and s[1].get("session", "").split(";")[0]) or ""
        viewer.request("PLAY", headers=["Session: " + sess, BASIC])
        p = viewer.response()
        check("a viewer with credentials plays beside the flood", d and d[0] == 200 and s and s[0] == 200 and
              p and p[0] == 200, "%r %r %r" % (d and d[0], s and s[0], p and p[0]))
        connected = time.time()

        # The viewer reads its stream and asks OPTIONS every 3 s meanwhile,
        # until the probes are done and it has outlived the time a
        # connection has to log in.
        probes_done = threading.Event()
        kept = {"packets": 0, "answers": 0, "ended": None}

        def take():
            """Counts what the viewer's buffer holds whole: packets and answers."""
            while True:
                b = viewer.buf
                if b.startswith(b"$") and len(b) >= 4:
                    n = 4 + struct.unpack(">H", b[2:4])[0]
                    if len(b) < n:
                        return
                    kept["packets"] += 1
                elif b.startswith(b"RTSP/1.0 ") and b"\r\n\r\n" in b:
                    n = b.index(b"\r\n\r\n") + 4  # (OPTIONS answers carry no body)
                    kept["answers"] += b.startswith(b"RTSP/1.0 200 ")
                else:
                    return
                viewer.buf = b[n:]

        def keep_viewing():
            try:
                while not (probes_done.is_set() and time.time() - connected > 20):
                    viewer.request("OPTIONS")
                    t_end = time.time() + 3
                    while time.time() < t_end:
                        viewer.fill(0.5)
                        take()
            except (EOFError, OSError) as e:
                kept["ended"] = e

        keeper = threading.Thread(target=keep_viewing)
        keeper.start()
        try:
            for i in range(3):
                for transport, port in (("tcp", f.port), ("http", f.hport)):
                    out, err = probe("rtsp://%s:%s@127.0.0.3:%d/Primary" % (USER, PASSWORD, port), transport)
                    check("ffprobe with credentials gets the stream beside the flood (%s, round %d)" %
                          (transport, i + 1), out == "h264,320,240", "%r %s" % (out, err))
        finally:
            probes_done.set()
            keeper.join()
        check("the playing viewer keeps its session with OPTIONS alone, past the login time",
              kept["ended"] is None and kept["packets"] > 100 and kept["answers"] >= 5, "%r" % kept)
    finally:
        flood.stop = True
        flood.thread.join()
        if viewer:
            viewer.close()
    log = f.log()
    made_room = set(re.findall(rb"from (?:::ffff:)?(127\.0\.0\.\d+):\d+: not authenticated; closed to make room",
                               log))
    check("flood connections made room for newcomers", made_room and made_room <= {a.encode() for a in FLOODERS},
          "%r" % made_room)
    check("no viewer connection was closed for its login",
          not re.search(rb"127\.0\.0\.[34]:\d+: not authenticated", log))
    check("feeder stops the server cleanly", f.stop() == 0)


def login_time(src, login):
    """A connection that asks only OPTIONS is closed, one that passed DESCRIBE
    stays; both ask OPTIONS every half second meanwhile."""
    args = ["--user", USER, "--pass", PASSWORD] if login else []
    f = Feeder("--file", src, "--max-conn", "8", "--verbose", *args)
    what = "login on" if login else "login off"
    cases = [("OPTIONS only", [], False), ("DESCRIBE", [BASIC] if login else [], True)]
    if login:
        cases.append(("DESCRIBE without credentials", [], False))
    clients = []
    for name, headers, stays in cases:
        c = Client(f.port)
        if name != "OPTIONS only":
            c.request("DESCRIBE", headers=["Accept: application/sdp"] + headers)
            r = c.response()
            check("%s, %s: answered %d" % (what, name, 200 if stays else 401), r and r[0] == (200 if stays else 401),
                  str(r and r[0]))
        clients.append((name, c, stays))
    gone = {}

    def poll():
        for name, c, _ in clients:
            if name in gone:
                continue
            try:
                if not c.alive():
                    gone[name] = True
            except (EOFError, ConnectionResetError, BrokenPipeError):
                gone[name] = True
        return all(name in gone for name, _, stays in clients if not stays)

    done = False
    end = time.time() + 120
    while not done and time.time() < end:
        done = poll()
        if not done:
            time.sleep(0.5)
    for name, c, stays in clients:
        if stays:
            check("%s, %s: the connection stays" % (what, name), name not in gone and c.alive())
        else:
            check("%s, %s: the connection is closed for not logging in" % (what, name), name in gone)
        c.close()
    n = len(re.findall(rb"not authenticated within 15 s; connection closed", f.log()))
    check("%s: the closures are logged" % what, n == sum(1 for _, _, stays in clients if not stays), "%d" % n)
    check("feeder stops the server cleanly", f.stop() == 0)


def main():
    src = os.path.join(WORK, "src.h264")
    make_stream(src, "320x240", 4)
    flood_beside_viewers(src)
    for login in (True, False):
        login_time(src, login)
    return summary()


if __name__ == "__main__":
    run(main)
