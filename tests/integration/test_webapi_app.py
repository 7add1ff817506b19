"""The parameter API, backup/restore and firmware upload of the running application.

ipcam_app runs under a fresh device root with three users (admin, manager
"mgr", user "bob"). curl, from 127.0.0.2 so that the web server asks for
credentials:
- GetParam of every readable key answers the value the settings tool reads
  from the same settings file; passwords read back empty;
- the readable pages answer their keys (a table of pages and line counts);
- SetParam round trips a few keys of several pages, the applier's side effect
  is in the command log and the settings tool reads the new values;
- the priority table: who may read, change settings, the network, the users
  and restart the device, with login skipping off and on;
- /config.cfg gives the administrator the record and the users, others the
  record only; the backup restored on a second fresh root reproduces the
  settings; tampered, truncated and foreign images are refused and change
  nothing; a firmware image signed with a foreign key is refused and removed.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import App, check, failures, settings  # noqa: E402
from webapi_common import CORE_WRITTEN, LIVE_READ, REC, USERS, curl, getparam, has_ipv4, make_root, same, stored, wait_http  # noqa: E402



# Keys that read something else than the stored field by definition: live
# values, values the running application sets at start, and computed forms.
LIVE = {"SYS_STARTTIME", "NET_CURRENTIP", "NET_CURRENTDOMAIN", "NET_MAC", "NET_THERMAL_COLORBAR", "SER_PTZID",
        "NET_IP_FILTER_RULES", "NET_THERMAL_TBKG", "SYS_VERSION", "SYS_MODELNAME", "VID_MOTIONAREA",
        "SYS_SERIALNUMBER"} | CORE_WRITTEN | LIVE_READ
SECRETS = {"NET_DYNDNSPASSWD", "NET_REMOTEPASS", "NET_SSPASS", "NET_SSLPASS", "EVT_EMAILPASS", "EVT_FTPPASS",
           "EVT_RQVMSPASS"}
UNREAD = {"SER_PTZID_HIGH", "ETC_CTECIR_ManualStrength"}
PREFIXES = ("SYS_", "VID_", "AUD_", "NET_", "SER_", "EVT_", "ETC_", "DIS_", "USR_", "CAM_")


def every_readable_key(port, root):
    rec = stored(root)
    names = [n for n in rec if n.startswith(PREFIXES)]
    answered, wrong, secret_shown = {}, [], []
    for i in range(0, len(names), 60):
        st, vals = getparam(port, names[i:i + 60])
        check("GetParam batch %d answers 200" % (i // 60), st == 200, st)
        answered.update(vals)
    for n in names:
        if n in UNREAD or n not in answered:
            continue
        if n in SECRETS:
            if answered[n] != "":
                secret_shown.append(n)
        elif n not in LIVE and not same(answered[n], rec[n]):
            wrong.append((n, answered[n], rec[n]))
    missing = sorted(n for n in names if n not in answered and n not in UNREAD)
    check("every readable key answers (%d keys)" % len(names), not missing, missing[:20])
    check("every readable key reads the stored value", not wrong, wrong[:20])
    check("passwords read back empty", not secret_shown, secret_shown)


# Readable pages: (page, number of lines, a key that must be among them or None).
PAGES = [("system", 18, "SYS_MODELNAME"), ("audio", 12, "AUD_GAIN"), ("serial", 1, "SER_RELAYTYPE"),
         ("display", 7, "DIS_LEDVIEW"), ("user", 1, "USR_LIST"), ("camera", 2, "CAM_MANUAL_EXP_VAL"),
         ("cameradefault", 2, "CAM_MANUAL_EXP_ENABLE"), ("sysinfo", 6, "SYS_MODELNAME_ID"),
         ("general", 6, "SYS_BOARDID"), ("video", 92, "VID_PRIMARY_RES_LIST"), ("video_iad", 3, "VID_IAD_SDI"),
         ("motionschedule", 7, "ETC_MOTIONSCHESAT"), ("panasg", 8, "ETC_PANASG_GAMMA"),
         ("autopursuit", 10, "ETC_AutoPursuit_Zoomlimit"), ("etcpositionosd", 56, "ETC_PVOSD4OUTCOLOR"),
         ("ctecir", 58, "ETC_CTECIR_ManualStrength217"), ("cam_ir4", 97, "ETC_CTECIR_Mode"),
         ("camadv", 7, "ETC_AUTOPARKINGSCHESUN"), ("record", 0, None), ("preset", 0, None),
         ("group-3", 0, None), ("netfilter", 0, None), ("System", 0, None), ("nosuch", 0, None)]


def readable_pages(port):
    for page, count, key in PAGES:
        # The user list is the administrator's to read.
        st, body = curl(port, "/httpapx/GetParam?action=readpage&page=" + page, "admin" if page == "user" else "bob")
        text = body.decode("utf-8", "replace")
        lines = [l for l in text.replace("\r\n", "\n").split("\n") if "=" in l]
        ok = st == 200 and len(lines) == count and (key is None or any(l.startswith(key + "=") for l in lines))
        if count == 0:
            ok = st == 200 and text.startswith("Ok\r\n")
        check("page %s answers %d lines" % (page, count), ok, (st, len(lines), text[:300]))
    st, body = curl(port, "/httpapx/GetParam?action=readpage&page=network", "bob")
    text = body.decode("latin-1").replace("\r\n", "\n")
    check("network page: MAC and thermal keys, no IPv6 keys, passwords empty",
          "NET_MAC=" in text and "NET_THERMAL_TWIN=" in text and "NET_IPV6ADDRESS" not in text
          and "\nNET_SSLPASS=\n" in text, text[:400])


def set_round_trip(port, root):
    log = os.path.join(root, "var", "log", "commands.log")
    before = os.path.getsize(log) if os.path.exists(log) else 0
    sets = [("video", "VID_BRIGHTNESS", "40"), ("audio", "AUD_SDLEVEL", "7"), ("event", "EVT_EMAILSERVER", "mail.test"),
            ("display", "DIS_SITEPOSITION", "0"), ("network", "NET_SSH_PORT", "8023"),
            ("network", "NET_THERMAL_ALARM_UPPER_RANGE", "120.5")]
    for page, key, value in sets:
        # Ports of services are the administrator's.
        who = "admin" if key == "NET_SSH_PORT" else "mgr"
        st, body = curl(port, "/httpapx/SetParam?action=writeparam&%s=%s" % (key, value), who)
        check("SetParam %s=%s answers Ok" % (key, value), st == 200 and body.startswith(b"Ok"), (st, body))
        _, vals = getparam(port, [key])
        check("GetParam reads %s back" % key, same(vals.get(key, "?"), value), vals)
    rec = stored(root)
    check("the settings file holds the new values",
          all(same(rec.get(k, "?"), v) for _, k, v in sets), {k: rec.get(k) for _, k, _ in sets})
    with open(log) as f:
        f.seek(before)
        new = f.read()
    check("the SSH port change reached the command log", "8023" in new, new[-600:])
    st, body = curl(port, "/httpapx/SetParam?action=writeparam&EVT_EMAILSERVER=" + "m" * 80, "mgr")
    check("an over-long text is refused", body.startswith(b"Parse Error"), body)
    check("and the stored text stays", stored(root).get("EVT_EMAILSERVER") == "mail.test")


# Priority table: (family, request, who may) with login skipping off.
FAMILIES = [
    ("read", "/httpapx/GetParam?action=readparam&VID_HUE=", {"admin", "mgr", "bob"}),
    ("settings", "/httpapx/SetParam?action=writeparam&VID_HUE=51", {"admin", "mgr", "bob"}),
    ("network", "/httpapx/SetParam?action=writeparam&NET_SNMPPORT=1161", {"admin", "mgr"}),
    ("users", "/httpapx/SetParam?action=writeparam&USR_LIST=x", {"admin"}),
    ("user list", "/httpapx/GetParam?action=readpage&page=user", {"admin"}),
    ("serial number", "/httpapx/SetParam?action=writeparam&SYS_SERIALNUMBER=SN-A-0001", {"admin"}),
    ("backup", "/config.cfg", {"admin", "mgr", "bob"}),
]


def priority_table(port, skip):
    # A request with credentials carries its user's priority; with login
    # skipping on, the protected folders are open and a request without
    # credentials carries the login-skip priority (4 for nobody without it).
    for family, path, allowed in FAMILIES:
        need = max(PRIO[u] for u in allowed)
        for who in ("admin", "mgr", "bob", None):
            prio = PRIO[who] if who else skip if skip is not None else 4
            may = prio <= need
            st, body = curl(port, path, who)
            got = st == 200 and not body.startswith(b"Parse Error")
            check("%s by %s (login skip %s): %s" % (family, who or "nobody", skip, "allowed" if may else "refused"),
                  got == may, (st, body[:80]))


PRIO = {u: p for u, _, p in USERS}


def backup_restore(port_a, root_a):
    st, full = curl(port_a, "/config.cfg", "admin")
    check("administrator's backup: record and users", st == 200 and len(full) == REC + 1024, (st, len(full)))
    check("with the administrator's own password", b"Adm1n-pw" in full[REC:])
    st, part = curl(port_a, "/config.cfg", "bob")
    check("user's backup: record only, no passwords", st == 200 and len(part) == REC and b"Bob-pw" not in part,
          (st, len(part)))

    root_b, port_b = make_root("00:1C:63:D6:00:02", "SN-B-0002")
    app_b = App(root_b, port_b)
    try:
        app_b.start()
        wait_http(port_b)
        before = stored(root_b)
        cfg = os.path.join(root_b, "upload.img")
        brightness = 376  # VID_BRIGHTNESS: at most 100
        bad = [("tampered", full[:brightness] + bytes([250]) + full[brightness + 1:]),
               ("truncated", full[:REC - 1]),
               ("foreign layout", full[:2] + bytes([full[2] ^ 0x40]) + full[3:]),
               ("user table without administrator", full[:REC] + bytes(1024))]
        for what, data in bad:
            with open(cfg, "wb") as f:
                f.write(data)
            st, body = curl(port_b, "/upload/restore.html", "admin", "-F", "config=@%s" % cfg)
            check("restore of a %s image is refused" % what, b"var UpgradeProgress = 1;" in body, (st, body[:300]))
        check("refused images changed nothing", stored(root_b) == before)
        with open(cfg, "wb") as f:
            f.write(full)
        st, body = curl(port_b, "/upload/restore.html", "bob", "-F", "config=@%s" % cfg)
        check("a user may not restore", st != 200 or b"var UpgradeProgress = 0;" not in body, (st, body[:200]))
        st, body = curl(port_b, "/upload/restore.html", "admin", "-F", "config=@%s" % cfg)
        check("the administrator's backup restores", b"var UpgradeProgress = 0;" in body, (st, body[:300]))
        deadline = time.time() + 60
        while time.time() < deadline and app_b.proc.poll() is None:
            time.sleep(0.2)
        check("the device restarts after the restore", app_b.proc.poll() is not None)
        a, b = stored(root_a), stored(root_b)
        differ = sorted(k for k in a if a[k] != b.get(k) and k not in LIVE and k not in ("NET_MAC", "SYS_SERIALNUMBER", "SYS_STARTTIME",
                                                                         "NET_CURRENTIP"))
        check("the second root holds the first root's settings", not differ, differ[:20])
        check("the second root keeps its own serial number", b.get("SYS_SERIALNUMBER") == "SN-B-0002"
              and a.get("SYS_SERIALNUMBER") == "SN-A-0001", (a.get("SYS_SERIALNUMBER"), b.get("SYS_SERIALNUMBER")))
    finally:
        app_b.stop()
        shutil.rmtree(root_b, ignore_errors=True)


def foreign_firmware(port, root):
    work = tempfile.mkdtemp(prefix="ipcam-fw-")
    try:
        key = os.path.join(work, "foreign.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
                       check=True, capture_output=True)
        image = os.path.join(work, "image")
        with open(image, "wb") as f:
            f.write(os.urandom(4096))
        sig = os.path.join(work, "sig")
        subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, "-out", sig, image], check=True,
                       capture_output=True)
        s = open(sig, "rb").read()
        up = os.path.join(work, "upgrade.bin")
        with open(up, "wb") as f:
            f.write(b"HDR!" + open(image, "rb").read() + s + b"QXFWSIG1" + struct.pack(">I", len(s)) + bytes(4))
        st, body = curl(port, "/upload/install.html", "admin", "-F", "upgrade=@%s" % up)
        check("a firmware image signed with a foreign key is refused", b"UpgradeProgress = 1;" in body,
              (st, body[:300]))
        check("and the uploaded image is removed",
              not os.path.exists(os.path.join(root, "data", "upload", "upgrade.img")))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    if not has_ipv4():
        print("skipped: no IPv4 address on eth0 (the web server starts once the network is up)")
        return 0
    root, port = make_root("00:1C:63:D6:00:01", "SN-A-0001")
    app = App(root, port)
    try:
        app.start()
        wait_http(port)
        st, body = curl(port, "/httpapi/GetParam?action=readparam&SYS_MODELNAME=&SYS_VERSION=")
        check("open /httpapi reads without credentials", st == 200 and b"SYS_MODELNAME=" in body, (st, body))
        st, body = curl(port, "/httpapi/SetParam?action=writeparam&VID_HUE=10")
        check("but writes nothing without credentials", body.startswith(b"Parse Error"), (st, body))
        st, body = curl(port, "/httpapx/GetParam?action=getauth", "bob")
        check("getauth names the user without the password",
              body == b"USR_LOGINID=bob\nUSR_LOGINPASS=\nUSR_PRIORITY=3\n\r\n\r\n", body)
        st, body = curl(port, "/httpapx/GetParam?action=checkpasswd", "admin")
        check("checkpasswd: the administrator's password is not the factory one", body == b"OK\r\n\r\n", body)
        st, body = curl(port, "/PSIA/System/status", "admin")
        check("PSIA answers the device status", st == 200 and b"<DeviceStatus" in body, (st, body))
        every_readable_key(port, root)
        readable_pages(port)
        set_round_trip(port, root)
        priority_table(port, None)
        foreign_firmware(port, root)
        st, body = curl(port, "/admin/lang.html", "admin")
        check("the page substitution echoes other keys, escaped", b"TITLE &lt;b&gt;" in body, body[:300])
        backup_restore(port, root)
        app.stop()
        settings(root, "SYS_LOGINSKIPENABLE=1", "SYS_LOGINSKIPPRIORITY=1")
        app.start()
        wait_http(port)
        priority_table(port, 1)
        log = app.tail()
        check("no sanitizer report", "Sanitizer" not in log and "runtime error" not in log, log[-1500:])
    finally:
        app.stop()
        shutil.rmtree(root, ignore_errors=True)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
