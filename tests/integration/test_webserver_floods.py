"""The camera's web server against peers that trickle their requests in:

- five addresses keep as many connections as they can open, each sending the
  body of a form request one byte every 2 s (what the server closes is opened
  again); meanwhile the administrator's pages over HTTP and HTTPS, a page and
  a form without login from another address are served, every time;
- a request that has not been authenticated is closed when its whole request
  has not arrived in time, however steadily it trickles, while an upload after
  the administrator's login may take longer as long as it moves;
- one address holds at most its share of the connections: of 100 requests
  from one address opened at once, the server takes at most 64 and closes the
  others, and says so once.
"""
import hashlib
import os
import re
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from flood_common import connect_from  # noqa: E402
from itest_common import check, failures, free_ports  # noqa: E402

BUILD = os.environ["IPCAM_BUILD"]
FIX = os.environ["IPCAM_FIXTURES"]
TOOL = os.path.join(BUILD, "tools", "webman_server")
ADMIN_PW = "Adm1n#Secret"
FLOODERS = ["127.0.0.%d" % i for i in range(11, 16)]
SHARE = 64  # connections one address may hold


def curl(url, *args, src="127.0.0.2"):
    p = subprocess.run(["curl", "-s", "-k", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60",
                        "--interface", src] + list(args) + [url], capture_output=True, text=True)
    return int(p.stdout or 0)


def wait_for(cond, deadline):
    end = time.time() + deadline
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.2)
    return cond()


class Trickle:
    """per connections from each of sources, each sending head and then one
    byte of its body every `every` seconds; what the server closes is opened
    again."""

    def __init__(self, port, sources, per, head, every):
        self.port, self.sources, self.per, self.head, self.every = port, sources, per, head, every
        self.stop = False
        self.lock = threading.Lock()
        self.open_now = 0
        self.closed_by_server = 0
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _open(self, src):
        s = connect_from(src, self.port)
        return {"sock": s, "src": src, "sent_head": False, "next": 0.0}

    def _run(self):
        sel = selectors.DefaultSelector()
        conns = {}

        def add(src):
            c = self._open(src)
            conns[c["sock"].fileno()] = c
            sel.register(c["sock"], selectors.EVENT_READ)

        for src in self.sources:
            for _ in range(self.per):
                add(src)
        while not self.stop:
            now = time.time()
            for c in list(conns.values()):
                if c["next"] > now:
                    continue
                try:
                    c["sock"].send(self.head if not c["sent_head"] else b"x")
                    c["sent_head"] = True
                except (BlockingIOError, InterruptedError, OSError):
                    pass  # not connected yet, or closed: the read says which
                c["next"] = now + (0.1 if not c["sent_head"] else self.every)
            with self.lock:
                self.open_now = sum(1 for c in conns.values() if c["sent_head"])
            for key, _ in sel.select(0.1):
                c = conns.get(key.fd)
                if not c:
                    continue
                try:
                    d = c["sock"].recv(4096)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    d = b""
                if d:
                    continue  # an answer (a refusal): the close follows
                with self.lock:
                    self.closed_by_server += 1
                sel.unregister(c["sock"])
                del conns[key.fd]
                c["sock"].close()
                add(c["src"])
        for c in conns.values():
            c["sock"].close()

    def figures(self):
        with self.lock:
            return self.open_now, self.closed_by_server


def slow_post(path, length):
    return ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n"
            % (path, length)).encode()


def read_status(s):
    """Status of the reply on s, 0 when the connection ended without one."""
    reply = b""
    try:
        while b"\r\n" not in reply:
            d = s.recv(4096)
            if not d:
                break
            reply += d
    except OSError:
        pass
    parts = reply.split(b" ")
    return int(parts[1]) if reply.startswith(b"HTTP/1.") and len(parts) > 1 else 0


def digest_header(challenge, method, uri, user, password):
    fields = dict(re.findall(r'(\w+)="([^"]*)"', challenge))
    ha1 = hashlib.md5(("%s:%s:%s" % (user, fields["realm"], password)).encode()).hexdigest()
    ha2 = hashlib.md5(("%s:%s" % (method, uri)).encode()).hexdigest()
    nc, cnonce = "00000001", "0a4f113b"
    resp = hashlib.md5(("%s:%s:%s:%s:auth:%s" % (ha1, fields["nonce"], nc, cnonce, ha2)).encode()).hexdigest()
    return ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", qop=auth, nc=%s, '
            'cnonce="%s", response="%s", algorithm="MD5"' % (user, fields["realm"], fields["nonce"], uri, nc,
                                                             cnonce, resp))


root = tempfile.mkdtemp(prefix="ipcam-webflood-")
http, https = free_ports(2, socket.AF_INET6, "::")
for d in ("home/zvr/www", "var/web", "home/zvr/misc", "data/upload"):
    os.makedirs(os.path.join(root, d), exist_ok=True)
shutil.copytree(os.path.join(FIX, "www"), os.path.join(root, "home/zvr/www"), dirs_exist_ok=True)
shutil.copytree(os.path.join(FIX, "www"), os.path.join(root, "var/web"), dirs_exist_ok=True)
shutil.copy(os.path.join(FIX, "webmisc", "mime.types"), os.path.join(root, "home/zvr/misc/mime.types"))
errlog = open(os.path.join(root, "server.err"), "w+b")
outlog = open(os.path.join(root, "server.out"), "w+b")
proc = subprocess.Popen([TOOL, "--root", root, "--http", str(http), "--https", str(https),
                         "--auth", "digest", "--admin-password", ADMIN_PW],
                        stdin=subprocess.PIPE, stdout=outlog, stderr=errlog, cwd=root)
