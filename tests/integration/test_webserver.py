"""The camera's web server against curl and headless Chromium: Digest and Basic
authentication with the generated users and groups files, the loopback
exemption, form routing and raw replies, uploads with their hooks, page
scripts, limits, HTTPS with the device's own certificate, and a restart after a
user change."""
import glob
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import free_ports  # noqa: E402

BUILD = os.environ["IPCAM_BUILD"]
FIX = os.environ["IPCAM_FIXTURES"]
TOOL = os.path.join(BUILD, "tools", "webman_server")
MAC = "00:1A:2B:3C:4D:5E"
REALM = "oM825_001A2B3C4D5E"
HOSTNAME = "ipcam-001a2b3c4d5e"
ADMIN_PW = "Adm1n#Secret"
BOB_PW = "bob-pw-3"
CAROL_PW = "carol-pw-1"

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


def curl(url, *args, src="127.0.0.2", data=None):
    cmd = ["curl", "-s", "-S", "-i", "--max-time", "20"]
    if src:
        cmd += ["--interface", src]
    cmd += list(args) + [url]
    p = subprocess.run(cmd, input=data, capture_output=True)
    raw = p.stdout
    # Skip interim and challenge replies that curl shows before the final one.
    status, headers, body = 0, {}, b""
    while raw.startswith(b"HTTP/"):
        head, _, rest = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for l in lines[1:]:
            k, _, v = l.partition(":")
            headers[k.strip().lower()] = v.strip()
        body = rest
        raw = rest if rest.startswith(b"HTTP/") else b""
    return status, headers, body, p.returncode


