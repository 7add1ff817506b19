#!/usr/bin/env python3
"""RTSP authentication of librtspsrv: Digest (the feeder installs the digest
callback) spoken over plain sockets, and ffprobe with credentials in the URL
for Basic and Digest. Repeated failed logins from one address hold that
address off: after three, even the right password is refused for a second,
then accepted; other addresses are not affected."""
import base64
import hashlib
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from rtsp_client import WORK, Client, Feeder, check, make_stream, run, summary  # noqa: E402


def md5(s):
    return hashlib.md5(s.encode()).hexdigest()


def digest_header(user, password, realm, nonce, method, uri, **extra):
    resp = md5("%s:%s:%s" % (md5("%s:%s:%s" % (user, realm, password)), nonce, md5("%s:%s" % (method, uri))))
    fields = {"username": user, "realm": realm, "nonce": nonce, "uri": uri, "response": resp}
    fields.update(extra)
    return "Authorization: Digest " + ", ".join('%s="%s"' % kv for kv in fields.items())


def challenge(c):
    c.request("DESCRIBE")
    r = c.response()
    m = re.fullmatch(r'Digest realm="([^"]*)",nonce="([0-9a-f]{32})"', r[1].get("www-authenticate", "")) if r else None
    return r, m


def ffprobe(url, transport="tcp"):
    p = subprocess.run(["timeout", "30", "ffprobe", "-v", "error", "-rtsp_transport", transport, "-show_entries",
                        "stream=codec_name,width,height", "-of", "csv=p=0", url],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return p.returncode, p.stdout.strip(), p.stderr


def check_slow_down(kind, f, login):
    """Three wrong passwords from one address: the right one is refused while the
    address is held off (1 s), and accepted once the hold is over."""
    src = "127.0.2.%d" % (1 if kind == "Basic" else 2)
    c = Client(f.port, src=src)
    proved = False
    for _ in range(5):  # a slow machine may let the hold pass before the next answer
        for i in range(3):
            if i == 2:
                t_third = time.monotonic()
            r = login(c, "nope")
            check("%s: wrong password %d: 401" % (kind, i + 1), r and r[0] == 401, str(r and r[:2]))
        r = login(c, "s3cret")
        t_answer = time.monotonic()
        if t_answer - t_third < 0.9:
            check("%s: after three failures the right password is refused while held off" % kind,
                  r and r[0] == 401, str(r and r[:2]))
            proved = True
        other = Client(f.port, src="127.0.2.%d" % (11 if kind == "Basic" else 12))
        r2 = login(other, "s3cret")
        other.close()
        check("%s: another address logs in meanwhile" % kind, r2 and r2[0] == 200, str(r2 and r2[:2]))
        end, r = time.monotonic() + 30, None
        while time.monotonic() < end:
            r = login(c, "s3cret")
            if r and r[0] == 200:
                break
            time.sleep(0.1)
        check("%s: the right password is accepted after the hold" % kind, r and r[0] == 200, str(r and r[:2]))
        if proved:
            break
    check("%s: the hold was seen" % kind, proved)
    c.close()


def main():
    src = os.path.join(WORK, "src.h264")
    make_stream(src, "320x240", 4)

    # --- Digest over plain sockets
    f = Feeder("--file", src, "--user", "viewer", "--pass", "s3cret", "--digest", "--max-conn", "8")
    c = Client(f.port)
    uri = "rtsp://127.0.0.1:%d/Primary" % f.port
    r, m = challenge(c)
    check("no credentials: 401 with a Digest challenge (realm, 32-digit nonce), no Session header",
          r and r[0] == 401 and m and m.group(1) == "/Primary" and "session" not in r[1], str(r))
    nonces = set()
    for _ in range(5):  # all within the same second
        _, mm = challenge(c)
        nonces.add(mm.group(2) if mm else None)
    check("every challenge carries a fresh nonce, also within one second", len(nonces) == 5 and None not in nonces,
          str(nonces))
    realm = m.group(1)
    def dh(user, password, realm_, method, prefix="Authorization: Digest ", lead=""):
        return lambda n: prefix + lead + digest_header(user, password, realm_, n, method, uri)[22:]

    cases = [
        ("right password", dh("viewer", "s3cret", realm, "DESCRIBE"), 200),
        ("wrong password", dh("viewer", "nope", realm, "DESCRIBE"), 401),
        ("unknown user with the digest of an empty password", dh("nobody", "", realm, "DESCRIBE"), 401),
        ("realm differing in case", dh("viewer", "s3cret", realm.upper(), "DESCRIBE"), 401),
        ("digest made for another method", dh("viewer", "s3cret", realm, "PLAY"), 401),
        ("unquoted pair before the username", dh("viewer", "s3cret", realm, "DESCRIBE", lead="algorithm=MD5, "), 401),
        ("header name in other case", dh("viewer", "s3cret", realm, "DESCRIBE", prefix="authorization: digest "), 200),
        ("over-long user name", dh("v" * 3000, "s3cret", realm, "DESCRIBE"), 401),
        ("response missing", lambda n: 'Authorization: Digest username="viewer", realm="%s", nonce="%s", uri="%s"'
         % (realm, n, uri), 401),
    ]
    for i, (label, make, code) in enumerate(cases):
        # a 401 replaces the nonce: take a fresh challenge before each case;
        # each case from an address of its own (failed logins hold an address off)
        cc = Client(f.port, src="127.0.1.%d" % (i + 1))
        _, m = challenge(cc)
        cc.request("DESCRIBE", headers=[make(m.group(2))])
        r = cc.response()
        cc.close()
        check("Digest, %s: %d" % (label, code), r and r[0] == code, str(r and r[:2]))
    _, m = challenge(c)
    old = m.group(2)
    _, m = challenge(c)
    c.request("DESCRIBE", headers=[digest_header("viewer", "s3cret", realm, old, "DESCRIBE", uri)])
    r = c.response()
    check("Digest with the nonce of an earlier challenge: 401", r and r[0] == 401, str(r and r[:2]))
    c.close()
    c = Client(f.port)
    c.request("DESCRIBE", headers=['Authorization: Digest username="viewer", realm="/Primary", nonce="", uri="%s", '
                                   'response="%s"' % (uri, md5("x"))])
    r = c.response()
    check("Digest before any challenge (empty nonce): 401", r and r[0] == 401, str(r and r[:2]))
    c.close()
    rc, out, err = ffprobe("rtsp://viewer:s3cret@127.0.0.1:%d/Primary" % f.port)
    check("ffprobe with Digest credentials in the URL", rc == 0 and out == "h264,320,240", out + err[-300:])
    rc, out, err = ffprobe("rtsp://viewer:wrong@127.0.0.1:%d/Primary" % f.port)
    check("ffprobe with a wrong Digest password is refused (401)", rc != 0 and "401" in err, err[-300:])

    def digest_login(cl, password):
        _, m = challenge(cl)
        cl.request("DESCRIBE", headers=[digest_header("viewer", password, realm, m.group(2), "DESCRIBE", uri)])
        return cl.response()
    check_slow_down("Digest", f, digest_login)
    check("feeder stops the server cleanly", f.stop() == 0)

    # --- Basic with a real peer
    f = Feeder("--file", src, "--user", "viewer", "--pass", "s3cret", "--max-conn", "8")
    rc, out, err = ffprobe("rtsp://viewer:s3cret@127.0.0.1:%d/Secondary" % f.port, "udp")
    check("ffprobe with Basic credentials in the URL", rc == 0 and out == "h264,320,240", out + err[-300:])
    rc, out, err = ffprobe("rtsp://viewer:wrong@127.0.0.1:%d/Secondary" % f.port)
    check("ffprobe with a wrong Basic password is refused (401)", rc != 0 and "401" in err, err[-300:])

    def basic_login(cl, password):
        cl.request("DESCRIBE", headers=["Authorization: Basic " +
                                        base64.b64encode(("viewer:" + password).encode()).decode()])
        return cl.response()
    check_slow_down("Basic", f, basic_login)
    rc, out, err = ffprobe("rtsp://viewer:s3cret@127.0.0.1:%d/Secondary" % f.port)
    check("ffprobe with the right login still plays after the slow-down of another address",
          rc == 0 and out == "h264,320,240", out + err[-300:])
    check("feeder stops the server cleanly", f.stop() == 0)

    return summary()


if __name__ == "__main__":
    run(main)
