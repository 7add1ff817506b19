"""The camera's web server under hostile and slow peers: oversized headers over
HTTP and HTTPS, slow and idle connections beside a logged-in curl, slow
handlers beside a static file, uploads only on the upload location after
login, the /doc/ alias inside the device root, and a streamed reply."""
import concurrent.futures
import glob
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import free_ports  # noqa: E402

BUILD = os.environ["IPCAM_BUILD"]
FIX = os.environ["IPCAM_FIXTURES"]
TOOL = os.path.join(BUILD, "tools", "webman_server")
ADMIN_PW = "Adm1n#Secret"

failures = []
passed = 0


def check(name, cond, detail=""):
    global passed
    if cond:
        passed += 1
    else:
        failures.append(name)
        print("FAIL: %s %s" % (name, detail))


def free_port():
    return free_ports(1, socket.AF_INET6, "::")[0]


def curl(url, *args, src="127.0.0.2"):
    cmd = ["curl", "-s", "-S", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "--max-time", "30"]
    if src:
        cmd += ["--interface", src]
    p = subprocess.run(cmd + list(args) + [url], capture_output=True, text=True)
    code, _, t = p.stdout.partition(" ")
    return int(code or 0), float(t or 0)


def raw_request(port, data, tls=False, timeout=30):
    """Sends data, returns the status of the reply (0 when the connection ended without one)."""
    s = socket.create_connection(("127.0.0.2", port), timeout=timeout, source_address=("127.0.0.2", 0))
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(s)
    try:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass  # the server may answer and close before taking everything
        reply = b""
        while b"\r\n" not in reply:
            try:
                chunk = s.recv(4096)
            except (ConnectionResetError, ssl.SSLError):
                break
            if not chunk:
                break
            reply += chunk
        parts = reply.split(b" ")
        return int(parts[1]) if reply.startswith(b"HTTP/1.1 ") and len(parts) > 1 else 0
    finally:
        s.close()


root = tempfile.mkdtemp(prefix="ipcam-weblim-")
http, https = free_port(), free_port()
while https == http:
    https = free_port()
for d in ("home/zvr/www", "var/web", "home/zvr/misc", "data/upload"):
    os.makedirs(os.path.join(root, d), exist_ok=True)
shutil.copytree(os.path.join(FIX, "www"), os.path.join(root, "home/zvr/www"), dirs_exist_ok=True)
shutil.copytree(os.path.join(FIX, "www"), os.path.join(root, "var/web"), dirs_exist_ok=True)
shutil.copy(os.path.join(FIX, "webmisc", "mime.types"), os.path.join(root, "home/zvr/misc/mime.types"))
# Outside the device root, where the alias once pointed: "../doc" from the server's working folder.
work = tempfile.mkdtemp(prefix="ipcam-weblim-cwd-")
os.makedirs(os.path.join(work, "run"))
os.makedirs(os.path.join(work, "doc"))
open(os.path.join(work, "doc", "secret.txt"), "w").write("outside")

errlog = open(os.path.join(root, "server.err"), "w+b")
outlog = open(os.path.join(root, "server.out"), "w+b")
proc = subprocess.Popen([TOOL, "--root", root, "--http", str(http), "--https", str(https),
                         "--auth", "digest", "--admin-password", ADMIN_PW],
                        stdin=subprocess.PIPE, stdout=outlog, stderr=errlog, cwd=os.path.join(work, "run"))
