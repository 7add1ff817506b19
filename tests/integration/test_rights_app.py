"""Who may do what, against the running application.

ipcam_app runs under a fresh device root with four accounts: the
administrator, a manager (priority 1), a user (2) and a lowest-level user (3).
Every interface that changes the device or shows its pictures is asked by each
of them and by nobody (curl from 127.0.0.2, so that the web server asks for
credentials; RTSP with a DESCRIBE), first with login skipping off, then with
login skipping on at the user priority:
- the parameter API: picture settings (a user), network settings, the clock,
  NTP, the shown model name and the diagnostics (a manager), login skipping, the authentication type, service
  switches and the user list (the administrator);
- PSIA: a network write (a manager), a new user (the administrator), the live
  stream (a user);
- snapshots and RTSP (a user);
- the configuration restore (the administrator);
and the escalation: the lowest-level account cannot turn login skipping on
for everyone, and anonymous requests under login skipping change neither the
users nor login skipping.
"""
import base64
import os
import shutil
import socket
import subprocess
import sys
import time
from urllib.parse import quote

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import App, check, failures, settings, web_root  # noqa: E402
from webapi_common import has_ipv4, stored, wait_http  # noqa: E402
from onvif_common import envelope, post, sync_clock, token  # noqa: E402

FIXTURES = os.environ["IPCAM_FIXTURES"]
USERS = [("admin", "Adm1n-pw", 0), ("mgr", "Mgr-pw", 1), ("uma", "Uma-pw", 2), ("low", "Low-pw", 3)]
PW = {u: p for u, p, _ in USERS}
PRIO = {u: p for u, _, p in USERS}
WHO = ("admin", "mgr", "uma", "low", None)
ADMIN, MANAGER, USER = 0, 1, 3


def curl(port, path, user=None, *extra):
    cmd = ["curl", "-s", "--max-time", "30", "--interface", "127.0.0.2", "-o", "-", "-w", "\n%{http_code}"]
    if user:
        cmd += ["--anyauth", "-u", "%s:%s" % (user, PW[user])]
    cmd += list(extra) + ["http://127.0.0.2:%d%s" % (port, path)]
    out = subprocess.run(cmd, capture_output=True, timeout=60).stdout
    body, _, code = out.rpartition(b"\n")
    return int(code or 0), body


def basic(user):
    return b"Authorization: Basic " + base64.b64encode(("%s:%s" % (user, PW[user])).encode()) + b"\r\n"


def stream_status(port, user):
    """The status line of the PSIA live stream; the connection is closed after it."""
    with socket.create_connection(("127.0.0.2", port), timeout=30, source_address=("127.0.0.2", 0)) as s:
        s.sendall(b"GET /PSIA/Streaming/channels/1/http HTTP/1.1\r\nHost: cam\r\n%s\r\n"
                  % (basic(user) if user else b""))
        line = s.makefile("rb").readline()
    parts = line.split()
    return int(parts[1]) if len(parts) > 1 else 0


def rtsp_status(rtsp_port, user):
    with socket.create_connection(("127.0.0.1", rtsp_port), timeout=30) as s:
        s.sendall(b"DESCRIBE rtsp://127.0.0.1:%d/Primary RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n%s\r\n"
                  % (rtsp_port, basic(user) if user else b""))
        line = s.makefile("rb").readline()
    parts = line.split()
    return int(parts[1]) if len(parts) > 1 else 0


def onvif_ok(port, user, body):
    """A device-service request with a digest UsernameToken (none for nobody): answered without a fault."""
    url = "http://127.0.0.1:%d/onvif/device_service" % port
    code, text = post(url, envelope(12, body, token(user, PW[user]) if user else ""))
    return code == 200 and "Fault>" not in text


def api_ok(st, body):
    return st == 200 and not body.startswith(b"Parse Error")


