"""SetParam of every writable key, and the clock, restart, factory-reset and
user-account commands, against the running application (the tests
test_webapi_write_*.py run parts of it side by side, each with its own
application).

- Every key that tools/webapi_keys lists, page by page: values past the
  field's limits and malformed values are answered "Parse Error", read back
  unchanged and leave their bytes of the settings file as they were; the
  lowest and highest values are answered "Ok" and read back the same with
  GetParam and with the settings tool (keys that would move the device off
  the test's loopback or make it talk to the network keep their value and are
  only checked for refusals).
- The clock command sets the device clock (not the host's) and the time
  survives a restart through the RTC model.
- A user added through the API logs in to the web and RTSP; once deleted, it
  no longer does.
- SYS_REBOOT ends the application with exit 42 and the settings kept;
  SYS_RESETSOFT and SYS_RESET with the factory settings (the soft one keeps
  the network page).
"""
import base64
import http.client
import os
import subprocess
import time
import urllib.parse

from itest_common import App, check, failures, settings
from webapi_common import BUILD, CORE_WRITTEN, LIVE_READ, PW, has_ipv4, make_root, same, stored, wait_http

RECORD = 0x4000  # the settings record's place in the settings file
PAGE_OF = [("NET_THERMAL_", "network"), ("SYS_", "system"), ("VID_", "video"), ("AUD_", "audio"),
           ("NET_", "network"), ("SER_", "serial"), ("EVT_", "event"), ("DIS_", "display"), ("CAM_", "camera"),
           ("ETC_", "etc")]
# Keys whose accepted values are not tried: they would move the device off the
# test's addresses and ports, change who may log in, or make it send to the
# network (the value they hold stays; their refusals are checked).
KEEP = {"NET_HTTPPORT", "NET_HTTPSPORT", "NET_RTSPPORT", "NET_BASEPORT", "NET_SSH_PORT", "NET_LOCALIPMODE",
        "NET_LOCALIP", "NET_LOCALGATEWAY", "NET_LOCALSUBNET", "SYS_LOGINSKIPENABLE", "SYS_LOGINSKIPPRIORITY",
        "NET_USEHTTPAPIAUTH", "SYS_NTPENABLE", "NET_DDNSREGISTER", "NET_UPNPENABLE", "NET_ZEROCONFENABLE",
        "NET_WSDISCOVERYENABLE", "NET_USESS", "NET_REMOTECONNECT", "NET_USERTPSESSION", "NET_SSLENABLE",
        "NET_MULTICASTIP_0", "NET_MULTICASTIP_1", "EVT_FTPCONTUPLOAD", "EVT_FTPTOURON", "ETC_MPEGTS_ENABLE_Ch0",
        "ETC_MPEGTS_ENABLE_Ch1", "ETC_MPEGTS_ENABLE_Ch2", "ETC_MPEGTS_ENABLE_Ch3", "NET_IP_FILTER_ENABLE",
        "NET_DNSAUTO", "NET_DNSIP", "NET_DNSIP2", "NET_MTUSIZE"}
SECRET = {"NET_DYNDNSPASSWD", "NET_REMOTEPASS", "NET_SSPASS", "NET_SSLPASS", "EVT_EMAILPASS", "EVT_FTPPASS",
          "EVT_RQVMSPASS"}


def page_of(key):
    return next(p for prefix, p in PAGE_OF if key.startswith(prefix))


class Api:
    """Parameter API requests over one kept-alive connection from 127.0.0.2;
    a connection the web server closed (it restarts after some changes) is
    opened again."""

    def __init__(self, port, user="admin"):
        self.port, self.conn = port, None
        self.auth = "Basic " + base64.b64encode(("%s:%s" % (user, PW[user])).encode()).decode()

    def get(self, path, retry=True):
        """A request's status and body; a failed request is tried again for
        60 s unless retry is False (the request is meant to end the
        application, so no answer is no fault)."""
        deadline = time.time() + 60
        while True:
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection("127.0.0.2", self.port, timeout=30,
                                                           source_address=("127.0.0.2", 0))
                self.conn.request("GET", path, headers={"Authorization": self.auth})
                r = self.conn.getresponse()
                return r.status, r.read().decode("latin-1")
            except (OSError, http.client.HTTPException):
                self.conn = None
                if not retry or time.time() > deadline:
                    raise
                time.sleep(0.2)

    def set(self, pairs, page=None):
        q = "action=writeparam" + ("&page=" + page if page else "")
        q += "".join("&%s=%s" % (k, urllib.parse.quote(v, safe="")) for k, v in pairs)
        st, body = self.get("/httpapx/SetParam?" + q)
        return st == 200 and body.startswith("Ok")

    def read(self, keys):
        out = {}
        for i in range(0, len(keys), 60):
            _, body = self.get("/httpapx/GetParam?action=readparam&" + "&".join(k + "=" for k in keys[i:i + 60]))
            for line in body.replace("\r\n", "\n").split("\n"):
                if "=" in line:
                    k, v = line.split("=", 1)
                    out[k] = v
        return out


