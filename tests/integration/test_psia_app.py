"""The PSIA service of the running application, with curl, xmllint and ffmpeg.

ipcam_app runs under a fresh device root with three users (admin, manager
"mgr", user "bob"); curl talks from 127.0.0.2 so that nothing counts as local:
- every GET resource answers a well-formed document whose values are the ones
  the parameter API's GetParam reads for the same settings;
- PUT/POST bodies from tests/fixtures/psia: the user table changes (read back
  through GetParam), the audio mode does not (its applier ignores it, so the
  write answers statusCode 4); malformed, over-deep, wrong-root and
  wrong-channel bodies get their status and change nothing; writes the device
  does not carry out answer statusCode 4;
- who may write what (administrator, manager, user, nobody);
- every PTZ resource with GET and PUT; the resources the service provides
  without attaching them answer 404 to GET and PUT;
- the HTTP stream: parts are read and a picture decodes; streams hold no
  request worker, and a closed stream frees its slot;
- a manager's reboot answers statusCode 7 and the device restarts.
"""
import base64
import os
import re
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import App, check, failures, web_root  # noqa: E402

BUILD = os.environ["IPCAM_BUILD"]
FIXTURES = os.environ["IPCAM_FIXTURES"]
BODIES = os.path.join(FIXTURES, "psia")
USERS = [("admin", "Adm1n-pw", 0), ("mgr", "Mgr-pw", 1), ("bob", "Bob-pw", 3)]
PW = {u: p for u, p, _ in USERS}
PROLOG = b'<?xml version="1.0" encoding="UTF-8" ?>'


def has_ipv4():
    out = subprocess.run(["ip", "-4", "addr", "show", "eth0"], capture_output=True, text=True).stdout
    return "inet " in out


def make_root():
    return web_root("ipcam-psia-", "00:1C:63:D6:00:31", "SN-PSIA-31", USERS, "VID_IINTERVAL=5",
                    "VID_DUALIINTERVAL=5", "AUD_AUDIOMODE=0")


def curl(port, path, user=None, *extra):
    cmd = ["curl", "-s", "--max-time", "30", "--interface", "127.0.0.2", "-o", "-", "-w", "\n%{http_code}"]
    if user:
        cmd += ["--anyauth", "-u", "%s:%s" % (user, PW[user])]
    cmd += list(extra) + ["http://127.0.0.2:%d%s" % (port, path)]
    out = subprocess.run(cmd, capture_output=True, timeout=60).stdout
    body, _, code = out.rpartition(b"\n")
    return int(code or 0), body


def send(port, method, path, user=None, fixture=None):
    extra = ["-X", method]
    if fixture:
        extra += ["-H", "Content-Type: application/xml", "--data-binary", "@" + os.path.join(BODIES, fixture)]
    return curl(port, path, user, *extra)


def getparam(port, *keys):
    st, body = curl(port, "/httpapx/GetParam?action=readparam&" + "&".join(k + "=" for k in keys), "admin")
    lines = body.decode("latin-1").replace("\r\n", "\n").split("\n")
    return dict(l.split("=", 1) for l in lines if "=" in l)


def well_formed(doc):
    p = subprocess.run(["xmllint", "--noout", "-"], input=doc, capture_output=True)
    return p.returncode == 0, p.stderr.decode(errors="replace")


def values(doc, name):
    """Texts of every element of that local name, in document order."""
    p = subprocess.run(["xmllint", "--xpath", "//*[local-name()='%s']/text()" % name, "-"], input=doc,
                       capture_output=True)
    return p.stdout.decode().split("\n") if p.returncode == 0 else []


def value(doc, name):
    v = values(doc, name)
    return v[0] if v else ""


def status_code(doc):
    return value(doc, "statusCode")


def wait_http(port):
    deadline = time.time() + 120
    while time.time() < deadline:
        st, _ = curl(port, "/PSIA/index")
        if st == 200:
            return
        time.sleep(0.3)
    raise RuntimeError("no PSIA service on port %d" % port)


