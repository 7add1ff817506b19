"""ONVIF against hostile and careless peers, through curl on the running
application: attribute floods are refused unparsed while other clients are
served, credentials with a NUL are refused, option-like host names never reach
the host-name tool, subscriptions belong to their maker and have unguessable
addresses and per-account shares, user changes are all or nothing, and failed
logins slow their address down."""
import concurrent.futures
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import check  # noqa: E402
from onvif_common import ADMIN_PASSWORD, envelope, faulted, post, run_app_test, token  # noqa: E402

EV = ('xmlns:tev="http://www.onvif.org/ver10/events/wsdl" xmlns:wsnt="http://docs.oasis-open.org/wsn/b-2"')
PULL = "<tev:PullMessages %s><tev:Timeout>PT0S</tev:Timeout><tev:MessageLimit>1</tev:MessageLimit></tev:PullMessages>" % EV


def admin():
    return token("admin", ADMIN_PASSWORD)


def call(url, body, header=""):
    return post(url, envelope(12, body, header), 12)


def user(name, pw, level="User"):
    return ("<tds:User><tt:Username>%s</tt:Username><tt:Password>%s</tt:Password><tt:UserLevel>%s</tt:UserLevel>"
            "</tds:User>" % (name, pw, level))


def names(app):
    code, text = call(app.url(), "<tds:GetUsers/>", admin())
    return re.findall(r"<tt:Username>([^<]*)</tt:Username>", text)


def create_pull(app, who, pw):
    code, text = call(app.url(), "<tev:CreatePullPointSubscription %s/>" % EV, token(who, pw))
    m = re.search(r"<wsa5?:Address>([^<]*)</wsa5?:Address>", text) or re.search(r">(http://[^<]*tesid=[^<]*)<", text)
    return code, text, (m.group(1) if m else None)


def flood(app):
    # 90,000 attributes before the login check: 979 KB that once took 45 s each.
    attrs = "".join(' a%d="x"' % i for i in range(90000))
    body = envelope(12, "<tds:GetSystemDateAndTime%s/>" % attrs)
    check("the flood body is about 979 KB", 950000 < len(body) < 1000000, len(body))
    served = []
    done = []

    def normal():
        # A well-behaved client keeps asking while six floods run.
        end = time.time() + 300
        while time.time() < end and (not done or len(served) < 3):
            code, text = call(app.url(), "<tds:GetSystemDateAndTime/>")
            if code == 200 and "GetSystemDateAndTimeResponse" in text:
                served.append(time.time())

    def one():
        start = time.time()
        code, text = post(app.url(), body, 12, timeout=120)
        return code, text, time.time() - start

    with concurrent.futures.ThreadPoolExecutor(max_workers=7) as pool:
        other = pool.submit(normal)
        results = list(pool.map(lambda _: one(), range(6)))
        done.append(True)
        other.result()
    for code, text, took in results:
        # Refused as a fault by the ONVIF bridge, or by the web server's body cap.
        check("an attribute flood is refused (%d, %.1f s)" % (code, took),
              code == 413 or faulted(code, text, "ter:InvalidArgs") or (code == 400 and "Fault" in text),
              text[-600:])
        # The bound is the behaviour here: far below the 45 s the flood once cost.
        check("an attribute flood is answered within 20 s (%.1f s)" % took, took < 20, took)
    check("another client is served while the floods run", len(served) >= 3, served)
    # Under the size cap, the count of attributes alone refuses a body.
    attrs = "".join(' a%d="x"' % i for i in range(20000))
    small = envelope(12, "<tds:GetSystemDateAndTime%s/>" % attrs)
    check("the attribute-only body is under the size cap", len(small) < 256 * 1024, len(small))
    code, text = post(app.url(), small, 12, timeout=120)
    check("too many attributes are refused unparsed", faulted(code, text, "ter:InvalidArgs"), text[-600:])