def writable_keys():
    out = subprocess.run([os.path.join(BUILD, "tools", "webapi_keys")], capture_output=True, text=True,
                         timeout=60).stdout
    keys = {}
    for line in out.splitlines():
        f = line.split()
        keys[f[0]] = f[1:]
    return keys


def cases(name, limits):
    """(accepted values, refused values) of one key."""
    kind = limits[0]
    if kind == "int":
        lo, hi = int(limits[3]), int(limits[4])
        # An empty value is 0 (a form's empty field), not a malformed one.
        return [str(lo), str(hi)], [str(lo - 1), str(hi + 1), "7x", "x", "0x", "0x1"]
    size = int(limits[2]) if len(limits) > 2 else 0
    if kind == "text":
        return ["", "t" * (size - 1)], ["t" * size]
    if kind == "ipv4":
        return ["127.0.0.9"], ["256.1.1.1", "1.2.3", "1.2.3.4.5", "none", ""]
    if kind == "bytes":
        return ["0f" * size, "F0" * size], ["0f" * size + "0", "0f" * (size - 1) + "0g"]
    if kind == "digits":
        return ["0" * size, "1" * size], ["1" * (size - 1), "x" + "1" * (size - 1)]
    if kind == "real":
        return [], ["1.2.3", "nan", "inf", "0x1", "warm"]
    return [], []


def field_bytes(root, keys, names):
    """The bytes of the keys' fields in the settings file."""
    with open(os.path.join(root, "config", "config.cfg"), "rb") as f:
        data = f.read()
    out = {}
    for k in names:
        o, n = int(keys[k][1]), int(keys[k][2])
        out[k] = data[RECORD + o:RECORD + o + n]
    return out


def settled(root, expect, what):
    """Waits until the settings file holds the expected values (saves run in the background)."""
    deadline = time.time() + 90
    while True:
        rec = stored(root)
        wrong = {k: (v, rec.get(k)) for k, v in expect.items() if not same(v, rec.get(k, "?"))}
        if not wrong or time.time() > deadline:
            check(what, not wrong, list(wrong.items())[:10])
            return rec
        time.sleep(0.3)


def readable(key, limits):
    return key not in SECRET and key not in LIVE_READ and limits[0] != "command"


def same_value(limits, a, b):
    """GetParam and the settings tool name the same value (32-bit fields may read signed)."""
    if a is None or b is None:
        return False
    if limits[0] == "int" and limits[2] == "4":
        try:
            return int(a) % 2**32 == int(b) % 2**32
        except ValueError:
            return False
    return same(a, b)