def reads(port):
    p = getparam(port, "SYS_MODELNAME", "SYS_VERSION", "NET_MAC", "VID_BRIGHTNESS", "VID_CONTRAST", "VID_HUE",
                 "VID_SATURATION", "NET_RTSPPORT", "NET_LOCALIPMODE", "NET_LOCALIP", "NET_LOCALSUBNET",
                 "NET_LOCALGATEWAY", "AUD_AUDIOMODE", "VID_USEDUAL", "VID_DUALALGORITHM")
    mac = p.get("NET_MAC", "?").replace("-", ":").upper()
    # (path, {element: expected text}, root element)
    table = [
        ("/PSIA/index", {}, "ResourceList"),
        ("/PSIA/indexr", {}, "ResourceList"),
        ("/PSIA/description", {"name": "PSIA"}, "ResourceDescription"),
        ("/PSIA/System/deviceInfo", {"model": p.get("SYS_MODELNAME"), "firmwareVersion": p.get("SYS_VERSION"),
                                     "macAddress": mac}, "DeviceInfo"),
        ("/PSIA/System/status", {}, "DeviceStatus"),
        ("/PSIA/System/configurationData", None, None),
        ("/PSIA/System/Network/interfaces", {}, "NetworkInterfaceList"),
        ("/PSIA/System/Network/interfaces/0", {"id": "0"}, "NetworkInterface"),
        ("/PSIA/System/Network/interfaces/0/ipAddress",
         {"addressingType": "static" if p.get("NET_LOCALIPMODE") == "0" else "dynamic"}
         | ({"ipAddress": p.get("NET_LOCALIP"), "subnetMask": p.get("NET_LOCALSUBNET")}
            if p.get("NET_LOCALIPMODE") == "0" else {}), "IPAddress"),
        ("/PSIA/System/Network/interfaces/0/discovery", {"enabled": "0"}, "Discovery"),
        ("/PSIA/System/IO/status", {}, "IOPortStatusList"),
        ("/PSIA/System/IO/inputs", {}, "IOInputPortList"),
        ("/PSIA/System/IO/outputs", {}, "IOOutputPortList"),
        ("/PSIA/System/Video/inputs", {}, "VideoInput"),
        ("/PSIA/System/Video/inputs/channels", {}, "VideoInputChannelList"),
        ("/PSIA/System/Video/inputs/channels/0", {"brightnessLevel": p.get("VID_BRIGHTNESS"),
                                                  "contrastLevel": p.get("VID_CONTRAST"),
                                                  "hueLevel": p.get("VID_HUE"),
                                                  "saturationLevel": p.get("VID_SATURATION")},
         "VideoInputChannel"),
        ("/PSIA/System/Audio/channels", {"enabled": "false"}, "AudioChannelList"),
        ("/PSIA/System/Audio/channels/0", {"id": "0", "enabled": "false"}, "AudioChannel"),
        ("/PSIA/System/Serial/ports", {"id": "1"}, "SerialPortList"),
        ("/PSIA/System/Serial/ports/1", {"id": "1"}, "SerialPort"),
        ("/PSIA/Security/AAA/users", {"userName": "admin"}, "UserList"),
        ("/PSIA/Security/AAA/users/2", {"userName": "bob"}, "User"),
        ("/PSIA/Streaming/status", {"totalStreamingSessions": "0"}, "StreamingStatus"),
        ("/PSIA/Streaming/channels", {"id": "0"}, "StreamingChannelList"),
        ("/PSIA/Streaming/channels/0", {"rtspPortNo": p.get("NET_RTSPPORT"), "videoCodecType": "H.264"},
         "StreamingChannel"),
        ("/PSIA/Streaming/channels/1", {"rtspPortNo": p.get("NET_RTSPPORT"),
                                        "enabled": "true" if p.get("VID_USEDUAL") != "0" else "false",
                                        "videoCodecType": "MJPEG" if p.get("VID_DUALALGORITHM") != "0"
                                        else "H.264"}, "StreamingChannel"),
        ("/PSIA/Streaming/channels/0/capabilities", {"rtspPortNo": p.get("NET_RTSPPORT")}, "StreamingChannel"),
        ("/PSIA/Streaming/channels/1/status", {}, "StreamingSessionStatusList"),
        ("/PSIA/PTZ/channels/0/presets/31", None, None),
    ]
    for path, expect, root in table:
        st, body = curl(port, path, "admin" if "/Security/" in path else None)
        if expect is None:
            # Resources without a document answer the XML declaration alone.
            check("GET %s: 200 with the declaration alone" % path, st == 200 and body == PROLOG, (st, body[:200]))
            continue
        ok, err = well_formed(body)
        check("GET %s: 200 and well formed" % path, st == 200 and ok and body.startswith(PROLOG), (st, err, body[:300]))
        check("GET %s: root %s" % (path, root), re.match(rb"<\?xml[^>]*\?><%s[ >]" % root.encode(), body),
              body[:200])
        wrong = {k: (value(body, k), v) for k, v in expect.items() if value(body, k) != v}
        check("GET %s carries the values GetParam reads" % path, not wrong, wrong)
    st, body = curl(port, "/PSIA/Security/AAA/users")
    check("the user list asks for a login", st == 401 and b"admin" not in body, (st, body[:200]))
    st, body = curl(port, "/PSIA/Security/AAA/users", "mgr")
    check("a manager does not see the user list", st == 401, st)
    users = values(curl(port, "/PSIA/Security/AAA/users", "admin")[1], "userName")
    check("the user list names the table's users in slot order", users[:3] == ["admin", "mgr", "bob"], users)
    for path in ("/PSIA", "/PSIA/System", "/PSIA/Custom/motionDetection", "/PSIA/System/" + "a" * 64):
        st, body = curl(port, path)
        check("GET %s: 404 with the declaration alone" % path, st == 404 and body == PROLOG, (st, body[:200]))
    st, body = curl(port, "/PSIA/System/status", None, "-I")
    check("HEAD answers 405", st == 405, st)
    st, body = curl(port, "/PSIA/System/status?%3Cx%3E=%22")
    check("GET with a query still answers", st == 200, st)


