"""The picture route /capture/ch1.jpg of the running application.

ipcam_app (a visible-only camera) runs under a fresh device root with three
users (admin, manager "mgr", user "bob"); curl asks from 127.0.0.2, so that the
web server checks the login:
- every user gets a JPEG that ffmpeg decodes, of the primary stream's size
  (ffprobe reads the stream over RTSP);
- no credentials, a wrong password or an unknown user get 401 with a
  challenge; the camera itself (127.0.0.1) needs no login;
- channels the camera does not have (ch0, ch2, ch4) answer 404;
- eight requests at once each get a picture (or 503), none is held;
- while the sensor delivers nothing (the simulated sensor stalls), the route
  answers 503 instead of holding the request, and pictures come back when the
  sensor does;
- with login skipping on at user priority, anyone gets the picture.
"""
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import App, check, failures, field, settings  # noqa: E402
from webapi_common import PW, curl, has_ipv4, make_root, wait_http  # noqa: E402

ROUTE = "/capture/ch1.jpg"


def fetch(port, user=None, password=None, *extra, peer="127.0.0.2"):
    """(status, content type, body, WWW-Authenticate header) of one GET of the route."""
    hdr = tempfile.NamedTemporaryFile(delete=False)
    hdr.close()
    cmd = ["curl", "-s", "--max-time", "30", "--interface", peer, "-D", hdr.name, "-o", "-",
           "-w", "\n%{http_code} %{content_type}"]
    if user:
        cmd += ["-u", "%s:%s" % (user, password if password is not None else PW[user])]
    cmd += list(extra) + ["http://%s:%d%s" % (peer, port, ROUTE)]
    out = subprocess.run(cmd, capture_output=True, timeout=60).stdout
    with open(hdr.name, "rb") as f:
        headers = f.read().decode("latin-1")
    os.unlink(hdr.name)
    body, _, tail = out.rpartition(b"\n")
    code, _, ctype = tail.decode().partition(" ")
    challenge = [l for l in headers.splitlines() if l.lower().startswith("www-authenticate:")]
    return int(code or 0), ctype, body, challenge


def jpeg_size(data):
    """"WxH" of a JPEG picture that ffmpeg decodes without complaint; None otherwise."""
    with tempfile.NamedTemporaryFile(suffix=".jpg") as f:
        f.write(data)
        f.flush()
        dec = subprocess.run(["ffmpeg", "-v", "error", "-i", f.name, "-f", "null", "-"], capture_output=True,
                             timeout=60)
        if dec.returncode != 0 or dec.stderr.strip():
            return None
        out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=codec_name,width,height", "-of", "csv=p=0", f.name],
                             capture_output=True, text=True, timeout=60).stdout.strip().split(",")
    return "%sx%s" % (out[1], out[2]) if len(out) == 3 and out[0] == "mjpeg" else None


def stream_size(root):
    """The primary stream's picture size as ffprobe reads it over RTSP (waits for the first key frame)."""
    port = int(field(root, "NET_RTSPPORT"))
    deadline = time.time() + 120
    while time.time() < deadline:
        out = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                              "-show_entries", "stream=width,height", "-of", "csv=p=0:s=x",
                              "rtsp://admin:%s@127.0.0.1:%d/Primary" % (PW["admin"], port)],
                             capture_output=True, text=True, timeout=120).stdout.strip()
        if out and not out.startswith("0x"):
            return out
        time.sleep(0.5)
    return None


def wait_status(port, want, user="bob", peer="127.0.0.2", *extra):
    """Fetches until the route answers `want` (at most a minute); the last
    answer. A picture may take longer than the route waits on a busy machine
    (503): it is asked again."""
    deadline = time.time() + 60
    while True:
        got = fetch(port, user, None, *extra, peer=peer)
        if got[0] == want or time.time() > deadline:
            return got
        time.sleep(0.2)


def rights(port, size):
    for user in ("admin", "mgr", "bob"):
        st, ctype, body, _ = wait_status(port, 200, user)
        check("%s gets a JPEG of the primary stream's size (%s)" % (user, size),
              st == 200 and ctype == "image/jpeg" and jpeg_size(body) == size, (st, ctype, len(body)))
    for name, user, pw in [("no credentials", None, None), ("a wrong password", "bob", "wrong"),
                           ("an unknown user", "eve", "Bob-pw")]:
        st, _, _, challenge = fetch(port, user, pw)
        check("%s: 401 with a challenge" % name, st == 401 and challenge, (st, challenge))
    st, ctype, body, _ = wait_status(port, 200, None, "127.0.0.1")
    check("the camera itself needs no login", st == 200 and jpeg_size(body) == size, (st, ctype))
    for path in ("/capture/ch0.jpg", "/capture/ch2.jpg", "/capture/ch4.jpg"):
        st, _ = curl(port, path, "bob")
        check("%s: no such channel, 404" % path, st == 404, st)


def at_once(port, size):
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        got = list(pool.map(lambda _: fetch(port, "bob"), range(8)))
    pictures = [g for g in got if g[0] == 200 and jpeg_size(g[2]) == size]
    no_picture = [g for g in got if g[0] == 503]
    # They share pictures; one that finds no picture in time on a busy machine answers 503.
    check("eight requests at once: each gets a picture (or 503), none is held",
          pictures and len(pictures) + len(no_picture) == 8, [g[:2] for g in got])


def stalled_sensor(root, port, size):
    switch = os.path.join(root, "tmp", "simvi")
    with open(switch, "w") as f:
        f.write("stall\n")
    st, ctype, body, _ = wait_status(port, 503)
    check("no picture from the sensor: 503, the request is not held", st == 503, (st, ctype, body[:80]))
    os.unlink(switch)
    st, ctype, body, _ = wait_status(port, 200)
    check("pictures come back with the sensor", st == 200 and jpeg_size(body) == size, (st, ctype))


def sanitizer_clean(app):
    with open(app.log, errors="replace") as f:
        log = f.read()
    check("no sanitizer report", "Sanitizer" not in log and "runtime error" not in log, log[-1500:])


def main():
    if not has_ipv4():
        print("skipped: no IPv4 address on eth0 (the web server starts once the network is up)")
        return 0
    root, port = make_root("00:1C:63:00:00:01", "SN-CAP-0001")
    app = App(root, port)
    try:
        app.start()
        wait_http(port)
        size = stream_size(root)
        check("the primary stream plays", size is not None)
        wait_status(port, 200)
        rights(port, size)
        at_once(port, size)
        stalled_sensor(root, port, size)
        sanitizer_clean(app)
        app.stop()
        settings(root, "SYS_LOGINSKIPENABLE=1", "SYS_LOGINSKIPPRIORITY=3")
        app.start()
        wait_http(port)
        st, ctype, body, _ = wait_status(port, 200, None)
        check("login skipping at user priority: anyone gets the picture",
              st == 200 and jpeg_size(body) == size, (st, ctype))
        sanitizer_clean(app)
    finally:
        app.stop()
        shutil.rmtree(root, ignore_errors=True)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
