"""Logins and request bodies of the running application's web server.

ipcam_app runs under a fresh device root with three users (admin, manager
"mgr", user "bob"); curl and python clients talk to it from 127.0.0.x
addresses other than 127.0.0.1 (which needs no login):
- a password changed over ONVIF (SetUser with a PasswordDigest and with a
  PasswordText UsernameToken) is the web login at once: the old password gets
  401 and the new one 200 on the very next request; a user deleted over ONVIF
  gets 401 at once, one created over ONVIF logs in at once; a password changed
  over the parameter API never lets the old one in again;
- request bodies: many concurrent 60 MB bodies to /onvif (with a length and
  chunked) are refused with 413, the application's memory stays bounded and a
  GetParam meanwhile is answered; bodies held at once past the budget get 503;
- failed Basic logins hold their address off (429 with Retry-After) without
  slowing down other addresses;
- strict decoding: an overlong UTF-8 path is refused with 400, a NUL inside
  Basic credentials is no login, and a %00 in a SetParam value is a Parse
  Error that changes nothing.
"""
import base64
import concurrent.futures
import os
import select
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import App, check, failures  # noqa: E402
import onvif_common as oc  # noqa: E402
from webapi_common import PW, make_root, wait_http  # noqa: E402

MIB = 1024 * 1024


def http(port, path, user=None, password=None, src="127.0.0.2", extra=()):
    """(status, body) of a curl request with Basic credentials from src."""
    cmd = ["curl", "-s", "--max-time", "30", "--interface", src, "-o", "-", "-w", "\n%{http_code}", "--path-as-is"]
    if user is not None:
        cmd += ["-u", "%s:%s" % (user, password)]
    cmd += list(extra) + ["http://%s:%d%s" % (src, port, path)]
    out = subprocess.run(cmd, capture_output=True, timeout=60).stdout
    body, _, code = out.rpartition(b"\n")
    return int(code or 0), body


def login(port, user, password, src="127.0.0.2"):
    return http(port, "/httpapx/GetParam?action=readparam&SYS_MODE=", user, password, src)[0]


def soap(app_port, body, user, password, kind):
    url = "http://127.0.0.1:%d/onvif/device_service" % app_port
    return oc.post(url, oc.envelope(12, body, oc.token(user, password, kind)))


def set_user(name, password, level):
    return ("<tds:SetUser><tds:User><tt:Username>%s</tt:Username><tt:Password>%s</tt:Password>"
            "<tt:UserLevel>%s</tt:UserLevel></tds:User></tds:SetUser>" % (name, password, level))


def raw_status(sock, timeout):
    """Status code of the reply on sock, 0 when the connection ended without one."""
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError, BrokenPipeError):
        pass
    parts = data.split(b" ", 2)
    return int(parts[1]) if len(parts) >= 2 and parts[1].isdigit() else 0