def writes(port, root):
    # The audio channel goes through the applier of the audio page, which does
    # not apply the audio mode: a change answers statusCode 4 and GetParam
    # still reads the old mode; the mode the device has already answers 1.
    st, body = send(port, "PUT", "/PSIA/System/Audio/channels/0", "bob", "audio_talkandlisten.xml")
    check("PUT audio talkandlisten: 403 statusCode 4 (not taken by the applier)",
          st == 403 and status_code(body) == "4", (st, body))
    for fixture, http, code in [("audio_linebreak.xml", 400, "5"), ("audio_deep.xml", 400, "5"),
                                ("wrong_root.xml", 400, "6"), ("audio_channel1.xml", 403, "4")]:
        st, body = send(port, "PUT", "/PSIA/System/Audio/channels/0", "bob", fixture)
        ok, _ = well_formed(body)
        check("PUT audio %s: %d statusCode %s" % (fixture, http, code),
              st == http and status_code(body) == code and ok, (st, body))
    check("  and GetParam still reads audio mode 0", getparam(port, "AUD_AUDIOMODE").get("AUD_AUDIOMODE") == "0")
    st, body = curl(port, "/PSIA/System/Audio/channels/0")
    check("  and so does the resource", value(body, "enabled") == "false", body)
    st, body = send(port, "PUT", "/PSIA/System/Audio/channels/0", "bob", "audio_disabled.xml")
    check("PUT audio disabled (the current mode): statusCode 1", st == 200 and status_code(body) == "1", (st, body))

    # A new user through the user table; the parameter API's user list names it.
    st, body = send(port, "POST", "/PSIA/Security/AAA/users", "admin", "user_new.xml")
    check("POST user carol: statusCode 1", st == 200 and status_code(body) == "1", (st, body))
    check("  the user list names carol", "carol" in values(curl(port, "/PSIA/Security/AAA/users", "admin")[1], "userName"))
    check("  GetParam USR_LIST names carol", "carol" in getparam(port, "USR_LIST").get("USR_LIST", ""))
    PW["carol"] = "Carol-pw1"
    st, _ = curl(port, "/httpapx/GetParam?action=readparam&SYS_MODE=", "carol")
    check("  carol logs in to the parameter API at once", st == 200, st)
    for fixture in ("user_new.xml", "user_long_name.xml"):
        st, body = send(port, "POST", "/PSIA/Security/AAA/users", "admin", fixture)
        check("POST %s again or too long: 403 statusCode 4" % fixture, st == 403 and status_code(body) == "4",
              (st, body))
    listed = values(curl(port, "/PSIA/Security/AAA/users", "admin")[1], "userName")
    check("  the table holds carol once and no long name", listed.count("carol") == 1 and
          not any(n.startswith("sixteen") for n in listed), listed)

    # Writes the device does not carry out: statusCode 4, nothing changes.
    before = getparam(port, "NET_LOCALIP", "NET_RTSPPORT")
    for method, path, fixture in [("PUT", "/PSIA/Streaming/channels/0", "streaming_channel.xml"),
                                  ("PUT", "/PSIA/System/Network/interfaces/0/ipAddress", "ip_address.xml"),
                                  ("DELETE", "/PSIA/Security/AAA/users/1", None),
                                  ("PUT", "/PSIA/PTZ/channels/0/continuous", None)]:
        st, body = send(port, method, path, "admin", fixture)
        check("%s %s: 403 statusCode 4 (not carried out)" % (method, path),
              st == 403 and status_code(body) == "4" and value(body, "requestURL") == path, (st, body))
    check("  and the settings stay", getparam(port, "NET_LOCALIP", "NET_RTSPPORT") == before)
    check("  and mgr stays a user", "mgr" in values(curl(port, "/PSIA/Security/AAA/users", "admin")[1], "userName"))


