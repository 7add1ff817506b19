"""Account changes and failed logins of the running application.

ipcam_app runs under a fresh device root with a few users:
- a live RTSP session (the python client, interleaved over TCP, and ffmpeg
  through an RTSP-over-HTTP tunnel) ends when its user is deleted (USR_DEL) or
  his password changes (USR_MODPASS by the administrator, USR_UPDATEPASS by the
  user himself), while the administrator's session on the same stream goes on;
- a user who changes his own password six times in a row never takes the web
  server away: no connection to the HTTP port is refused meanwhile;
- in a network-namespace pair of the test's own (needs root; skipped
  otherwise), 80 source addresses on the camera's link send wrong passwords to
  the web server in turns: most of their attempts are held off without being
  judged (429), and the administrator's right password from another address is
  let in all along.
"""
import base64
import concurrent.futures
import json
import os
import select
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import App, app_ports, check, failures, web_root  # noqa: E402
from netns_pair import NetnsPair, wait_for  # noqa: E402

USERS = [("admin", "Adm1n-pw", 0), ("mgr", "Mgr-pw", 1), ("bob", "Bob-pw", 3), ("eve", "Eve-pw", 3),
         ("tom", "Tom-pw", 3), ("lou", "Lou-pw", 3)]
PW = {u: p for u, p, _ in USERS}
FLOOD_ADDRESSES = 80
FLOOD_ROUNDS = 12


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def http_get(port, path, user=None, password=None, src="127.0.0.2", host=None, timeout=30):
    """(status, body) of one GET from src; status 0 when the connection was refused or reset."""
    host = host or src
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.bind((src, 0))
        s.connect((host, port))
        auth = "Authorization: %s\r\n" % basic(user, password) if user is not None else ""
        s.sendall(("GET %s HTTP/1.0\r\nHost: %s\r\n%s\r\n" % (path, host, auth)).encode())
        data = b""
        while True:
            d = s.recv(65536)
            if not d:
                break
            data += d
    except (ConnectionRefusedError, ConnectionResetError):
        return 0, b""
    finally:
        s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    parts = head.split(b" ", 2)
    return (int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else -1), body


def set_param(port, query, user, password):
    st, body = http_get(port, "/httpapx/SetParam?action=writeparam&" + query, user, password)
    return st == 200 and body.startswith(b"Ok"), (st, body[:200])


def wait_web(port):
    deadline = time.time() + 120
    while time.time() < deadline:
        if http_get(port, "/httpapx/GetParam?action=readparam&SYS_MODE=", "admin", PW["admin"])[0] == 200:
            return True
        time.sleep(0.3)
    return False


class Viewer:
    """A python RTSP client playing /Secondary interleaved over TCP with Basic credentials."""

    def __init__(self, port, user, password, src):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(src, 0))
        self.port, self.auth, self.buf, self.cseq, self.bytes = port, basic(user, password), b"", 0, 0

    def ask(self, method, path, *headers):
        self.cseq += 1
        lines = ["%s rtsp://127.0.0.1:%d%s RTSP/1.0" % (method, self.port, path), "CSeq: %d" % self.cseq,
                 "Authorization: " + self.auth] + list(headers)
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        while b"\r\n\r\n" not in self.buf:
            d = self.sock.recv(65536)
            if not d:
                return None, {}
            self.buf += d
        head, _, rest = self.buf.partition(b"\r\n\r\n")
        hdrs = {}
        for ln in head.decode("latin-1").split("\r\n")[1:]:
            k, _, v = ln.partition(":")
            hdrs[k.strip().lower()] = v.strip()
        n = int(hdrs.get("content-length", "0"))
        while len(rest) < n:
            rest += self.sock.recv(65536)
        self.buf = rest[n:]
        status = head.split(b" ", 2)[1]
        return int(status) if status.isdigit() else 0, hdrs

    def play(self):
        st, _ = self.ask("DESCRIBE", "/Secondary", "Accept: application/sdp")
        if st != 200:
            return False
        st, h = self.ask("SETUP", "/Secondary/trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1")
        if st != 200:
            return False
        st, _ = self.ask("PLAY", "/Secondary", "Session: " + h.get("session", "").split(";")[0], "Range: npt=0-")
        return st == 200

    def read(self):
        """Reads what is there; False once the server ended the connection."""
        try:
            d = self.sock.recv(1 << 20, socket.MSG_DONTWAIT)
        except BlockingIOError:
            return True
        except (ConnectionResetError, OSError):
            return False
        self.bytes += len(d)
        return bool(d)

    def close(self):
        self.sock.close()