def hardening(app):
    flood(app)

    # A NUL or another control character inside the user name is no login.
    for name in ("admin&#0;x", "admin&#0;", "admin&#9;"):
        code, text = call(app.url(), "<tds:GetDeviceInformation/>", token(name, ADMIN_PASSWORD, "text"))
        check("the user name %s is refused" % name, code in (400, 500) and
              "GetDeviceInformationResponse" not in text, text[-500:])
    call(app.url(), "<tds:GetDeviceInformation/>", admin())  # a good login clears the slow-down

    # Host names: RFC 1123 only; nothing option-like reaches the hostname tool.
    for name in ("-F/etc/shadow", "--help", "a..b", "-x"):
        code, text = call(app.url(), "<tds:SetHostname><tds:Name>%s</tds:Name></tds:SetHostname>" % name, admin())
        check("SetHostname %s gets InvalidHostname" % name, faulted(code, text, "ter:InvalidHostname"),
              text[-500:])
    code, text = call(app.url(), "<tds:SetHostname><tds:Name>cam-7.lab</tds:Name></tds:SetHostname>", admin())
    check("SetHostname cam-7.lab is taken", code == 200 and "Fault" not in text, text[-500:])
    with open(os.path.join(app.root, "var", "log", "commands.log"), errors="replace") as f:
        hostname_lines = [ln for ln in f if '"hostname"' in ln]
    check("only the good name went to the hostname tool", hostname_lines == ['["hostname","cam-7.lab"]\n'],
          hostname_lines)

    # Users: all or nothing.
    before = names(app)
    code, text = call(app.url(), "<tds:CreateUsers>%s%s</tds:CreateUsers>" % (user("v1", "v1pass"),
                                                                                  user("bad:name", "pw")), admin())
    check("CreateUsers [v1, bad:name] is refused", faulted(code, text, "ter:InvalidArgVal"), text[-500:])
    check("and creates nobody", names(app) == before, names(app))
    code, text = call(app.url(), "<tds:CreateUsers>%s%s%s</tds:CreateUsers>" % (
        user("v1", "v1pass"), user("v2", "v2pass"), user("v3", "v3pass")), admin())
    check("CreateUsers [v1, v2, v3]", code == 200 and "Fault" not in text, text[-500:])
    code, text = call(app.url(), "<tds:DeleteUsers><tds:Username>v3</tds:Username><tds:Username>admin"
                      "</tds:Username></tds:DeleteUsers>", admin())
    check("DeleteUsers [v3, admin] gets FixedUser", faulted(code, text, "ter:InvalidArgVal") and
          "may not be deleted" in text, text[-500:])
    check("and deletes nobody", "v3" in names(app), names(app))

    # Subscriptions belong to their maker; addresses carry 128 random bits.
    code, text, mine = create_pull(app, "v1", "v1pass")
    check("v1 makes a pull point with a 32-digit reference",
          code == 200 and mine and re.search(r"\?tesid=[0-9a-f]{32}$", mine), text[-600:])
    if not mine:
        return
    for op in (PULL, "<wsnt:Renew %s><wsnt:TerminationTime>PT60S</wsnt:TerminationTime></wsnt:Renew>" % EV,
               "<wsnt:Unsubscribe %s/>" % EV):
        code, text = call(mine, op, token("v2", "v2pass"))
        check("v2 may not %s v1's subscription" % op[1:op.index(" ")], faulted(code, text, "ter:NotAuthorized"),
              text[-500:])
    code, text = call(mine, PULL, token("v1", "v1pass"))
    check("v1 pulls its own", code == 200 and "PullMessagesResponse" in text, text[-500:])
    for i in range(16):
        code, text = call(mine.split("?")[0] + "?tesid=%d" % i, PULL, admin())
        if not faulted(code, text, "ter:NoSubscriptionManager"):
            break
    check("old-style addresses tesid=0..15 name nothing", faulted(code, text, "ter:NoSubscriptionManager"),
          text[-500:])
    made = [mine]
    while len(made) < 6:
        code, text, address = create_pull(app, "v1", "v1pass")
        if not address:
            break
        made.append(address)
    check("v1 holds at most 4 subscriptions", len(made) == 4, len(made))
    check("the fifth gets TooManySubscriptionManager", faulted(code, text, "ter:TooManySubscriptionManager"),
          text[-500:])
    code, text, theirs = create_pull(app, "admin", ADMIN_PASSWORD)
    check("the administrator still finds room", code == 200 and theirs, text[-500:])
    code, text = call(mine, "<wsnt:Unsubscribe %s/>" % EV, admin())
    check("the administrator may end v1's subscription", code == 200 and "Fault" not in text, text[-500:])

    # Failed logins slow the address down: three in a row hold it off,
    # and then even the right password is refused until the hold ends.
    # Wrong passwords for 12 s: the holds grow (1, 2, 4, 8 s), so that the hold
    # in force when the right password comes lasts seconds, whatever the load.
    start = time.time()
    while time.time() - start < 12:
        call(app.url(), "<tds:GetDeviceInformation/>", token("admin", "not-the-password"))
    code, text = call(app.url(), "<tds:GetDeviceInformation/>", admin())
    check("a held-off address is refused with the right password", faulted(code, text, "ter:NotAuthorized"),
          text[-400:])
    end = time.time() + 90
    ok = False
    while time.time() < end and not ok:
        code, text = call(app.url(), "<tds:GetDeviceInformation/>", admin())
        ok = code == 200 and "GetDeviceInformationResponse" in text
        time.sleep(0.2)
    check("the hold ends", ok, text[-400:])


if __name__ == "__main__":
    sys.exit(run_app_test(hardening))