# The PTZ layout: every read answers the declaration alone, every write is
# a user's and is not carried out (statusCode 4), a write-only node answers a
# read with 405. Preset 0 under channel 0 is reached where it stands.
PTZ = [
    ("/PSIA/PTZ/channels", True, True),
    ("/PSIA/PTZ/channels/0", True, True),
    ("/PSIA/PTZ/channels/0/homePosition", False, True),
    ("/PSIA/PTZ/channels/0/continuous", False, True),
    ("/PSIA/PTZ/channels/0/momentary", False, True),
    ("/PSIA/PTZ/channels/0/relative", False, True),
    ("/PSIA/PTZ/channels/0/absolute", False, True),
    ("/PSIA/PTZ/channels/0/status", True, False),
    ("/PSIA/PTZ/channels/0/presets", True, True),
    ("/PSIA/PTZ/channels/0/presets/0", True, True),
    ("/PSIA/PTZ/channels/0/presets/0/goto", False, True),
    ("/PSIA/PTZ/channels/0/presets/31/goto", False, True),
]

# Resources the service provides without attaching them to its tree (the
# Custom branch, the IO ports, time and NTP servers, overlays, the privacy
# mask, the support report, pictures, digital zoom): no request reaches them,
# whatever the method, and a body sent to them is not read.
UNATTACHED = [
    ("/PSIA/Custom/motionDetection", None),
    ("/PSIA/Custom/motionDetection/0", "motion_detection.xml"),
    ("/PSIA/Custom/motionDetection/0/regions/0", "motion_region.xml"),
    ("/PSIA/Custom/event/triggers/0", "event_trigger.xml"),
    ("/PSIA/Custom/event/notification/mailing/0", "mailing_notification.xml"),
    ("/PSIA/System/IO/inputs/0", None),
    ("/PSIA/System/IO/outputs/0/trigger", None),
    ("/PSIA/System/time", "time.xml"),
    ("/PSIA/System/time/ntpServers/0", "ntp_server.xml"),
    ("/PSIA/System/Video/inputs/channels/0/overlays/text/1", "text_overlay.xml"),
    ("/PSIA/System/Video/inputs/channels/0/privacyMask", "privacy_mask.xml"),
    ("/PSIA/System/supportReport", None),
    ("/PSIA/Streaming/channels/0/picture", None),
    ("/PSIA/PTZ/channels/0/digital", None),
]