base = "http://127.0.0.2:%d" % http
admin = ["--digest", "-u", "admin:" + ADMIN_PW]


def server_log():
    return open(os.path.join(root, "server.err"), "rb").read() + open(os.path.join(root, "server.out"), "rb").read()


try:
    check("server up", wait_for(lambda: curl(base + "/", src="127.0.0.1") == 200, 120))

    # ---- slow bodies from five addresses beside the administrator -------------------------
    flood = Trickle(http, FLOODERS, 80, slow_post("/goform/echo", 100000), 2)
    try:
        # in full swing: the connections are open and the server has been closing some
        swing = wait_for(lambda: flood.figures()[0] >= 250 and flood.figures()[1] >= 100, 180)
        check("the flood is open and the server closes part of it", swing, "%r" % (flood.figures(),))
        rounds = [
            ("administrator's page over HTTP", base + "/admin/", admin, "127.0.0.2"),
            ("administrator's page over HTTPS", "https://127.0.0.2:%d/admin/" % https, admin, "127.0.0.2"),
            ("a page without login", base + "/index.html", [], "127.0.0.3"),
            ("a form with a body, without login", base + "/goform/echo", ["--data-binary", "x" * 5000],
             "127.0.0.3"),
        ]
        for name, url, args, src in rounds:
            codes = [curl(url, *args, src=src) for _ in range(5)]
            check("%s served beside the slow bodies" % name, codes == [200] * 5, "%r %r" % (codes, flood.figures()))
    finally:
        flood.stop = True
        flood.thread.join()

    # ---- the whole-request deadline before authentication ------------------------------------
    s = socket.create_connection(("127.0.0.1", http), timeout=10, source_address=("127.0.0.20", 0))
    s.sendall(slow_post("/goform/echo", 100000))
    cut = False
    end = time.time() + 180
    while not cut and time.time() < end:
        try:
            s.sendall(b"y")
            s.settimeout(2)
            cut = s.recv(4096) == b""
        except socket.timeout:
            pass
        except OSError:
            cut = True
    check("a trickling request without login is closed although it keeps sending", cut)
    s.close()

    # An upload after the administrator's login moves slowly past that time and is taken whole.
    payload = b"HDR!" + bytes(range(256)) * 4
    boundary = "----trickle7f3a"
    body = ("--%s\r\nContent-Disposition: form-data; name=\"config\"; filename=\"c.img\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" % boundary).encode() + payload + \
        ("\r\n--%s--\r\n" % boundary).encode()
    uri = "/upload/upload.html"
    s = socket.create_connection(("127.0.0.1", http), timeout=30, source_address=("127.0.0.21", 0))
    s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % uri).encode())
    reply = b""
    while b"\r\n\r\n" not in reply:
        d = s.recv(4096)
        if not d:
            break
        reply += d
    m = re.search(rb"WWW-Authenticate: (Digest [^\r\n]*)", reply)
    s.close()
    check("the upload location asks for a login", m is not None, reply[:200])
    if m:
        s = socket.create_connection(("127.0.0.1", http), timeout=60, source_address=("127.0.0.21", 0))
        auth = digest_header(m.group(1).decode(), "POST", uri, "admin", ADMIN_PW)
        s.sendall(("POST %s HTTP/1.1\r\nHost: x\r\n%s\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
                   "Content-Length: %d\r\nConnection: close\r\n\r\n" % (uri, auth, boundary, len(body))).encode())
        t0 = time.time()
        pieces = [body[i:i + 64] for i in range(0, len(body), 64)]
        sent_all = True
        for i, piece in enumerate(pieces):
            try:
                s.sendall(piece)
            except OSError:
                sent_all = False
                break
            if i < len(pieces) - 1:
                time.sleep(40.0 / len(pieces))  # spread over 40 s: past the deadline of an unproven request
        status = read_status(s) if sent_all else 0
        s.close()
        stored = open(os.path.join(root, "data/Config.img"), "rb").read() if os.path.exists(
            os.path.join(root, "data/Config.img")) else b""
        check("a slow upload after login is taken whole", sent_all and status == 200 and stored == payload and
              time.time() - t0 >= 35, "%s %d %d bytes, %.1f s" % (sent_all, status, len(stored), time.time() - t0))

    # ---- one address's share --------------------------------------------------------------------
    socks, refused = [], 0
    for _ in range(100):
        s = socket.create_connection(("127.0.0.1", http), timeout=30, source_address=("127.0.0.30", 0))
        s.sendall(slow_post("/goform/echo", 2) + b"a")
        socks.append(s)
    said = wait_for(lambda: b"::ffff:127.0.0.30 holds 64 connections already" in server_log(), 60)
    check("the share refusal of the address is logged", said)
    # every refused connection has been closed by now: the ones left finish their request
    answered = 0
    for s in socks:
        try:
            s.sendall(b"b")
            if read_status(s) == 200:
                answered += 1
            else:
                refused += 1
        except OSError:
            refused += 1
        s.close()
    check("one address gets at most its share of the connections", 0 < answered <= SHARE and answered + refused == 100,
          "%d answered, %d refused" % (answered, refused))
    check("the refusal is logged once", server_log().count(b"::ffff:127.0.0.30 holds") == 1)
    check("still answering at the end", curl(base + "/index.html", src="127.0.0.3") == 200)
finally:
    proc.terminate()
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()

logs = server_log()
check("no sanitizer report", b"Sanitizer" not in logs and b"runtime error" not in logs, logs[-2000:])
check("no abort", proc.returncode in (0, -15), proc.returncode)
if failures:
    print(logs.decode("latin-1")[-4000:])
shutil.rmtree(root, ignore_errors=True)
print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