# (what, how to ask, priority needed). Every request changes nothing when it is
# allowed: it writes the value the device already has, or reads.
def requests(port, rtsp_port, skip, rec):
    psia_body = os.path.join(FIXTURES, "psia", "wrong_root.xml")
    current_skip = "1" if skip is not None else "0"
    skip_prio = str(skip if skip is not None else 0)
    setp = "/httpapx/SetParam?action=writeparam&"

    def api(query):
        return lambda who: api_ok(*curl(port, setp + query, who))

    # The last column: the request goes to the parameter API's folder, which
    # login skipping opens (no login is asked there, every request has the
    # login-skip priority); elsewhere a login still counts when one is asked.
    return [
        ("picture setting", api("VID_HUE=50"), USER, True),
        ("network setting", api("NET_SNMPPORT=161"), MANAGER, True),
        # The clock, its sources and the names the device shows: a manager, as ONVIF has it.
        ("time zone", api("SYS_TIMEZONE=%s" % rec["SYS_TIMEZONE"]), MANAGER, True),
        ("daylight saving", api("SYS_DLSENABLE=%s" % rec["SYS_DLSENABLE"]), MANAGER, True),
        ("NTP switch", api("SYS_NTPENABLE=%s" % rec["SYS_NTPENABLE"]), MANAGER, True),
        ("NTP server", api("SYS_NTPDOMAIN=%s" % quote(rec["SYS_NTPDOMAIN"])), MANAGER, True),
        ("shown model name", api("SYS_MODELNAME2=%s" % quote(rec["SYS_MODELNAME2"])), MANAGER, True),
        ("time format", api("SYS_TIMEFORMAT=%s" % rec["SYS_TIMEFORMAT"]), USER, True),
        ("diagnostics", lambda who: api_ok(*curl(port, "/httpapx/GetState?action=getinfo&GIN_READ=1", who)),
         MANAGER, True),
        ("login skipping", api("SYS_LOGINSKIPENABLE=%s" % current_skip), ADMIN, True),
        ("login-skip priority", api("SYS_LOGINSKIPPRIORITY=%s" % skip_prio), ADMIN, True),
        ("authentication type", api("SYS_LOGINAUTHTYPE=0"), ADMIN, True),
        ("API authentication", api("NET_USEHTTPAPIAUTH=0"), ADMIN, True),
        ("RTSP authentication", api("NET_USERTSPAUTH=1"), ADMIN, True),
        ("service switch", api("NET_UPNPENABLE=0"), ADMIN, True),
        ("user list", lambda who: api_ok(*curl(port, "/httpapx/GetParam?action=readpage&page=user", who)), ADMIN,
         True),
        ("PSIA network write",
         lambda who: curl(port, "/PSIA/System/Network/interfaces/0/ipAddress", who, "-X", "PUT", "-H",
                          "Content-Type: application/xml", "--data-binary", "@" + psia_body)[0] == 400, MANAGER,
         False),
        ("PSIA new user",
         lambda who: curl(port, "/PSIA/Security/AAA/users", who, "-X", "POST", "-H", "Content-Type: application/xml",
                          "--data-binary", "@" + psia_body)[0] == 400, ADMIN, False),
        ("PSIA live stream", lambda who: stream_status(port, who) == 200, USER, False),
        ("snapshot", lambda who: curl(port, "/capture/ch1.jpg", who)[0] in (200, 503), USER, False),
        # ONVIF: without a login, login skipping opens reading only.
        ("ONVIF read", lambda who: onvif_ok(port, who, "<tds:GetDeviceInformation/>"), USER, False),
        ("ONVIF host name", lambda who: onvif_ok(port, who, "<tds:SetHostname><tds:Name>rightscam</tds:Name>"
                                                             "</tds:SetHostname>"), MANAGER, False),
        ("ONVIF user list", lambda who: onvif_ok(port, who, "<tds:GetUsers/>"), ADMIN, False),
    ]