def ptz_and_unattached(port):
    for path, readable, writable in PTZ:
        st, body = curl(port, path)
        want = (200, PROLOG) if readable else (405, PROLOG)
        check("GET %s: %d with the declaration alone" % (path, want[0]), (st, body) == want, (st, body[:200]))
        st, body = send(port, "PUT", path, "bob")
        if writable:
            ok, err = well_formed(body)
            check("PUT %s by a user: 403 statusCode 4, well formed" % path,
                  st == 403 and status_code(body) == "4" and value(body, "requestURL") == path and ok,
                  (st, err, body[:300]))
        else:
            check("PUT %s: 405" % path, st == 405 and body == PROLOG, (st, body[:200]))
        if writable:
            st, _ = send(port, "PUT", path)
            check("PUT %s by nobody: 401" % path, st == 401, st)
    for method in ("POST", "DELETE"):
        st, _ = send(port, method, "/PSIA/PTZ/channels/0/presets/0", "bob")
        check("%s on a PTZ node: 405" % method, st == 405, st)
    for path, fixture in UNATTACHED:
        for method in ("GET", "PUT"):
            st, body = send(port, method, path, "admin", fixture if method == "PUT" else None)
            check("%s %s: 404 with the declaration alone" % (method, path), st == 404 and body == PROLOG,
                  (st, body[:200]))


# Who may write: (method, path, fixture, priority needed, answer once allowed).
# The bodies and queries are refused by content once the right is granted, so
# that no row changes the device; a requester without the right gets the
# challenge of the protected pages (401) and nothing is done.
RIGHTS = [
    ("PUT", "/PSIA/System/Audio/channels/0", "wrong_root.xml", 3, (400, "6")),
    ("PUT", "/PSIA/System/Network/interfaces/0/ipAddress", "wrong_root.xml", 1, (400, "6")),
    ("POST", "/PSIA/Security/AAA/users", "wrong_root.xml", 0, (400, "6")),
    ("PUT", "/PSIA/System/factoryReset?mode=none", None, 1, (403, "4")),
    ("PUT", "/PSIA/System/factoryReset?mode=full", None, 0, None),
    ("PUT", "/PSIA/System/reboot", None, 1, None),
    ("PUT", "/PSIA/PTZ/channels/0/continuous", None, 3, (403, "4")),
]
PRIO = {u: p for u, _, p in USERS}


def rights(port):
    for method, path, fixture, need, allowed in RIGHTS:
        for who in ("admin", "mgr", "bob", None):
            prio = PRIO.get(who, 4)
            if prio <= need and allowed is None:
                continue  # the reboot itself is the last step of the test
            st, body = send(port, method, path, who, fixture)
            if prio > need:
                ok, what = st == 401 and b"ResponseStatus" not in body, "refused (401)"
            else:
                ok, what = (st, status_code(body)) == allowed, "allowed"
            check("%s %s by %s: %s" % (method, path, who or "nobody", what), ok, (st, body[:300]))


def read_part(f):
    """One part of the multipart stream: (content type, data)."""
    line = f.readline()
    while line in (b"\r\n", b"\n"):
        line = f.readline()
    if line.strip() != b"--frameboundary":
        raise RuntimeError("no boundary: %r" % line[:80])
    headers = {}
    while True:
        line = f.readline()
        if line in (b"\r\n", b""):
            break
        k, _, v = line.decode().partition(":")
        headers[k.strip().lower()] = v.strip()
    return headers.get("content-type", ""), f.read(int(headers["content-length"]))