base = "http://127.0.0.2:%d" % http
admin = ["--digest", "-u", "admin:" + ADMIN_PW]
try:
    end = time.time() + 60
    while time.time() < end and curl(base + "/", src="127.0.0.1")[0] != 200:
        time.sleep(0.3)
    check("server up", curl(base + "/", src="127.0.0.1")[0] == 200)

    # ---- oversized and malformed headers ---------------------------------------------------
    cases = [
        ("value 65,534", b"X-Big: " + b"a" * 65534 + b"\r\n"),
        ("value 1 MB", b"Authorization: Basic " + b"Q" * (1 << 20) + b"\r\n"),
        ("name 65,534", b"X" * 65534 + b": v\r\n"),
        ("name 1 MB", b"Y" * (1 << 20) + b": v\r\n"),
        ("many small fields", b"".join(b"X-F%d: %s\r\n" % (i, b"v" * 100) for i in range(1000))),
    ]
    for tls, port in ((False, http), (True, https)):
        for name, field in cases:
            st = raw_request(port, b"GET / HTTP/1.1\r\nHost: x\r\n" + field + b"\r\n", tls)
            check("%s %s: 431 or 400" % ("HTTPS" if tls else "HTTP", name), st in (431, 400), st)
    st = raw_request(http, b"GET /" + b"a" * 61000 + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    check("long URL: 414", st == 414, st)
    st = raw_request(http, b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n")
    check("bad length: 400", st == 400, st)
    st = raw_request(http, b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 64)
    check("TLS on the HTTP port: 400", st == 400, st)
    check("still answering after the oversized headers", curl(base + "/")[0] == 200)

    # ---- TLS: forward-secret suites only -------------------------------------------------------
    def tls12_with(ciphers):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers(ciphers)
        try:
            with ctx.wrap_socket(socket.create_connection(("127.0.0.2", https), timeout=10)) as t:
                return t.cipher()[0]
        except (ssl.SSLError, OSError):
            return None

    for suite in ("AES128-GCM-SHA256", "AES256-SHA256", "DHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-SHA"):
        check("TLS 1.2 %s refused" % suite, tls12_with(suite) is None)
    for suite in ("ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-CHACHA20-POLY1305"):
        check("TLS 1.2 %s offered" % suite, tls12_with(suite) == suite)

    # ---- slow and idle peers ------------------------------------------------------------------
    stop = threading.Event()
    socks = []

    def slowloris(n):
        mine = []
        for _ in range(n):
            try:
                s = socket.create_connection(("127.0.0.1", http), timeout=5)
                s.sendall(b"G")
                mine.append(s)
            except OSError:
                pass
        socks.extend(mine)
        while not stop.is_set():
            for s in list(mine):
                try:
                    s.sendall(b"E")
                except OSError:
                    mine.remove(s)
                    try:
                        s2 = socket.create_connection(("127.0.0.1", http), timeout=5)
                        s2.sendall(b"G")
                        mine.append(s2)
                        socks.append(s2)
                    except OSError:
                        pass
            stop.wait(1)

    threads = [threading.Thread(target=slowloris, args=(60,)) for _ in range(5)]
    for t in threads:
        t.start()
    idle = []
    for _ in range(50):
        try:
            s = socket.create_connection(("127.0.0.1", http), timeout=5)
            idle.append(s)
        except OSError:
            pass
    # wait until the slow connections are open (the server has accepted them)
    end = time.time() + 30
    while time.time() < end and len(socks) < 300:
        time.sleep(0.1)
    times = []
    codes = []
    for _ in range(10):
        code, t = curl(base + "/admin/", *admin)
        codes.append(code)
        times.append(t)
    print("protected page beside 300 slow and 50 idle connections: %s s" % ", ".join("%.3f" % t for t in times))
    check("curl served beside slow and idle connections", all(c == 200 for c in codes), codes)
    # A server held up by the slow readers would answer only after their 30 s request deadline;
    # the bound is loose so that a busy machine does not fail it.
    check("curl served without waiting on the slow readers (under 10 s each)", max(times) < 10.0, times)
    stop.set()
    for t in threads:
        t.join()
    for s in socks + idle:
        s.close()

    # ---- busy handlers beside a static file ------------------------------------------------------
    # Four forms are held inside their handlers until released, so the static file is surely asked
    # for and answered while all four are busy.
    local = base.replace("127.0.0.2", "127.0.0.1")

    def form(name):
        return subprocess.run(["curl", "-s", "--max-time", "30", local + "/goform/" + name],
                              capture_output=True).stdout

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as ex:
        held = [ex.submit(subprocess.run, ["curl", "-s", "--max-time", "150", "--interface", "127.0.0.2",
                                           base + "/goform/sleep?hold"], capture_output=True)
                for _ in range(4)]
        end = time.time() + 60
        running = b""
        while time.time() < end and running != b"sleeping 4\n":
            running = form("sleeping")
            if running != b"sleeping 4\n":
                time.sleep(0.02)
        code, t = curl(base + "/style.css")
        during = form("sleeping")
        form("release")
        results = [(f.result().returncode, f.result().stdout) for f in held]
    print("static file beside four busy handlers: %.3f s" % t)
    check("four handlers were busy", running == b"sleeping 4\n", running)
    check("static file served while they were busy", code == 200 and during == b"sleeping 4\n", (code, during))
    check("busy handlers answered once released", all(r == (0, b"released\n") for r in results), results)

    # ---- uploads only on the upload location, after login --------------------------------------------
    cfg_img = os.path.join(root, "data/Config.img")
    payload = os.path.join(root, "payload.bin")
    open(payload, "wb").write(b"HDR!" + os.urandom(2000))
    hook_seen = os.path.join(root, "data/upload/keep.me")
    table = [
        # name, path, auth, expect upload to happen
        ("page", "/index.html", [], False),
        ("form", "/goform/echo", [], False),
        ("unknown path", "/nowhere/x.html", [], False),
        ("upload location without credentials", "/upload/upload.html", [], False),
        ("upload location with credentials", "/upload/upload.html", admin, True),
    ]
    for name, path, auth, writes in table:
        open(cfg_img, "wb").write(b"original")
        open(hook_seen, "w").write("kept")
        code, _ = curl(base + path, *auth, "-F", "config=@%s" % payload, "-F", "upgrade=@%s" % payload)
        stored = open(cfg_img, "rb").read() if os.path.exists(cfg_img) else b""
        kept = os.path.exists(hook_seen)
        if writes:
            check("upload %s: written" % name, code == 200 and stored == open(payload, "rb").read(), (code, stored[:16]))
            check("upload %s: hooks ran (upload folder cleared)" % name, not kept)
        else:
            check("upload %s: not written" % name, stored == b"original", (code, stored[:16]))
            check("upload %s: no hook ran" % name, kept)
        check("upload %s: no temporary file left" % name,
              glob.glob(os.path.join(root, "data", "MPR_*")) + glob.glob(os.path.join(root, "tmp", "MPR_*")) == [])

    # ---- the /doc/ alias stays inside the device root ---------------------------------------------------
    code, _ = curl(base + "/doc/secret.txt")
    check("/doc/ without a doc folder: 404", code == 404, code)
    os.makedirs(os.path.join(root, "doc"))
    open(os.path.join(root, "doc", "manual.txt"), "w").write("manual")
    code, _ = curl(base + "/doc/manual.txt")
    check("/doc/ from the device root", code == 200, code)
    code, _ = curl(base + "/doc/secret.txt")
    check("/doc/ never reaches outside the device root", code == 404, code)

    # ---- a streamed reply -----------------------------------------------------------------------------
    p = subprocess.run(["curl", "-s", "--interface", "127.0.0.2", "--max-time", "20", base + "/goform/stream?5"],
                       capture_output=True)
    check("streamed reply: every part in order", p.stdout == b"".join(b"part %d\n" % i for i in range(5)), p.stdout)
    check("still answering at the end", curl(base + "/")[0] == 200)
finally:
    proc.terminate()
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    shutil.rmtree(work, ignore_errors=True)

logs = open(os.path.join(root, "server.err"), "rb").read() + open(os.path.join(root, "server.out"), "rb").read()
check("no sanitizer report", b"Sanitizer" not in logs and b"runtime error" not in logs, logs[-2000:])
check("no abort", proc.returncode in (0, -15), proc.returncode)
if failures:
    print(logs.decode("latin-1")[-4000:])
shutil.rmtree(root, ignore_errors=True)
print("%d passed, %d failed" % (passed, len(failures)))
sys.exit(1 if failures else 0)
