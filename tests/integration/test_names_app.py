"""User names, passwords and server names on every interface, against the
running application (curl, xmllint).

ipcam_app runs under a fresh device root whose stored user table already holds
accounts of names that today's rule refuses (a leading '-', invalid UTF-8, a
right-to-left override, a control character), as an older release could have
stored them:
- they still load: the odd account logs in, and the ONVIF and PSIA user lists
  name every account while staying well-formed UTF-8 XML (xmllint);
- new names such as "-x", "--help", U+202E or invalid UTF-8, and passwords
  with a line feed, are refused alike by the parameter API, ONVIF and PSIA;
- the settings that name a server (NTP, domain, DynDNS, the event servers)
  refuse "-x", "--help", "$(id)" and invalid UTF-8 through the parameter API,
  ONVIF SetNTP and the configuration restore, and take host names and
  addresses; nothing refused is stored.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from urllib.parse import quote_from_bytes

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import App, check, failures, web_root  # noqa: E402
from webapi_common import has_ipv4, stored, wait_http  # noqa: E402
from onvif_common import envelope, sync_clock, token  # noqa: E402

USERS = [("admin", "Adm1n-pw", 0), ("mgr", "Mgr-pw", 1)]
PW = {u: p for u, p, _ in USERS}
# Accounts stored before the rule: (name bytes, password, priority).
OLD = [(b"-old", b"Old-pw", 2), (b"odd\xffname", b"Odd-pw", 3), (b"\xe2\x80\xaeevil", b"Evil-pw", 3),
       (b"c\x01tl", b"Ctl-pw", 3)]
BAD_NAMES = [b"-x", b"--help", b"\xe2\x80\xaenimda", b"a\xffb", b"a\x01b"]


def store_old_accounts(root):
    with open(os.path.join(root, "config", "config.cfg"), "r+b") as f:
        for i, (name, pw, prio) in enumerate(OLD):
            f.seek(0x1040 + 64 * (len(USERS) + i))
            f.write(name.ljust(16, b"\0") + pw.ljust(16, b"\0") + bytes([1, prio]) + bytes(30))


def curl(port, path, user=None, pw=None, *extra):
    cmd = ["curl", "-s", "--max-time", "30", "--interface", "127.0.0.2", "-o", "-", "-w", "\n%{http_code}"]
    if user:
        cmd += ["--anyauth", "-u", "%s:%s" % (user, pw or PW[user])]
    cmd += list(extra) + ["http://127.0.0.2:%d%s" % (port, path)]
    out = subprocess.run(cmd, capture_output=True, timeout=60).stdout
    body, _, code = out.rpartition(b"\n")
    return int(code or 0), body


def soap(port, body, user="admin"):
    """A device-service request as bytes both ways: (HTTP status, reply bytes)."""
    data = envelope(12, body, token(user, PW[user])).encode()
    with tempfile.NamedTemporaryFile(suffix=".xml", delete=False) as f:
        f.write(data)
        name = f.name
    try:
        out = subprocess.run(["curl", "-s", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}", "-H",
                              "Content-Type: application/soap+xml; charset=utf-8", "--data-binary", "@" + name,
                              "http://127.0.0.1:%d/onvif/device_service" % port], capture_output=True,
                             timeout=60).stdout
    finally:
        os.unlink(name)
    body, _, code = out.rpartition(b"\n")
    return int(code or 0), body


def well_formed(doc):
    p = subprocess.run(["xmllint", "--noout", "-"], input=doc, capture_output=True, timeout=60)
    return p.returncode == 0, p.stderr.decode("utf-8", "replace")[:400]


def xml_text(raw):
    """Bytes for an XML text node: markup escaped, the rest as given (also when not UTF-8)."""
    return raw.replace(b"&", b"&amp;").replace(b"<", b"&lt;")


def setparam(port, query, user="admin"):
    st, body = curl(port, "/httpapx/SetParam?action=writeparam&" + query, user)
    return st == 200 and not body.startswith(b"Parse Error")


def user_lists(port):
    st, doc = soap(port, "<tds:GetUsers/>")
    ok, why = well_formed(doc)
    check("ONVIF GetUsers is well-formed XML", st == 200 and ok, (st, why, doc[:300]))
    check("ONVIF GetUsers lists every stored account", doc.count(b"<tt:Username>") == len(USERS) + len(OLD),
          doc[:800])
    st, doc = curl(port, "/PSIA/Security/AAA/users", "admin")
    ok, why = well_formed(doc)
    check("PSIA user list is well-formed XML", st == 200 and ok, (st, why, doc[:300]))
    check("PSIA user list names every stored account", doc.count(b"<userName>") == len(USERS) + len(OLD),
          doc[:800])


def old_accounts(port):
    st, _ = curl(port, "/httpapx/GetParam?action=readparam&SYS_MODELNAME=", "-old", "Old-pw")
    check("a stored account named '-old' still logs in", st == 200, st)


def new_names(port, root):
    for name in BAD_NAMES:
        q = b"USR_ADD=" + quote_from_bytes(name + b":Pw-new1:2").encode()
        check("the parameter API refuses the user name %r" % name, not setparam(port, q.decode()))
        st, doc = soap(port, "<tds:CreateUsers><tds:User><tt:Username>%s</tt:Username><tt:Password>Pw-new1"
                             "</tt:Password><tt:UserLevel>User</tt:UserLevel></tds:User></tds:CreateUsers>"
                       % xml_text(name).decode("latin-1"))
        check("ONVIF refuses the user name %r" % name, st != 200 or b"Fault>" in doc, (st, doc[:300]))
        body = (b'<?xml version="1.0" encoding="UTF-8"?><User version="1.0" xmlns="urn:psialliance-org"><id>9</id>'
                b"<userName>" + xml_text(name) + b"</userName><password>Pw-new1</password></User>")
        st, doc = post_psia(port, body)
        check("PSIA refuses the user name %r" % name, b"<statusCode>1</statusCode>" not in doc, (st, doc[:300]))
    check("the parameter API refuses a password with a line feed", not setparam(port, "USR_ADD=newbie:Pw%0Anew:2"))
    st, doc = soap(port, "<tds:CreateUsers><tds:User><tt:Username>newbie</tt:Username><tt:Password>Pw&#10;new"
                         "</tt:Password><tt:UserLevel>User</tt:UserLevel></tds:User></tds:CreateUsers>")
    check("ONVIF refuses a password with a line feed", st != 200 or b"Fault>" in doc, (st, doc[:300]))
    st, doc = soap(port, "<tds:GetUsers/>")
    check("no refused name reached the table", doc.count(b"<tt:Username>") == len(USERS) + len(OLD), doc[:800])
    ok, why = well_formed(doc)
    check("the user list stays well-formed after the refusals", st == 200 and ok, (st, why, doc[:300]))


def sound_name(port):
    # Last: an account change restarts the web server.
    check("a sound name is taken", setparam(port, "USR_ADD=newbie:Pw-new1:2"))


def post_psia(port, body):
    with tempfile.NamedTemporaryFile(suffix=".xml", delete=False) as f:
        f.write(body)
        name = f.name
    try:
        return curl(port, "/PSIA/Security/AAA/users", "admin", None, "-X", "POST", "-H",
                    "Content-Type: application/xml", "--data-binary", "@" + name)
    finally:
        os.unlink(name)


HOST_KEYS = ["SYS_NTPDOMAIN", "NET_DOMAINNAME", "NET_DYNDNSDOMAIN", "EVT_EMAILSERVER", "EVT_FTPSERVER",
             "EVT_RQVMSSERVER"]
BAD_HOSTS = [b"-x", b"--help", b"$(id)", b"ntp\xff.org", b"a b"]


def server_names(port, root):
    before = stored(root)
    for key in HOST_KEYS:
        for bad in BAD_HOSTS:
            q = "%s=%s" % (key, quote_from_bytes(bad))
            check("the parameter API refuses %s=%r" % (key, bad), not setparam(port, q))
    after = stored(root)
    check("no refused server name was stored", all(after.get(k) == before.get(k) for k in HOST_KEYS),
          {k: after.get(k) for k in HOST_KEYS})
    for bad in (b"-x", b"--help", b"$(id)"):
        st, doc = soap(port, "<tds:SetNTP><tds:FromDHCP>false</tds:FromDHCP><tds:NTPManual><tt:Type>DNS</tt:Type>"
                             "<tt:DNSname>%s</tt:DNSname></tds:NTPManual></tds:SetNTP>" % bad.decode())
        check("ONVIF SetNTP refuses %r" % bad, st != 200 or b"Fault>" in doc, (st, doc[:300]))
    check("the parameter API takes a host name and an address",
          setparam(port, "SYS_NTPDOMAIN=ntp1.example.org", "mgr") and setparam(port, "EVT_FTPSERVER=192.0.2.7"))
    rec = stored(root)
    check("  and stores them", rec.get("SYS_NTPDOMAIN") == "ntp1.example.org" and rec.get("EVT_FTPSERVER") ==
          "192.0.2.7", (rec.get("SYS_NTPDOMAIN"), rec.get("EVT_FTPSERVER")))


def restore(port, root):
    st, image = curl(port, "/config.cfg", "admin")
    check("the administrator's backup", st == 200 and len(image) > 37208, (st, len(image)))
    # EVT_FTPSERVER lives at record offset 3160, 64 bytes.
    bad = bytearray(image)
    bad[3160:3160 + 64] = b"$(id)".ljust(64, b"\0")
    cfg = os.path.join(root, "restore.img")
    with open(cfg, "wb") as f:
        f.write(bytes(bad))
    before = stored(root)
    st, body = curl(port, "/upload/restore.html", "admin", None, "-F", "config=@%s" % cfg)
    check("a restore image naming a server '$(id)' is refused", b"var UpgradeProgress = 0;" not in body,
          (st, body[:200]))
    check("  and changed nothing", stored(root) == before)


def main():
    if not has_ipv4():
        print("skipped: no IPv4 address on eth0 (the web server starts once the network is up)")
        return 0
    root, port = web_root("ipcam-names-", "00:1C:63:D6:00:02", "SN-N-0001", USERS)
    store_old_accounts(root)
    app = App(root, port)
    try:
        app.start()
        wait_http(port)
        sync_clock("http://127.0.0.1:%d/onvif/device_service" % port)
        old_accounts(port)
        user_lists(port)
        new_names(port, root)
        server_names(port, root)
        restore(port, root)
        sound_name(port)
        log = app.tail()
        check("no sanitizer report", "Sanitizer" not in log and "runtime error" not in log, log[-1500:])
    finally:
        app.stop()
        shutil.rmtree(root, ignore_errors=True)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