def open_stream(port, channel, user="bob"):
    s = socket.create_connection(("127.0.0.2", port), timeout=60, source_address=("127.0.0.2", 0))
    auth = b""
    if user:
        auth = b"Authorization: Basic " + base64.b64encode(("%s:%s" % (user, PW[user])).encode()) + b"\r\n"
    s.sendall(b"GET /PSIA/Streaming/channels/%d/http HTTP/1.1\r\nHost: cam\r\n%s\r\n" % (channel, auth))
    f = s.makefile("rb")
    status = f.readline()
    headers = b""
    while True:
        line = f.readline()
        if line in (b"\r\n", b""):
            break
        headers += line
    return s, f, status, headers


def http_stream(port, root):
    s, f, status, headers = open_stream(port, 1, None)
    s.close()
    check("the HTTP stream asks for a login", b" 401 " in status and b"WWW-Authenticate" in headers, (status, headers))
    s, f, status, headers = open_stream(port, 1)
    check("the HTTP stream answers 200 multipart", b" 200 " in status and
          b"multipart/x-mixed-replace;boundary=frameboundary" in headers, (status, headers))
    parts = [read_part(f) for _ in range(3)]
    check("three parts arrive", len(parts) == 3 and all(len(d) > 0 for _, d in parts),
          [(t, len(d)) for t, d in parts])
    ctype, data = parts[0]
    pic = os.path.join(root, "part.bin")
    with open(pic, "wb") as out:
        out.write(data)
    if shutil.which("ffmpeg"):
        fmt = "mjpeg" if ctype == "image/jpeg" else "h264"
        p = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", fmt, "-i", pic, "-frames:v", "1", "-f",
                            "image2", "-y", os.path.join(root, "part.png")], capture_output=True, text=True,
                           timeout=120)
        check("the first part decodes to a picture (%s)" % ctype,
              p.returncode == 0 and os.path.getsize(os.path.join(root, "part.png")) > 0, p.stderr[-500:])
    # More streams than request workers: the streams hold none of them.
    extra = [open_stream(port, 0) for _ in range(6)]
    check("six more streams open", all(b" 200 " in st for _, _, st, _ in extra), [st for _, _, st, _ in extra])
    t0 = time.time()
    st, body = curl(port, "/PSIA/System/deviceInfo")
    check("with seven streams open a request answers", st == 200 and b"<DeviceInfo" in body, (st, body[:200]))
    for sock, ff, _, _ in extra:
        ff.close()
        sock.close()
    f.close()
    s.close()
    # Each closed stream ends when its next picture finds the client gone: 64
    # streams can be opened again.
    deadline = time.time() + 60
    opened = []
    while time.time() < deadline:
        opened = [open_stream(port, 0) for _ in range(64)]
        good = all(b" 200 " in st for _, _, st, _ in opened)
        for sock, ff, _, _ in opened:
            ff.close()
            sock.close()
        if good:
            break
        time.sleep(1)
    check("the slots of closed streams are free again (64 streams open)", good,
          [st for _, _, st, _ in opened][-3:])


def main():
    if not has_ipv4():
        print("skipped: no IPv4 address on eth0 (the web server starts once the network is up)")
        return 0
    for tool in ("curl", "xmllint"):
        if not shutil.which(tool):
            print("SKIPPED: %s is not installed" % tool)
            return 0
    root, port = make_root()
    app = App(root, port)
    try:
        app.start()
        wait_http(port)
        reads(port)
        writes(port, root)
        ptz_and_unattached(port)
        rights(port)
        http_stream(port, root)
        st, body = send(port, "PUT", "/PSIA/System/reboot", "mgr")
        check("a manager's reboot: 200 statusCode 7 Reboot Required",
              st == 200 and status_code(body) == "7" and value(body, "statusString") == "Reboot Required",
              (st, body))
        deadline = time.time() + 60
        while time.time() < deadline and app.proc.poll() is None:
            time.sleep(0.2)
        check("the device restarts after the reboot", app.proc.poll() is not None)
        log = app.tail()
        check("no sanitizer report", "Sanitizer" not in log and "runtime error" not in log, log[-1500:])
    finally:
        app.stop()
        shutil.rmtree(root, ignore_errors=True)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