def watch(viewers, until, deadline_s):
    """Reads every viewer until until() is true or the deadline passes; until()'s last value.
    A viewer whose connection ended is marked with .ended."""
    end = time.monotonic() + deadline_s
    while True:
        live = [v for v in viewers if not getattr(v, "ended", False)]
        if live:
            r, _, _ = select.select([v.sock for v in live], [], [], 0.2)
            for v in live:
                if v.sock in r and not v.read():
                    v.ended = True
        else:
            time.sleep(0.2)
        if until() or time.monotonic() >= end:
            return until()


def sessions_end(port, rtsp_port, http_port):
    admin = Viewer(rtsp_port, "admin", PW["admin"], "127.0.0.3")
    check("the administrator plays /Secondary", admin.play())
    cases = [
        ("USR_DEL", "bob", "page=user&USR_DEL=bob", "admin"),
        ("USR_MODPASS", "mgr", "page=user&USR_MODPASS=mgr:%s:Mgr-pw2" % PW["mgr"], "admin"),
        ("USR_UPDATEPASS of the user himself", "eve", "page=user&USR_UPDATEPASS=%s:Eve-pw2" % PW["eve"], "eve"),
    ]
    for label, user, query, by in cases:
        v = Viewer(rtsp_port, user, PW[user], "127.0.0.4")
        check("%s: %s plays /Secondary" % (label, user), v.play())
        check("%s: %s's stream flows" % (label, user), watch([v, admin], lambda: v.bytes > 0, 60))
        ok, detail = set_param(port, query, by, PW[by])
        check("%s answered Ok" % label, ok, detail)
        check("%s: %s's live session ends" % (label, user), watch([v, admin], lambda: getattr(v, "ended", False), 60),
              "%d bytes received" % v.bytes)
        v.close()
        before = admin.bytes
        check("%s: the administrator's session goes on" % label,
              watch([admin], lambda: admin.bytes > before, 60) and not getattr(admin, "ended", False))

    # An RTSP-over-HTTP tunnel (ffmpeg) of a user who is deleted ends too.
    url = "rtsp://tom:%s@127.0.0.1:%d/Secondary" % (urllib.parse.quote(PW["tom"]), http_port + 1)
    ff = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "info", "-rtsp_transport", "http", "-i", url, "-t", "600",
                           "-c", "copy", "-f", "null", "-"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True)
    lines = []

    def reader():
        for ln in ff.stderr:
            lines.append(ln)
    t = threading.Thread(target=reader, daemon=True)
    t.start()
    try:
        # "Stream mapping" comes once the input plays and the output starts.
        playing = watch([admin], lambda: any("Stream mapping" in ln for ln in lines) or ff.poll() is not None, 90)
        check("ffmpeg plays /Secondary through an HTTP tunnel as tom", playing and ff.poll() is None,
              "".join(lines)[-1500:])
        ok, detail = set_param(port, "page=user&USR_DEL=tom", "admin", PW["admin"])
        check("USR_DEL of the tunnel's user answered Ok", ok, detail)
        check("the tunnel's session ends (ffmpeg stops)", watch([admin], lambda: ff.poll() is not None, 60),
              "".join(lines)[-1500:])
    finally:
        if ff.poll() is None:
            ff.kill()
        ff.wait()
    admin.close()


def no_refusals(port):
    """lou changes his own password six times in a row while another client keeps
    connecting to the web server: no connection is refused."""
    tally = {"refused": 0, "answered": 0}
    stop = threading.Event()

    def prober():
        while not stop.is_set():
            st, _ = http_get(port, "/httpapx/GetParam?action=readparam&SYS_MODE=", "admin", PW["admin"],
                             src="127.0.0.5", timeout=10)
            tally["refused" if st == 0 else "answered"] += 1

    t = threading.Thread(target=prober, daemon=True)
    t.start()
    pw, changed = PW["lou"], 0
    for i in range(6):
        new = "Lou-pw-%d" % i
        ok, _ = set_param(port, "page=user&USR_UPDATEPASS=%s:%s" % (pw, new), "lou", pw)
        if ok:
            pw, changed = new, changed + 1
    # A few more answers after the last change, whenever they come.
    after = tally["answered"] + 10
    deadline = time.monotonic() + 60
    while tally["answered"] < after and time.monotonic() < deadline:
        time.sleep(0.05)
    stop.set()
    t.join(30)
    check("six password changes of a user answered Ok", changed == 6, changed)
    check("no connection to the web server refused around the changes", tally["refused"] == 0, tally)
    check("the web server answered meanwhile", tally["answered"] >= 10, tally)
    check("lou logs in with his last password",
          http_get(port, "/httpapx/GetParam?action=readparam&SYS_MODE=", "lou", pw)[0] == 200)