def every_key(api, root, only):
    keys = writable_keys()
    check("the key list names the writable keys of every page",
          len(keys) > 500 and all(k in keys for k in ("VID_BRIGHTNESS", "NET_THERMAL_E", "ETC_PVOSD4OUTCOLOR",
                                                     "SER_SEN4SCHESAT", "USR_ADD", "SYS_CURRENTTIME")), len(keys))
    pages = {}
    for k, limits in keys.items():
        if limits[0] != "command" and k not in CORE_WRITTEN:
            pages.setdefault(page_of(k), []).append(k)
    taken = 0
    printed = set(stored(root))  # bytes kept inside larger areas have no name of the settings tool's
    for page, names in sorted(pages.items()):
        if page not in only:
            continue
        before = api.read(names)
        shown = [k for k in names if readable(k, keys[k])]
        settled(root, {k: before[k] for k in shown if k in before and k in printed},
                "%s page: the settings file holds what GetParam reads" % page)
        file_before = field_bytes(root, keys, names)
        # Values past the limits and malformed ones are refused and change nothing.
        not_refused = []
        for k in names:
            for v in cases(k, keys[k])[1]:
                if api.set([(k, v)]):
                    not_refused.append((k, v))
        check("%s page: %d keys refuse values past their limits and malformed ones" % (page, len(names)),
              not not_refused, not_refused[:20])
        after = api.read(names)
        changed = [k for k in names if k not in LIVE_READ and before.get(k) != after.get(k)]
        check("%s page: refused values read back unchanged" % page, not changed, changed[:20])
        touched = [k for k, b in field_bytes(root, keys, names).items() if file_before[k] != b]
        check("%s page: refused values leave the settings file's bytes as they were" % page, not touched,
              touched[:20])
        # What GetParam reads is written back unchanged (reals read rounded to their format).
        back = [(k, before[k]) for k in shown if k in before and keys[k][0] != "real"]
        refused = [(k, v) for k, v in back if not api.set([(k, v)])]
        check("%s page: every key takes back the value it reads" % page, not refused, refused[:20])
        # The lowest and highest values of a field: either taken and read back
        # as sent, or refused (the applier may narrow the range) and the old
        # value kept; never stored as something else.
        expect, wrong, both_refused = {k: before.get(k) for k in names}, [], []
        for k in names:
            if k in KEEP:
                continue
            accepted = 0
            for v in cases(k, keys[k])[0]:
                ok = api.set([(k, v)])
                if ok:
                    expect[k], accepted, taken = v, accepted + 1, taken + 1
                if readable(k, keys[k]):
                    got = api.read([k]).get(k)
                    if not same_value(keys[k], got, expect[k]):
                        wrong.append((k, v, ok, got))
            if not accepted:
                both_refused.append(k)
        check("%s page: the lowest and highest values are taken as sent or refused with the old value kept" % page,
              not wrong, wrong[:20])
        final = {k: expect[k] for k in names if readable(k, keys[k]) and expect[k] is not None and k in printed}
        deadline = time.time() + 90
        while True:
            rec = stored(root)
            diff = [(k, v, rec.get(k)) for k, v in final.items() if not same_value(keys[k], v, rec.get(k))]
            if not diff or time.time() > deadline:
                break
            time.sleep(0.3)
        check("%s page: the settings tool reads what GetParam reads" % page, not diff, diff[:20])
        kept = [k for k, b in field_bytes(root, keys, both_refused).items() if file_before[k] != b]
        check("%s page: fields that refused both values keep their bytes in the settings file" % page, not kept,
              kept[:20])
    check("most limits are taken (%d)" % taken, taken > 40 * len(only), taken)


# Keys with a conversion of their own: (key, accepted values with what GetParam
# then reads, refused values).
SPECIAL = [
    ("NET_DNSIP", [("255.255.255.255", "0.0.0.0")], ["none", "1.2.3"]),  # another server reboots the device
    ("NET_DNSIP2", [("255.255.255.255", "0.0.0.0")], ["256.0.0.1"]),
    ("NET_THERMAL_E", [("0.01", "0.01"), ("1", "1.00")], ["0.0099", "1.01", "0", "x"]),
    # An index the model's list does not have stores palette code 0, which
    # this model's ten palettes (codes 2-11) do not have: refused.
    ("NET_THERMAL_COLORBAR", [("0", "0"), ("1", "1")], ["16", "99", "-1", "x"]),
    ("SER_PTZID", [("0", "0"), ("65535", "65535"), ("258", "258")], ["65536", "-1", "x"]),
    # The ETC applier keeps the manual IR table as stored: a changed value is reported refused.
    ("ETC_CTECIR_ManualStrength000", [("0", "0")], ["256", "-1", "255"]),
    ("ETC_CTECIR_ManualStrength231", [("0", "0")], ["x", "7"]),
    ("ETC_CTECIR_ManualStrength232", [], ["7"]),
    ("ETC_CTECIR_ManualStrength300", [], ["7"]),
    ("NET_IP_FILTER_RULES", [("192.168.1.0/24|10.0.0.1/32", "192.168.1.0/24|10.0.0.1/32|"), ("", "")],
     ["192.168.1.0/24|10.0.0/8", "1.2.3.4/33", "|".join(["10.0.0.%d/32" % i for i in range(51)])]),
    ("NET_MAC", [], ["01:1C:63:D6:00:01", "00:00:00:00:00:00", "00-1C-63-D6-00-01", "00:1C:63:D6:00:0"]),
    ("SYS_SERIALNUMBER", [("SN-W-0002", "SN-W-0002")], ["S" * 17, ""]),
]

# Keys that store a 32-bit field and read a live measurement: (key, accepted
# values, refused values); what is taken is checked in the settings file.
STORED_ONLY = [
    ("NET_THERMAL_TEMP_MAX", ["-2147483648", "2147483647", "120"], ["2147483648", "12x", "0x10"]),
    ("NET_THERMAL_TEMP_MIN", ["-2147483648", "2147483647", "-5"], ["-2147483649", "x"]),
]