def wait_up(url, lifetimes=None, proc=None, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        st, _, _, _ = curl(url, src="127.0.0.1")
        if st:
            return True
        time.sleep(0.3)
    return False


root = tempfile.mkdtemp(prefix="ipcam-web-")
http, https = free_port(), free_port()
while https == http:
    https = free_port()
for d in ("home/zvr/www", "var/web", "home/zvr/misc", "data/upload/stale"):
    os.makedirs(os.path.join(root, d), exist_ok=True)
shutil.copytree(os.path.join(FIX, "www"), os.path.join(root, "home/zvr/www"), dirs_exist_ok=True)
shutil.copytree(os.path.join(FIX, "www"), os.path.join(root, "var/web"), dirs_exist_ok=True)
shutil.copy(os.path.join(FIX, "webmisc", "mime.types"), os.path.join(root, "home/zvr/misc/mime.types"))
open(os.path.join(root, "data/upload/old.img"), "w").write("stale")
open(os.path.join(root, "data/upload/stale/x"), "w").write("stale")

errlog = open(os.path.join(root, "server.err"), "w+b")
outlog = open(os.path.join(root, "server.out"), "w+b")
proc = subprocess.Popen([TOOL, "--root", root, "--http", str(http), "--https", str(https), "--mac", MAC,
                         "--auth", "digest", "--admin-password", ADMIN_PW, "--user", "bob:%s:3" % BOB_PW],
                        stdin=subprocess.PIPE, stdout=outlog, stderr=errlog)
base = "http://127.0.0.2:%d" % http
ADMIN = ["--digest", "-u", "admin:" + ADMIN_PW]
try:
    check("server up", wait_up(base + "/"))

    # ---- authentication -------------------------------------------------------
    st, h, body, _ = curl(base + "/admin/")
    check("no credentials: 401", st == 401, st)
    check("digest challenge with the MAC realm",
          h.get("www-authenticate", "").startswith('Digest realm="%s"' % REALM) and 'qop="auth"' in h.get("www-authenticate", ""),
          h.get("www-authenticate"))
    cases = [
        # name, path, curl auth args, source, expected status
        ("admin digest", "/admin/", ["--digest", "-u", "admin:" + ADMIN_PW], "127.0.0.2", 200),
        ("admin over IPv6 loopback", "/admin/", ["--digest", "-u", "admin:" + ADMIN_PW], None, 200),
        ("wrong password", "/admin/", ["--digest", "-u", "admin:wrong"], "127.0.0.2", 401),
        ("basic refused where digest is configured", "/admin/", ["--basic", "-u", "admin:" + ADMIN_PW], "127.0.0.2", 401),
        ("priority 3 refused from manager area", "/manager/", ["--digest", "-u", "bob:" + BOB_PW], "127.0.0.2", 401),
        ("priority 3 allowed into user area", "/user/", ["--digest", "-u", "bob:" + BOB_PW], "127.0.0.2", 200),
        ("priority 3 refused from admin area", "/admin/", ["--digest", "-u", "bob:" + BOB_PW], "127.0.0.2", 401),
        ("unknown user", "/user/", ["--digest", "-u", "mallory:x"], "127.0.0.2", 401),
        ("IPv4 loopback needs no credentials", "/admin/", [], "127.0.0.1", 200),
        ("IPv6 loopback is not exempt", "/admin/", [], None, 401),
        ("encoded path is protected too", "/%61dmin/", [], "127.0.0.2", 401),
        ("form path protected", "/config.cfg", [], "127.0.0.2", 401),
        ("unprotected page", "/", [], "127.0.0.2", 200),
    ]
    for name, path, auth, src, want in cases:
        url = base + path if src else "http://[::1]:%d%s" % (http, path)
        st, _, _, _ = curl(url, "-g", *auth, src=src)
        check(name, st == want, "got %s want %s" % (st, want))
    st, _, _, _ = curl(base + "/admin/", "-H", 'Authorization: Digest username="admin", realm="x', src="127.0.0.2")
    check("malformed digest header: 400", st == 400, st)

    # ---- forms ---------------------------------------------------------------------
    for path in ("/nope.egi", "/HLS/index.m3u8", "/cam/ch0.jpg"):
        st, _, body, _ = curl(base + path)
        check("unknown form %s: 404 text" % path, st == 404 and ('EGI Form: "%s" is not defined' % path).encode() in body,
              (st, body[:200]))
    st, _, body, _ = curl(base + "/psia/System")
    check("lower-case psia is no form", st == 404 and b"EGI Form" not in body, (st, body[:100]))
    st, h, body, _ = curl(base + "/test/echo.egi?a=1&b=%41", "--data-binary", "@-", data=b"hello=world&x\x00y")
    check("echo form: query and body", st == 200 and b"query=a=1&b=%41\n" in body and body.endswith(b"body=hello=world&x\x00y")
          and b"length=15\n" in body and b"flags=8\n" in body, body)
    check("form reply: no-cache", h.get("cache-control") == "no-cache", h)
    st, _, body, _ = curl(base + "/goform/echo", "-X", "PUT", "--data-binary", "putbody")
    check("PUT body reaches the form", st == 200 and body.endswith(b"body=putbody") and b"length=7" in body, body)
    st, h, body, _ = curl(base + "/goform/raw?q=9", "--data-binary", "rawbody")
    check("raw reply: form writes the whole reply",
          st == 200 and h.get("x-raw-reply") == "yes" and "date" not in h and body == b"raw uri=/goform/raw query=q=9 body=rawbody",
          (h, body))
    st, h, body, _ = curl(base + "/test/raw.egi?z")
    check("raw reply by suffix", st == 200 and body == b"raw uri=/test/raw.egi query=z body=", body)

    # ---- requests that are refused ----------------------------------------------------
    st, _, _, _ = curl(base + "/../../etc/passwd", "--path-as-is")
    check("path above the root: 400", st == 400, st)
    st, _, _, _ = curl(base + "/%2e%2e/%2e%2e/etc/passwd", "--path-as-is")
    check("encoded path above the root: 400", st == 400, st)
    st, _, body, _ = curl(base + "/goform/echo", "-H", "Content-Length: 80000000", "-X", "POST")
    check("body over the limit: 413", st == 413 and b"Too much post data" in body, (st, body[:120]))
    st, h, _, _ = curl(base + "/upload", "--digest", "-u", "admin:" + ADMIN_PW)
    check("folder without slash redirects", st == 301 and h.get("location") == "/upload/", (st, h))
    st, h, body, _ = curl(base + "/", "-I")
    check("HEAD: headers only", st == 200 and body == b"" and h.get("content-type") == "text/html", (st, h))
    st, h, _, _ = curl(base + "/style.css")
    check("MIME type from the types file", st == 200 and h.get("content-type") == "text/css", h)
    st, _, body, _ = curl(base + "/realm.html")
    check("page script calls a registered function", st == 200 and ("Realm: %s" % REALM).encode() in body, body)
    st, _, body, _ = curl(base + "/esp/bad.html")
    check("unsupported page script: clear error", st == 500 and b"unsupported statement 'var'" in body, (st, body))

    # ---- uploads (the upload location needs the administrator) ------------------------------------------------------------------------
    data = os.urandom(300000)
    src = os.path.join(root, "up.bin")
    open(src, "wb").write(data)
    st, _, body, _ = curl(base + "/upload/upload.html", *ADMIN, "-F", "config=@%s;filename=saved.cfg" % src)
    stored = open(os.path.join(root, "data/Config.img"), "rb").read() if os.path.exists(os.path.join(root, "data/Config.img")) else b""
    check("config upload moved by the page", st == 200 and stored == data and b"arg1=saved.cfg arg2=300000" in body
          and b"Uploaded saved.cfg into /data" in body, (st, body[:300]))
    open(src, "wb").write(b"HDR!" + data[:1000])
    st, _, body, _ = curl(base + "/upload/upgrade.html", *ADMIN, "-F", "upgrade=@%s" % src)
    up = os.path.join(root, "data/upload/upgrade.img")
    check("upgrade upload drops the first four bytes", st == 200 and open(up, "rb").read() == data[:1000]
          and b"arg1=1004" in body, (st, body[:300]))
    check("upgrade upload clears the upload folder first", sorted(os.listdir(os.path.join(root, "data/upload"))) == ["upgrade.img"],
          os.listdir(os.path.join(root, "data/upload")))
    st, _, body, _ = curl(base + "/upload/image.html", *ADMIN, "-F", "image=@%s" % src)
    check("other field names are stored whole", st == 200 and open(os.path.join(root, "data/image.bin"), "rb").read() == b"HDR!" + data[:1000],
          (st, body[:200]))
    st, _, body, _ = curl(base + "/upload/keep.html", *ADMIN, "-F", "config=@%s" % src)
    check("page sees the temporary file", st == 200 and b"stored=1004" in body, body)
    check("temporary files removed when the request ends", glob.glob(os.path.join(root, "data", "MPR_*")) == [],
          glob.glob(os.path.join(root, "data", "*")))
    st, _, _, _ = curl(base + "/upload/upload.html", *ADMIN, "-H", "Content-Type: multipart/form-data; boundary=xyz",
                       "--data-binary", "--xyz\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\ndata\r\n--xyz--\r\n")
    check("file part without a name: 400", st == 400, st)
    st, _, _, _ = curl(base + "/upload/upload.html", *ADMIN, "-H", "Content-Type: multipart/form-data; boundary=xyz",
                       "--data-binary", "--xyz\r\nContent-Disposition: form-data; name=\"config\"; filename=\"a\"\r\n\r\ntruncated")
    check("truncated upload: 400 and no file left", st == 400 and glob.glob(os.path.join(root, "data", "MPR_*")) == [], st)

    # ---- HTTPS ------------------------------------------------------------------------------
    crt = os.path.join(root, "home/zvr/misc/ydek.crt")
    key = os.path.join(root, "home/zvr/misc/ydek.key")
    surl = "https://%s:%d/" % (HOSTNAME, https)
    st, _, body, rc = curl(surl, "--cacert", crt, "--resolve", "%s:%d:127.0.0.2" % (HOSTNAME, https))
    check("HTTPS with the device certificate", st == 200 and b"Network Camera" in body, (st, rc))
    check("device key readable by its owner only", os.stat(key).st_mode & 0o077 == 0, oct(os.stat(key).st_mode))
    _, _, _, rc = curl(surl, "--cacert", crt, "--resolve", "%s:%d:127.0.0.2" % (HOSTNAME, https), "--tlsv1", "--tls-max", "1.1")
    check("TLS 1.1 refused", rc != 0, rc)
    st, _, _, _ = curl("https://%s:%d/admin/" % (HOSTNAME, https), "--cacert", crt, "--resolve", "%s:%d:127.0.0.2" % (HOSTNAME, https))
    check("HTTPS host protects the same areas", st == 401, st)
    cert_before = open(crt, "rb").read()

    # ---- restart after a user change -------------------------------------------------------------
    st, _, _, _ = curl(base + "/manager/", "--digest", "-u", "carol:" + CAROL_PW)
    check("new user unknown before the change", st == 401, st)
    proc.stdin.write(b"adduser carol %s 1\n" % CAROL_PW.encode())
    proc.stdin.flush()
    ok = False
    end = time.time() + 40
    while time.time() < end and not ok:
        time.sleep(0.5)
        st, _, _, _ = curl(base + "/manager/", "--digest", "-u", "carol:" + CAROL_PW)
        ok = st == 200
    check("restart: the new user logs in", ok)
    groups = open(os.path.join(root, "tmp/groups.db"), "rb").read()
    check("restart: groups file rewritten", b"ManagerGroup: admin carol \r\n" in groups, groups)
    check("certificate kept over the restart", open(crt, "rb").read() == cert_before)

    # A restart asked for inside a request: the reply still goes out, then the server comes back.
    st, _, body, _ = curl(base + "/goform/restart", "--digest", "-u", "admin:" + ADMIN_PW)
    check("restart from a request: reply delivered", st == 200 and body == b"restarting\n", (st, body))
    ok = False
    end = time.time() + 40
    while time.time() < end and not ok:
        time.sleep(0.5)
        proc.stdin.write(b"lifetimes\n")
        proc.stdin.flush()
        time.sleep(0.2)
        out = open(os.path.join(root, "server.out"), "rb").read()
        st, _, _, _ = curl(base + "/user/", "--digest", "-u", "carol:" + CAROL_PW)
        ok = b"lifetimes 3" in out and st == 200
    check("restart from a request: third lifetime serves", ok)

    # ---- headless browser ---------------------------------------------------------------------------
    shot = os.path.join(BUILD, "web_index.png")
    if os.path.exists(shot):
        os.unlink(shot)
    # (the browser connects from 127.0.0.1, which needs no login)
    profile = tempfile.mkdtemp(prefix="ipcam-chromium-")
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    check("chromium installed", browser is not None)
    if browser:
        subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                        "--disable-background-networking", "--disable-component-update", "--disable-sync",
                        "--user-data-dir=" + profile, "--window-size=1000,600", "--screenshot=" + shot,
                        "http://127.0.0.1:%d/" % http], capture_output=True, timeout=120)
        png = open(shot, "rb").read() if os.path.exists(shot) else b""
        check("chromium screenshot of the index page", png.startswith(b"\x89PNG") and len(png) > 5000, len(png))
    shutil.rmtree(profile, ignore_errors=True)
finally:
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()

logs = open(os.path.join(root, "server.err"), "rb").read() + open(os.path.join(root, "server.out"), "rb").read()
for secret in (ADMIN_PW, BOB_PW, CAROL_PW):
    check("secret not logged", secret.encode() not in logs)
check("no Authorization header logged", b"Authorization" not in logs and b"response=" not in logs)
check("no sanitizer report", b"Sanitizer" not in logs and b"runtime error" not in logs, logs[-2000:])
if failures:
    print(logs.decode("latin-1")[-4000:])
shutil.rmtree(root, ignore_errors=True)
print("%d passed, %d failed" % (passed, len(failures)))
sys.exit(1 if failures else 0)