def big_body(port, chunked, src):
    """Sends a 60 MB ONVIF body, with a length or chunked, until the server answers; the status."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(src, 0))
    head = "POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nContent-Type: application/soap+xml\r\n"
    head += "Transfer-Encoding: chunked\r\n\r\n" if chunked else "Content-Length: 60000000\r\n\r\n"
    piece = b"<x>" + b"a" * (256 * 1024 - 7) + b"</x>"
    piece = b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece
    try:
        s.sendall(head.encode())
        for _ in range(60000000 // len(piece)):
            if select.select([s], [], [], 0)[0]:
                break  # answered: the server reads no more
            s.sendall(piece)
    except (BrokenPipeError, ConnectionResetError, socket.timeout):
        pass  # the server stopped reading: its reply is waiting
    st = raw_status(s, 30)
    s.close()
    return st


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


root, port = make_root("00:1C:63:D6:00:01", "SN-LOGINS")
app = App(root, port)
try:
    app.start()
    wait_http(port)
    url = "http://127.0.0.1:%d/onvif/device_service" % port
    oc.sync_clock(url)

    # ---- ONVIF changes of the user table reach the web logins at once ------------------------------
    check("mgr logs in before", login(port, "mgr", PW["mgr"]) == 200)
    for kind, new in (("digest", "Mgr-new-1"), ("text", "Mgr-new-2")):
        old = PW["mgr"]
        code, text = soap(port, set_user("mgr", new, "Operator"), "admin", PW["admin"], kind)
        check("ONVIF SetUser (%s token) answered" % kind, code == 200 and "SetUserResponse" in text, (code, text[:300]))
        # No wait: the very next requests.
        check("old password refused at once after SetUser (%s)" % kind, login(port, "mgr", old) == 401)
        check("new password admitted at once after SetUser (%s)" % kind, login(port, "mgr", new) == 200)
        PW["mgr"] = new
    check("bob logs in before his deletion", login(port, "bob", PW["bob"]) == 200)
    code, text = soap(port, "<tds:DeleteUsers><tds:Username>bob</tds:Username></tds:DeleteUsers>", "admin",
                      PW["admin"], "digest")
    check("ONVIF DeleteUsers answered", code == 200, (code, text[:300]))
    check("deleted user refused at once", login(port, "bob", PW["bob"]) == 401)
    code, text = soap(port, "<tds:CreateUsers><tds:User><tt:Username>carol</tt:Username><tt:Password>Carol-pw-7"
                      "</tt:Password><tt:UserLevel>User</tt:UserLevel></tds:User></tds:CreateUsers>", "admin",
                      PW["admin"], "digest")
    check("ONVIF CreateUsers answered", code == 200, (code, text[:300]))
    check("created user logs in at once", login(port, "carol", "Carol-pw-7") == 200)
    users_db = open(os.path.join(root, "tmp", "users.db"), "rb").read()
    check("users file follows the table", b"1: carol: " in users_db and b"1: bob: " not in users_db, users_db)
    check("users file readable by its owner only", os.stat(os.path.join(root, "tmp", "users.db")).st_mode & 0o077 == 0)

    # ---- the parameter API's password change: the old password never gets in again ----------------
    new = "Mgr-new-3"
    st, body = http(port, "/httpapx/SetParam?action=writeparam&USR_MODPASS=mgr:%s:%s" % (PW["mgr"], new), "admin",
                    PW["admin"])
    check("USR_MODPASS answered Ok", st == 200 and body.startswith(b"Ok"), (st, body))
    # Every answer given to the old password after the change is a refusal.
    old_admitted, new_ok = [], False
    end = time.time() + 90
    while time.time() < end and not new_ok:
        o = login(port, "mgr", PW["mgr"], "127.0.0.5")
        if o == 200:
            old_admitted.append(o)
        # (from another address: the old password's failures hold 127.0.0.5 off)
        new_ok = login(port, "mgr", new, "127.0.0.4") == 200
    check("old password never admitted after USR_MODPASS", not old_admitted, old_admitted)
    check("new password admitted after USR_MODPASS", new_ok)
    check("old password refused after USR_MODPASS", login(port, "mgr", PW["mgr"], "127.0.0.3") == 401)
    PW["mgr"] = new
    wait_http(port)

    # ---- bodies: bounded per URI and in total, refused before growth -----------------------------------
    before = rss_kib(app.proc.pid)
    with concurrent.futures.ThreadPoolExecutor(max_workers=24) as ex:
        futs = [ex.submit(big_body, port, i % 2 == 1, "127.0.0.%d" % (10 + i)) for i in range(20)]
        # Meanwhile the parameter API answers.
        meanwhile = login(port, "admin", PW["admin"], "127.0.0.6")
        statuses = [f.result() for f in futs]
    after = rss_kib(app.proc.pid)
    print("RSS before %d KiB, after 20 refused 60 MB bodies %d KiB" % (before, after))
    check("60 MB ONVIF bodies refused with 413", statuses == [413] * 20, statuses)
    check("GetParam answered meanwhile", meanwhile == 200, meanwhile)
    # 20 bodies read whole would add 1.2 GB; refused ones cost at most their 1 MiB limit each.
    check("memory stays bounded (loosely: under 200 MB more)", after - before < 200 * 1024, (before, after))

    # The budget for bodies held at once (32 MiB): 48 ONVIF bodies of 900,000 bytes each that
    # have not ended yet do not all fit; the ones past the budget get 503 at once, the others
    # no answer until they end.
    socks = []
    head = ("POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nContent-Type: application/soap+xml\r\n"
            "Content-Length: 1000000\r\n\r\n").encode()
    for i in range(48):
        s = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=("127.0.0.%d" % (40 + i), 0))
        try:
            s.sendall(head + b"a" * 900000)
        except (BrokenPipeError, ConnectionResetError):
            pass
        socks.append(s)
    answers = {}
    end = time.time() + 60
    while time.time() < end and not answers:
        for s in select.select([s for s in socks if s not in answers], [], [], 1.0)[0]:
            answers[s] = raw_status(s, 10)
    for s in select.select([s for s in socks if s not in answers], [], [], 0)[0]:
        answers[s] = raw_status(s, 10)
    codes = sorted(answers.values())
    check("bodies past the budget refused with 503 (and only those answered)", codes and set(codes) == {503}, codes)
    for s in socks:
        s.close()
    ok = False
    end = time.time() + 60
    while time.time() < end and not ok:
        code, _ = oc.post(url, oc.envelope(12, "<tds:GetSystemDateAndTime/>"))
        ok = code == 200
        if not ok:
            time.sleep(0.2)
    check("budget given back: ONVIF answers again", ok)

    # ---- failed logins slow their address down ----------------------------------------------------------
    # Wrong passwords as fast as one client sends them: the first three are checked, then the
    # address is held off (1 s, doubling with every further failure): answered 429, unchecked.
    answers = []
    end = time.time() + 60
    while time.time() < end and answers.count(401) < 6:
        answers.append(login(port, "admin", "wrong", "127.0.0.7"))
    print("wrong passwords: %d answered 401, %d answered 429" % (answers.count(401), answers.count(429)))
    check("first failures refused with 401", answers[:3] == [401] * 3, answers[:10])
    check("then held off with 429", 429 in answers[3:] and set(answers) == {401, 429}, answers[:20])
    # Six failures: held off for 8 s now.
    st, body = http(port, "/httpapx/GetParam?action=readparam&SYS_MODE=", "admin", PW["admin"], "127.0.0.7",
                    ["-D", "-"])
    check("held off: the right password is not looked at", st == 429 and b"Retry-After: " in body, (st, body[:300]))
    check("another address is not slowed down", login(port, "admin", PW["admin"], "127.0.0.8") == 200)
    ok = False
    end = time.time() + 60
    while time.time() < end and not ok:
        ok = login(port, "admin", PW["admin"], "127.0.0.7") == 200
        if not ok:
            time.sleep(0.25)
    check("after the hold the right password gets in", ok)

    # ---- strict decoding -------------------------------------------------------------------------------
    for path in ("/%c0%afetc/passwd", "/admin/%e0%80%af", "/x%ed%a0%80", "/x%f4%90%80%80", "/x%ff"):
        st, _ = http(port, path, src="127.0.0.9")
        check("invalid UTF-8 path %s: 400" % path, st == 400, st)
    st, _ = http(port, "/%e2%82%ac.html", src="127.0.0.9")
    check("valid UTF-8 path is not refused", st == 404, st)
    st, _ = http(port, "/httpapx/GetParam?action=readparam&SYS_MODE=", src="127.0.0.9",
                 extra=["-H", "Authorization: Basic %s" % base64.b64encode(
                     b"admin\0x:" + PW["admin"].encode()).decode()])
    check("NUL inside Basic credentials: no login", st == 401, st)
    st, before_id = http(port, "/httpapx/GetParam?action=readparam&SYS_SYSTEMID=", "admin", PW["admin"], "127.0.0.9")
    st, body = http(port, "/httpapx/SetParam?action=writeparam&SYS_SYSTEMID=cam%00evil", "admin", PW["admin"],
                    "127.0.0.9")
    check("%00 in a SetParam value: Parse Error", st == 200 and body.startswith(b"Parse Error"), (st, body))
    st, after_id = http(port, "/httpapx/GetParam?action=readparam&SYS_SYSTEMID=", "admin", PW["admin"], "127.0.0.9")
    check("%00 in a SetParam value changes nothing", after_id == before_id, (before_id, after_id))

    log = open(app.log, "rb").read()
    for secret in list(PW.values()) + ["Carol-pw-7", "Mgr-new-1", "Mgr-new-2"]:
        check("password %s not logged" % secret[:3], secret.encode() not in log)
    check("no sanitizer report", b"Sanitizer" not in log and b"runtime error" not in log)
finally:
    app.stop()
    if failures:
        print(app.tail())

print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