def stored_only_keys(api, root):
    for key, good, bad in STORED_ONLY:
        before = stored(root).get(key)
        refused = [v for v in bad if api.set([(key, v)])]
        check("%s refuses %s" % (key, bad), not refused and stored(root).get(key) == before, refused)
        for value in good:
            ok = api.set([(key, value)])
            deadline = time.time() + 90
            while stored(root).get(key) != value and time.time() < deadline:
                time.sleep(0.3)
            got = stored(root).get(key)
            check("%s=%s is stored" % (key, value), ok and got == value, (ok, got))
        live = api.read([key]).get(key, "")
        check("%s still reads the live spot (x,y,celsius)" % key,
              len(live.split(",")) == 3 and live.split(",")[0].lstrip("-").isdigit(), live)


def special_keys(api):
    for key, good, bad in SPECIAL:
        before = api.read([key]).get(key)
        refused = [v for v in bad if api.set([(key, v)])]
        check("%s refuses %s" % (key, bad), not refused and api.read([key]).get(key) == before, refused)
        for value, reads in good:
            ok = api.set([(key, value)])
            got = api.read([key]).get(key)
            check("%s=%s reads %s" % (key, value, reads), ok and got is not None and same(got, reads), (ok, got))


def clock(api, port, app, root):
    ok = api.set([("SYS_TIMEFORMAT", "0")])
    ok = api.set([("SYS_CURRENTTIME", "2031/05/06 07:08:09")]) and ok
    now = api.read(["SYS_CURRENTTIME"]).get("SYS_CURRENTTIME", "")
    check("SYS_CURRENTTIME sets the device clock", ok and now.startswith("2031/05/06  7:0"), now)
    check("and not the host's", not time.strftime("%Y").startswith("2031"))
    for bad in ("1999/12/31 23:59:59", "2031/02/30 10:00:00", "2031/05/06 24:00:00", "2031/05/06", "soon"):
        check("SYS_CURRENTTIME=%s is refused" % bad, not api.set([("SYS_CURRENTTIME", bad)]))
    check("the clock kept its time", api.read(["SYS_CURRENTTIME"]).get("SYS_CURRENTTIME", "").startswith("2031/05/06"))
    app.stop()
    app.start()
    wait_http(port)
    api.conn = None
    now = api.read(["SYS_CURRENTTIME"]).get("SYS_CURRENTTIME", "")
    check("the device clock survives a restart through the RTC", now.startswith("2031/05/06"), now)


def rtsp_login(rtsp_port, user, password):
    url = "rtsp://%s:%s@127.0.0.1:%d/Secondary" % (user, urllib.parse.quote(password, safe=""), rtsp_port)
    p = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name",
                        "-of", "csv=p=0", url], capture_output=True, text=True, timeout=120)
    return p.returncode == 0 and "h264" in p.stdout


def web_login(port, user, password):
    conn = http.client.HTTPConnection("127.0.0.2", port, timeout=30, source_address=("127.0.0.2", 0))
    auth = "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
    deadline = time.time() + 60
    while True:
        try:
            conn.request("GET", "/httpapx/GetParam?action=readparam&SYS_MODE=", headers={"Authorization": auth})
            r = conn.getresponse()
            r.read()
            return r.status == 200
        except (OSError, http.client.HTTPException):
            if time.time() > deadline:
                raise
            conn = http.client.HTTPConnection("127.0.0.2", port, timeout=30, source_address=("127.0.0.2", 0))
            time.sleep(0.2)


def users(api, port, rtsp_port):
    check("USR_ADD of a new user answers Ok", api.set([("USR_ADD", "carol:Carol-pw7:3")], "user"))
    deadline = time.time() + 60
    while not web_login(port, "carol", "Carol-pw7") and time.time() < deadline:
        time.sleep(0.3)  # the web server rebuilds its users after the change
    check("the new user logs in to the web", web_login(port, "carol", "Carol-pw7"))
    check("and to RTSP", rtsp_login(rtsp_port, "carol", "Carol-pw7"))
    check("not with another password", not web_login(port, "carol", "wrong") and
          not rtsp_login(rtsp_port, "carol", "wrong"))
    answers = [api.get("/httpapx/SetParam?action=writeparam&page=user&USR_CHECKUSER=" + v)[1]
               for v in ("carol:wrong", "nobody:wrong")]
    check("USR_CHECKUSER answers an unknown user and a wrong password alike", answers[0] == answers[1]
          and answers[0].startswith("USR_CHECKUSER=E"), answers)
    check("a user name with a blank is refused", not api.set([("USR_ADD", "dave x:Dave-pw:3")], "user"))
    check("a password over 15 characters is refused", not api.set([("USR_ADD", "dave:%s:3" % ("p" * 16))], "user"))
    check("USR_DEL answers Ok", api.set([("USR_DEL", "carol")], "user"))
    deadline = time.time() + 60
    while web_login(port, "carol", "Carol-pw7") and time.time() < deadline:
        time.sleep(0.3)
    check("the deleted user no longer logs in to the web", not web_login(port, "carol", "Carol-pw7"))
    check("nor to RTSP", not rtsp_login(rtsp_port, "carol", "Carol-pw7"))


