"""Whose rights a parameter API request acts with, against the running application.

ipcam_app runs under a fresh device root with an administrator and a
lowest-level user (priority 3). With curl:
- requests of the device itself (from 127.0.0.1, which the web server lets in
  without a login) change settings, drive outputs, run the diagnostics and
  read the user list as the administrator, with or without credentials;
- from 127.0.0.2 a request without credentials is asked to log in, also when it
  names 127.0.0.1 in forwarding headers;
- with login skipping on at priority 3, credentials sent preemptively are
  checked and used: the administrator switches login skipping off and reads
  the user list, the lowest account cannot, a wrong password is answered 401,
  and a request without credentials keeps the login-skip priority.
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import App, check, failures, settings, web_root  # noqa: E402
from webapi_common import has_ipv4, stored, wait_http  # noqa: E402

USERS = [("admin", "Adm1n-pw", 0), ("low", "Low-pw", 3)]
PW = {u: p for u, p, _ in USERS}


def curl(port, path, source, user=None, password=None, *extra):
    """(HTTP status, body) of a GET from source; credentials sent preemptively (Basic)."""
    cmd = ["curl", "-s", "--max-time", "30", "--interface", source, "-o", "-", "-w", "\n%{http_code}"]
    if user:
        cmd += ["-u", "%s:%s" % (user, password if password is not None else PW[user])]
    cmd += list(extra) + ["http://%s:%d%s" % (source, port, path)]
    out = subprocess.run(cmd, capture_output=True, timeout=60).stdout
    body, _, code = out.rpartition(b"\n")
    return int(code or 0), body


def ok(answer):
    st, body = answer
    return st == 200 and not body.startswith(b"Parse Error")


def device_requests(port):
    setp = "/httpapx/SetParam?action=writeparam&"
    for user in (None, "admin"):
        who = "with the administrator's credentials" if user else "without credentials"
        cases = [
            ("a picture setting", setp + "VID_BRIGHTNESS=47"),
            ("a network setting", setp + "NET_SNMPPORT=162"),
            ("an output", "/httpapx/SetState?action=setoutput&OUT_ALARM1=0"),
            ("the diagnostics", "/httpapx/GetState?action=getinfo&GIN_READ=1"),
            ("login skipping", setp + "SYS_LOGINSKIPENABLE=0"),
        ]
        for what, path in cases:
            got = curl(port, path, "127.0.0.1", user)
            check("from the device %s: %s" % (who, what), ok(got), got)
        st, body = curl(port, "/httpapx/GetParam?action=readparam&USR_LIST=", "127.0.0.1", user)
        check("from the device %s: the user list" % who, st == 200 and b"admin" in body, (st, body))
    rec = stored(port_root[0])
    check("the device's settings are stored", rec.get("VID_BRIGHTNESS") == "47" and rec.get("NET_SNMPPORT") == "162",
          (rec.get("VID_BRIGHTNESS"), rec.get("NET_SNMPPORT")))
    # From elsewhere nothing of that holds, whatever the headers say.
    for headers in ([], ["-H", "X-Forwarded-For: 127.0.0.1", "-H", "X-Real-IP: 127.0.0.1", "-H",
                         "Forwarded: for=127.0.0.1"]):
        st, body = curl(port, setp + "VID_BRIGHTNESS=48", "127.0.0.2", None, None, *headers)
        check("from 127.0.0.2 without credentials (%s) a login is asked" % ("forwarding headers" if headers else
                                                                              "plain"), st == 401, (st, body))
    check("and the setting stays", stored(port_root[0]).get("VID_BRIGHTNESS") == "47")


def credentials_with_login_skipping(port, root):
    setp = "/httpapx/SetParam?action=writeparam&"
    st, body = curl(port, setp + "SYS_LOGINSKIPENABLE=0", "127.0.0.2")
    check("under login skipping, nobody switches it off", not ok((st, body)), (st, body))
    st, body = curl(port, setp + "SYS_LOGINSKIPENABLE=0", "127.0.0.2", "low")
    check("the lowest account's credentials are its own: it cannot switch it off", not ok((st, body)), (st, body))
    st, body = curl(port, setp + "SYS_LOGINSKIPENABLE=0", "127.0.0.2", "admin", "wrong-pw")
    check("a wrong password is answered 401", st == 401, (st, body))
    check("login skipping is still on", stored(root).get("SYS_LOGINSKIPENABLE") == "1")
    st, body = curl(port, "/httpapx/GetParam?action=readparam&USR_LIST=", "127.0.0.2", "admin")
    check("the administrator's credentials read the user list", st == 200 and b"low" in body, (st, body))
    st, body = curl(port, setp + "SYS_LOGINSKIPENABLE=0", "127.0.0.2", "admin")
    check("the administrator's credentials switch login skipping off", ok((st, body)), (st, body))
    check("login skipping is off", stored(root).get("SYS_LOGINSKIPENABLE") == "0")


port_root = [None]


def main():
    if not has_ipv4():
        print("skipped: no IPv4 address on eth0 (the web server starts once the network is up)")
        return 0
    root, port = web_root("ipcam-devreq-", "00:1C:63:D6:00:01", "SN-D-0001", USERS)
    port_root[0] = root
    app = App(root, port)
    try:
        app.start()
        wait_http(port)
        device_requests(port)
        app.stop()
        settings(root, "SYS_LOGINSKIPENABLE=1", "SYS_LOGINSKIPPRIORITY=3")
        app.start()
        wait_http(port)
        credentials_with_login_skipping(port, root)
        log = app.tail()
        check("no sanitizer report", "Sanitizer" not in log and "runtime error" not in log, log[-1500:])
    finally:
        app.stop()
        shutil.rmtree(root, ignore_errors=True)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