def table(port, rtsp_port, skip, root):
    sync_clock("http://127.0.0.1:%d/onvif/device_service" % port)
    rec = stored(root)
    for what, ask, need, api_folder in requests(port, rtsp_port, skip, rec):
        for who in WHO:
            prio = PRIO.get(who, 4)
            if skip is not None:
                prio = skip if who is None or api_folder else min(prio, skip)
            may = prio <= need
            got = ask(who)
            check("%s by %s (login skip %s): %s" % (what, who or "nobody", skip, "allowed" if may else "refused"),
                  got == may, got)
    # RTSP asks every viewer for a login, whatever the web's login skipping.
    for who in WHO:
        st = rtsp_status(rtsp_port, who)
        want = 401 if who is None else 200
        check("RTSP DESCRIBE by %s (login skip %s): %d" % (who or "nobody", skip, want), st == want, st)


def restore_refused(port, root):
    st, image = curl(port, "/config.cfg", "admin")
    check("the administrator's backup", st == 200 and len(image) == 37208 + 1024, (st, len(image)))
    cfg = os.path.join(root, "restore.img")
    with open(cfg, "wb") as f:
        f.write(image)
    before = stored(root)
    for who in ("mgr", "uma", "low", None):
        st, body = curl(port, "/upload/restore.html", who, "-F", "config=@%s" % cfg)
        check("restore by %s is refused" % (who or "nobody"), b"var UpgradeProgress = 0;" not in body, (st, body[:200]))
    check("and changed nothing", stored(root) == before)


def escalation(port, root):
    st, body = curl(port, "/httpapx/SetParam?action=writeparam&SYS_LOGINSKIPENABLE=1&SYS_LOGINSKIPPRIORITY=0", "low")
    check("the lowest account cannot open login skipping for everyone", body.startswith(b"Parse Error"), (st, body))
    rec = stored(root)
    check("login skipping stays off", rec.get("SYS_LOGINSKIPENABLE") == "0", rec.get("SYS_LOGINSKIPENABLE"))
    st, body = curl(port, "/httpapx/SetParam?action=writeparam&page=user&USR_ADD=anon1:Anon-pw1:1")
    check("nobody adds a user", not api_ok(st, body), (st, body))
    st, body = curl(port, "/config.cfg")
    check("nobody downloads the backup", st == 401, st)


def escalation_with_skip(port, root):
    for query in ("SYS_LOGINSKIPPRIORITY=0", "page=user&USR_ADD=anon1:Anon-pw1:1", "NET_USEHTTPAPIAUTH=0",
                  "page=user&USR_DEL=low"):
        st, body = curl(port, "/httpapx/SetParam?action=writeparam&" + query)
        check("under login skipping, nobody may %s" % query, not api_ok(st, body), (st, body))
    rec = stored(root)
    check("the login-skip priority stays", rec.get("SYS_LOGINSKIPPRIORITY") == "3", rec.get("SYS_LOGINSKIPPRIORITY"))
    st, body = curl(port, "/httpapx/GetParam?action=readparam&USR_LIST=")
    check("nobody reads the user list", not api_ok(st, body) or b"admin" not in body, (st, body))


def main():
    if not has_ipv4():
        print("skipped: no IPv4 address on eth0 (the web server starts once the network is up)")
        return 0
    root, port = web_root("ipcam-rights-", "00:1C:63:D6:00:01", "SN-R-0001", USERS)
    rtsp_port = int(stored(root)["NET_RTSPPORT"])
    app = App(root, port)
    try:
        app.start()
        wait_http(port)
        table(port, rtsp_port, None, root)
        escalation(port, root)
        restore_refused(port, root)
        app.stop()
        settings(root, "SYS_LOGINSKIPENABLE=1", "SYS_LOGINSKIPPRIORITY=3")
        app.start()
        wait_http(port)
        table(port, rtsp_port, 3, root)
        escalation_with_skip(port, root)
        log = app.tail()
        check("no sanitizer report", "Sanitizer" not in log and "runtime error" not in log, log[-1500:])
    finally:
        app.stop()
        shutil.rmtree(root, ignore_errors=True)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