def restart_command(app, api, key, user="mgr"):
    """Sends the command, which ends the application; its exit code."""
    cmd = Api(api.port, user)
    # A request without an answer is sent again only while the application
    # still runs (the web server may have been restarting); once it has
    # ended, the command did what it should.
    deadline = time.time() + 60
    while app.proc.poll() is None and time.time() < deadline:
        try:
            cmd.get("/httpapx/SetParam?action=writeparam&%s=1" % key, retry=False)
            break
        except (OSError, http.client.HTTPException):
            time.sleep(0.2)  # no reply: the device may be restarting
    try:
        return app.proc.wait(120)
    except subprocess.TimeoutExpired:
        return None


def restarts(app, api, port, root):
    bob = Api(port, "bob")
    check("a user may not restart the device", not bob.set([("SYS_REBOOT", "1")]))
    ok = api.set([("VID_BRIGHTNESS", "41")]) and api.set([("NET_SNMPPORT", "1161")])
    settled(root, {"VID_BRIGHTNESS": "41", "NET_SNMPPORT": "1161"}, "the settings to keep are saved")
    rc = restart_command(app, api, "SYS_REBOOT")
    rec = stored(root)
    check("SYS_REBOOT ends with exit 42 and keeps the settings",
          ok and rc == 42 and rec.get("VID_BRIGHTNESS") == "41", (rc, rec.get("VID_BRIGHTNESS")))
    app.start()
    wait_http(port)
    api.conn = None
    rc = restart_command(app, api, "SYS_RESETSOFT")
    rec = stored(root)
    check("SYS_RESETSOFT ends with exit 42, factory settings and the network page kept",
          rc == 42 and rec.get("VID_BRIGHTNESS") == "50" and rec.get("NET_SNMPPORT") == "1161"
          and rec.get("NET_HTTPPORT") == str(port), (rc, rec.get("VID_BRIGHTNESS"), rec.get("NET_SNMPPORT")))
    # The hard reset forgets the test's ports too: the application is not started again on them.
    settings(root, "VID_BRIGHTNESS=42")
    app.start()
    wait_http(port)
    api.conn = None
    mgr = Api(port, "mgr")
    check("a manager may not restore the factory accounts (SYS_RESET)", not mgr.set([("SYS_RESET", "1")]))
    rc = restart_command(app, api, "SYS_RESET", "admin")
    rec = stored(root)
    check("SYS_RESET ends with exit 42 and the factory settings, the network page included",
          rc == 42 and rec.get("VID_BRIGHTNESS") == "50" and rec.get("NET_HTTPPORT") == "80",
          (rc, rec.get("VID_BRIGHTNESS"), rec.get("NET_HTTPPORT")))


def main(pages=(), commands=False, restart=False):
    """Runs the key table for the pages named, with commands the tests of the
    keys with conversions of their own, the clock and the user accounts, and
    with restart those of reboot and the factory resets."""
    if not has_ipv4():
        print("skipped: no IPv4 address on eth0 (the web server starts once the network is up)")
        return 0
    root, port = make_root("00:1C:63:D6:00:01", "SN-W-0001")
    rtsp_port = int(stored(root)["NET_RTSPPORT"])
    app = App(root, port)
    try:
        app.start()
        wait_http(port)
        api = Api(port)
        if pages:
            every_key(api, root, pages)
        if "network" in pages:
            stored_only_keys(api, root)
        if commands:
            special_keys(api)
            clock(api, port, app, root)
            users(api, port, rtsp_port)
        log = app.tail()
        check("no sanitizer report", "Sanitizer" not in log and "runtime error" not in log, log[-1500:])
        if restart:
            restarts(app, api, port, root)
    except Exception:
        print(app.tail())
        raise
    finally:
        app.stop()
        subprocess.run(["rm", "-rf", root])
    print("%d failed" % len(failures))
    return 1 if failures else 0