# ---- 80 addresses on the link (inside the test's own namespaces) -------------------------------------

def flood(cam, port):
    """Runs in the peer namespace: FLOOD_ROUNDS turns of wrong passwords from every
    flooding address, the administrator's right password from another address in
    between. Prints the tally as JSON."""
    addrs = ["10.77.1.%d" % (i + 1) for i in range(FLOOD_ADDRESSES)]
    path = "/httpapx/GetParam?action=readparam&SYS_MODE="
    tally = {"judged": 0, "held": 0, "other": [], "admin": []}
    per = {a: 0 for a in addrs}
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        for r in range(FLOOD_ROUNDS):
            futs = {pool.submit(http_get, port, path, "admin", "wrong-%d" % r, a, cam): a for a in addrs}
            adm = pool.submit(http_get, port, path, "admin", PW["admin"], "10.77.0.2", cam)
            for f, a in futs.items():
                st = f.result()[0]
                if st == 401:
                    tally["judged"] += 1
                    per[a] += 1
                elif st == 429:
                    tally["held"] += 1
                else:
                    tally["other"].append(st)
            tally["admin"].append(adm.result()[0])
    tally["most_judged"] = max(per.values())
    print(json.dumps(tally))


def many_addresses(root, http_port):
    if os.geteuid() != 0:
        print("skipped: 80 addresses on a link need root (network namespaces)")
        return
    addrs = ["10.77.0.2/24"] + ["10.77.1.%d/24" % (i + 1) for i in range(FLOOD_ADDRESSES)]
    pair = NetnsPair.make("ac", peer_addrs=addrs)
    if pair is None:
        print("skipped: no network namespaces here")
        return
    try:
        pair.run(pair.cam, ["ip", "route", "add", "10.77.1.0/24", "dev", "eth0"])
        env = dict(os.environ, IPCAM_ROOT=root)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        log = open(os.path.join(root, "netns-app.log"), "w")
        app = pair.popen(pair.cam, [os.path.join(os.environ["IPCAM_BUILD"], "main", "ipcam_app"), "-c"], cwd=root,
                         env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        path = "/httpapx/GetParam?action=readparam&SYS_MODE="
        up = wait_for(lambda: app.poll() is None and pair.run(
            pair.peer, ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", "-u",
                        "admin:" + PW["admin"], "http://10.77.0.1:%d%s" % (http_port, path)]).stdout == "200", 180,
                      0.3)
        check("the camera answers on its link", up, open(os.path.join(root, "netns-app.log")).read()[-2000:])
        if not up:
            return
        r = pair.run(pair.peer, ["/usr/bin/python3", os.path.abspath(__file__), "flood", "10.77.0.1",
                                 str(http_port)], timeout=600,
                     env=dict(os.environ))
        try:
            tally = json.loads(r.stdout.strip().splitlines()[-1])
        except (ValueError, IndexError):
            check("the flood ran", False, r.stdout[-1000:] + r.stderr[-2000:])
            return
        total = FLOOD_ADDRESSES * FLOOD_ROUNDS
        print("flood: %d attempts, %d judged, %d held off, the most judged of one address %d" %
              (total, tally["judged"], tally["held"], tally["most_judged"]))
        check("every wrong password answered 401 or 429", not tally["other"], tally["other"][:10])
        # Without a slow-down every attempt would be judged; each address gets a few
        # (its free failures, then one more each time a doubling hold ends).
        check("most attempts of 80 addresses are held off without being judged",
              tally["held"] > total // 2 and tally["most_judged"] < FLOOD_ROUNDS - 2, tally)
        check("the administrator's right password is let in all along",
              tally["admin"] == [200] * FLOOD_ROUNDS, tally["admin"])
    finally:
        pair.close()


def main():
    http_port, https_port, rtsp_port = app_ports()
    root, _ = web_root("ipcam-acct-", "00:1C:63:D6:00:01", "SN-ACCT", USERS, "NET_HTTPPORT=%d" % http_port,
                       "NET_HTTPSPORT=%d" % https_port, "NET_RTSPPORT=%d" % rtsp_port)
    app = App(root, http_port)
    try:
        app.start()
        check("the parameter API answers", wait_web(http_port), app.tail())
        no_refusals(http_port)
        sessions_end(http_port, rtsp_port, http_port)
        log = open(app.log, "rb").read()
        check("no sanitizer report", b"Sanitizer" not in log and b"runtime error" not in log)
    finally:
        app.stop()
        if failures:
            print(app.tail())
    many_addresses(root, http_port)
    if failures:
        print("FAILED: %d check(s)" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["flood"]:
        flood(sys.argv[2], int(sys.argv[3]))
        sys.exit(0)
    sys.exit(main())
