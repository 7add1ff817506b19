"""How the camera's web server writes its replies, at the edges: a static file
that is replaced or rewritten while the server keeps it open is served new; a
handler's reply larger than one write (collected, and written in pieces with
its own header) arrives whole and in order, and the connection goes on after
it; a client that closes while a reply is queued or being written costs only
itself: the handler's writes fail, its worker is free again and other clients
are served."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import check, failures, free_ports  # noqa: E402

BUILD = os.environ["IPCAM_BUILD"]
FIX = os.environ["IPCAM_FIXTURES"]
TOOL = os.path.join(BUILD, "tools", "webman_server")
ADMIN_PW = "Adm1n#Secret"

def pattern(n):
    """What /goform/big?n answers: byte i is 'a' + i % 26."""
    unit = bytes(range(ord("a"), ord("z") + 1))
    return (unit * (n // 26 + 1))[:n]


def connect(port, timeout=30):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=("127.0.0.1", 0))


def read_reply(s, buf=b""):
    """Reads one reply from s (Content-Length or up to the close); (status, headers, body, rest)."""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            return 0, {}, b"", b""
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    if "content-length" in headers:
        n = int(headers["content-length"])
        while len(rest) < n:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            rest += chunk
        return status, headers, rest[:n], rest[n:]
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            return status, headers, rest, b""
        rest += chunk


def get(port, path, keep=False):
    s = connect(port)
    try:
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (path, "" if keep else "Connection: close\r\n")).encode())
        return read_reply(s)[:3]
    finally:
        s.close()


def wait_for(what, deadline=60):
    end = time.time() + deadline
    while time.time() < end:
        v = what()
        if v:
            return v
        time.sleep(0.1)
    return what()


root = tempfile.mkdtemp(prefix="ipcam-webrep-")
http, https = free_ports(2)
for d in ("home/zvr/www", "var/web", "home/zvr/misc", "data/upload"):
    os.makedirs(os.path.join(root, d), exist_ok=True)
shutil.copytree(os.path.join(FIX, "www"), os.path.join(root, "home/zvr/www"), dirs_exist_ok=True)
shutil.copytree(os.path.join(FIX, "www"), os.path.join(root, "var/web"), dirs_exist_ok=True)
shutil.copy(os.path.join(FIX, "webmisc", "mime.types"), os.path.join(root, "home/zvr/misc/mime.types"))
docroot = os.path.join(root, "home/zvr/www")

errlog = open(os.path.join(root, "server.err"), "w+b")
outlog = open(os.path.join(root, "server.out"), "w+b")
proc = subprocess.Popen([TOOL, "--root", root, "--http", str(http), "--https", str(https),
                         "--auth", "digest", "--admin-password", ADMIN_PW],
                        stdin=subprocess.PIPE, stdout=outlog, stderr=errlog)
try:
    def up():
        try:
            return get(http, "/")[0] == 200
        except OSError:
            return False
    check("server up", wait_for(up))

    # ---- a static file replaced while the server keeps it ------------------------------------------
    # The files' times are set a minute back, so that the server keeps their bytes; every change
    # below keeps what a careless check would compare (the size, and the modification time where
    # the change can set it back).
    def settled(path, data):
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (time.time() - 60, time.time() - 60))

    def by_rename(path, data):
        tmp = path + ".new"
        settled(tmp, data)
        st = os.stat(path)
        os.utime(tmp, ns=(st.st_atime_ns, st.st_mtime_ns))
        os.rename(tmp, path)

    def in_place(path, data):
        st = os.stat(path)
        with open(path, "r+b") as f:
            f.write(data)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))

    def grown(path, data):
        with open(path, "ab") as f:
            f.write(data[:1])
        os.utime(path, (time.time() - 60, time.time() - 60))

    def removed(path, data):
        os.unlink(path)

    cases = [
        # name, size, change, expected after (status, body; None: the new bytes)
        ("small file replaced by rename, same size and time", 512, by_rename, None),
        ("small file rewritten in place, same size and time", 512, in_place, None),
        ("small file grown by a byte", 512, grown, None),
        ("small file removed", 512, removed, 404),
        ("large file replaced by rename, same size and time", 300 * 1024, by_rename, None),
        ("large file rewritten in place, same size and time", 300 * 1024, in_place, None),
    ]
    for i, (name, size, change, after) in enumerate(cases):
        path = os.path.join(docroot, "cached%d.txt" % i)
        old = bytes([ord("A") + i % 20]) * size
        new = bytes([ord("a") + i % 20]) * size
        settled(path, old)
        first = [get(http, "/cached%d.txt" % i, keep=k) for k in (False, True, False)]
        check(name + ": served before", all(st == 200 and body == old for st, _, body in first),
              [(st, len(body)) for st, _, body in first])
        change(path, new)
        st, _, body = get(http, "/cached%d.txt" % i)
        if after is None:
            want = new if change is not grown else old + new[:1]
            check(name + ": served new", st == 200 and body == want, (st, len(body), body[:8]))
        else:
            check(name + ": answered %d" % after, st == after, st)

    # A file that changes every moment (never settled) is read anew each time.
    path = os.path.join(docroot, "fresh.txt")
    for n in range(5):
        with open(path, "wb") as f:
            f.write(b"version %d" % n)
        st, _, body = get(http, "/fresh.txt")
        check("fresh file version %d" % n, st == 200 and body == b"version %d" % n, body)

    # HEAD of a cached file: the header's length, no body.
    s = connect(http)
    try:
        s.sendall(b"HEAD /cached0.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        buf = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
        check("HEAD of a cached file: its length and no body",
              b"Content-Length: 512\r\n" in buf and buf.endswith(b"\r\n\r\n"), buf[:300])
    finally:
        s.close()

    # ---- handler replies larger than one write -------------------------------------------------------
    for path, size in (("/goform/big", 1536 * 1024), ("/goform/bigraw", 5 * 1024 * 1024 + 7),
                       ("/goform/bigraw", 1000), ("/goform/big", 0)):
        s = connect(http)
        try:
            s.sendall(("GET %s?%d HTTP/1.1\r\nHost: x\r\n\r\n" % (path, size)).encode())
            st, h, body, rest = read_reply(s)
            check("%s of %d bytes arrives whole" % (path, size),
                  st == 200 and len(body) == size and body == pattern(size) and not rest, (st, len(body)))
        finally:
            s.close()

    # ---- clients that close while their reply is queued or being written -------------------------------
    def done():
        st, _, body = get(http, "/goform/bigdone")
        parts = body.split()
        return (int(parts[1]), int(parts[3])) if st == 200 and len(parts) == 4 else None

    def closer(path, read, reset):
        s = connect(http)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode())
        got = 0
        while got < read:
            chunk = s.recv(min(65536, read - got))
            if not chunk:
                break
            got += len(chunk)
        if reset:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()

    closers = [
        # name, path, bytes read before the close, reset; the handler's writes must fail
        ("reset during a long handler-written reply", "/goform/bigraw?16000000", 100000, True, True),
        ("close during a long handler-written reply", "/goform/bigraw?16000000", 1, False, True),
        ("reset before a collected reply", "/goform/big?2000000", 0, True, False),
        ("reset during a static file", "/cached4.txt", 1000, True, False),
    ]
    for name, path, read, reset, fails in closers:
        before = done()
        closer(path, read, reset)
        if path.startswith("/goform"):
            after = wait_for(lambda: (lambda d: d if d and d[0] > before[0] else None)(done()))
            check(name + ": the handler ended", after is not None and after[0] == before[0] + 1, (before, after))
            if fails:
                check(name + ": its writes failed", after is not None and after[1] == before[1] + 1, (before, after))
        st, _, body = get(http, "/cached0.txt")
        check(name + ": other clients are served", st == 200 and len(body) == 512, st)

    # Many at once, then every request worker still answers.
    for _ in range(20):
        closer("/goform/bigraw?4000000", 50000, True)
    st, _, body = get(http, "/goform/sleep?0")
    check("workers free after 20 resets", st == 200 and body == b"slept 0\n", (st, body))
    check("server still running", proc.poll() is None)
finally:
    try:
        proc.stdin.write(b"quit\n")
        proc.stdin.flush()
        proc.wait(30)
    except Exception:
        proc.kill()
        proc.wait()
    errlog.seek(0)
    err = errlog.read().decode(errors="replace")
    check("no sanitizer report", "Sanitizer" not in err and "runtime error" not in err, err[-2000:])
    shutil.rmtree(root, ignore_errors=True)

print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
