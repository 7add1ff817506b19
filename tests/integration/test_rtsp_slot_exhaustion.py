"""Silent peers cannot hold the connection slots.

From 127.0.0.2, 300 connections that send nothing and 70 tunnel GET halves
whose POST never comes are kept open (each one the server closes is opened
again at once) against a feeder with the camera's 64 slots. Meanwhile
ffprobe, from another address, keeps getting the stream over plain RTSP and
through the tunnel. The server closes the silent ones after its 5 s, holds
the attacking address to its quarter of the slots and logs that refusal once;
when its table of tunnel requests in progress is full, it drops one of the
attacker's, never ffprobe's.
"""
import os
import re
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from rtsp_client import WORK, Feeder, check, make_stream, run, summary  # noqa: E402

ATTACKER = "127.0.0.2"
SILENT, HALVES = 300, 70


class Attacker:
    """Keeps `count` connections from ATTACKER open; what the server closes is
    reopened. `first` is what each one sends once connected."""

    def __init__(self, port, count, first):
        self.port, self.count, self.first = port, count, first
        self.stop = False
        self.opened = 0
        self.closed_by_server = 0
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _open(self, i):
        s = socket.socket()
        s.setblocking(False)
        s.bind((ATTACKER, 0))
        try:
            s.connect((ATTACKER, self.port))
        except BlockingIOError:
            pass
        self.opened += 1
        return [s, time.time(), self.first(i), False]

    def _run(self):
        import selectors
        sel = selectors.DefaultSelector()
        conns = {}
        n = 0
        for _ in range(self.count):
            c = self._open(n)
            n += 1
            conns[c[0].fileno()] = c
            sel.register(c[0], selectors.EVENT_READ | selectors.EVENT_WRITE)
        while not self.stop:
            for key, ev in sel.select(0.2):
                c = conns[key.fd]
                s = c[0]
                if ev & selectors.EVENT_WRITE and not c[3]:
                    try:
                        if c[2]:
                            s.send(c[2])
                        c[3] = True
                        sel.modify(s, selectors.EVENT_READ)
                    except (BlockingIOError, InterruptedError):
                        continue
                    except OSError:
                        pass
                if ev & selectors.EVENT_READ or not c[3]:
                    try:
                        d = s.recv(4096)
                    except (BlockingIOError, InterruptedError):
                        continue
                    except OSError:
                        d = b""
                    if d:
                        continue  # the tunnel's first reply
                    self.closed_by_server += 1
                    sel.unregister(s)
                    del conns[key.fd]
                    s.close()
                    c = self._open(n)
                    n += 1
                    conns[c[0].fileno()] = c
                    sel.register(c[0], selectors.EVENT_READ | selectors.EVENT_WRITE)
        for c in conns.values():
            c[0].close()


def probe(url, transport):
    p = subprocess.run(["timeout", "120", "ffprobe", "-v", "error", "-rtsp_transport", transport,
                        "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", url],
                       capture_output=True, text=True)
    return p.stdout.strip(), p.stderr.strip()[-300:]


def main():
    src = os.path.join(WORK, "src.h264")
    make_stream(src, "320x240", 4)
    f = Feeder("--file", src, "--max-conn", "64", "--verbose", http=True)
    silent = Attacker(f.port, SILENT, lambda i: b"")
    halves = Attacker(f.hport, HALVES, lambda i: ("GET /Primary HTTP/1.0\r\nx-sessioncookie: attack%d\r\n"
                                                  "Accept: application/x-rtsp-tunnelled\r\n\r\n" % i).encode())
    try:
        # the attack is in full swing once the server has refused and closed
        # a good number of them
        deadline = time.time() + 120
        while time.time() < deadline and (silent.closed_by_server < SILENT or halves.closed_by_server < 20):
            time.sleep(0.1)
        check("the server refuses and closes the attacking connections",
              silent.closed_by_server >= SILENT and halves.closed_by_server >= 20,
              "%d silent, %d halves closed" % (silent.closed_by_server, halves.closed_by_server))
        for i in range(3):
            for transport, port in (("tcp", f.port), ("http", f.hport)):
                out, err = probe("rtsp://127.0.0.3:%d/Primary" % port, transport)
                check("ffprobe from another address gets the stream (%s, round %d)" % (transport, i + 1),
                      out == "h264,320,240", "%r %s" % (out, err))

        # (how long each waits is checked by the protocol and tunnel tests; from
        # the attacker's side it includes the time in the listen queue)
        def closed():
            log = f.log()
            return (len(re.findall(rb"from 127\.0\.0\.2:\d+: no request within 5 s; connection closed", log)),
                    len(re.findall(rb"Close inactive RTSP session -?\d+ from 127\.0\.0\.2:", log)))
        # the attack goes on until the server has closed enough of both kinds
        deadline = time.time() + 180
        while time.time() < deadline and min(closed()) < 16:
            time.sleep(0.1)
    finally:
        silent.stop = halves.stop = True
        silent.thread.join()
        halves.thread.join()
    log = f.log()
    silent_closed, halves_closed = closed()
    check("admitted silent connections are closed for saying nothing", silent_closed >= 16, "%d" % silent_closed)
    check("unpaired tunnel halves are closed", halves_closed >= 16, "%d" % halves_closed)
    refused = [a.replace(b"::ffff:", b"") for a in re.findall(rb"Too many RTSP sessions from (\S+) \(at most 16 ", log)]
    check("the attacker's refusal is logged once, and nobody else is refused", refused == [ATTACKER.encode()],
          "%r" % refused[:5])
    check("the slots never all went", b"Too many RTSP sessions; reject" not in log)
    # a full table of tunnel requests in progress gives way at the attacker's address, never at ffprobe's
    dropped = set(re.findall(rb"requests in progress; [^(]*\((?:::ffff:)?([0-9.]+):\d+\) is dropped", log))
    check("only the attacker's tunnel requests in progress are dropped", dropped <= {ATTACKER.encode()},
          "%r" % dropped)
    check("feeder stops the server cleanly", f.stop() == 0)
    return summary()


if __name__ == "__main__":
    run(main)
