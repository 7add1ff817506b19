"""An ONVIF CreateUsers of several users is one save of the user table: the
application is killed with SIGKILL at random moments after the request has
reached it (the save pauses before its block write, as on the device), and
after each restart the table holds all of the request's users or none."""
import os
import random
import re
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import check  # noqa: E402
from onvif_common import ADMIN_PASSWORD, envelope, post, run_app_test, sync_clock, token  # noqa: E402

KILLS = 8
USERS = 8


def users_in_table(app):
    code, text = post(app.url(), envelope(12, "<tds:GetUsers/>", token("admin", ADMIN_PASSWORD)), 12)
    if code != 200:
        return None
    return set(re.findall(r"<tt:Username>([^<]*)</tt:Username>", text))


def kills(app):
    rng = random.Random(61)
    outcomes = {"all": 0, "none": 0}
    for round_ in range(KILLS):
        sync_clock(app.url())
        names = ["r%du%d" % (round_, i) for i in range(USERS)]
        body = "<tds:CreateUsers>%s</tds:CreateUsers>" % "".join(
            "<tds:User><tt:Username>%s</tt:Username><tt:Password>pw%d</tt:Password><tt:UserLevel>User"
            "</tt:UserLevel></tds:User>" % (n, i) for i, n in enumerate(names))
        with open(app.log, "rb") as f:
            start = len(f.read())
        request = threading.Thread(target=lambda: post(app.url(), envelope(12, body, token(
            "admin", ADMIN_PASSWORD)), 12, timeout=30), daemon=True)
        request.start()
        # Wait until the request has reached the dispatcher, then kill at a
        # random moment around the save (it takes some 10-100 ms).
        end = time.time() + 60
        seen = False
        while time.time() < end and not seen:
            with open(app.log, "rb") as f:
                f.seek(start)
                seen = b"tds:CreateUsers" in f.read()
            if not seen:
                time.sleep(0.002)
        check("round %d: the request reached the application" % round_, seen, "")
        time.sleep(rng.uniform(0, 0.12))
        app.proc.send_signal(signal.SIGKILL)
        app.proc.wait(30)
        request.join(60)
        check("round %d: the application starts again" % round_, app.start(), open(app.log).read()[-2000:])
        sync_clock(app.url())
        got = users_in_table(app)
        present = [n for n in names if got is not None and n in got]
        whole = len(present) in (0, USERS)
        outcomes["all" if len(present) == USERS else "none"] += whole
        check("round %d: all of the request's users or none (%d of %d)" % (round_, len(present), USERS), whole,
              sorted(got or []))
        if len(present) == USERS:
            code, text = post(app.url(), envelope(12, "<tds:DeleteUsers>%s</tds:DeleteUsers>" % "".join(
                "<tds:Username>%s</tds:Username>" % n for n in names), token("admin", ADMIN_PASSWORD)), 12)
            check("round %d: the users are deleted again" % round_, code == 200 and "Fault" not in text,
                  text[-400:])
    print("outcomes: %s" % outcomes)


if __name__ == "__main__":
    sys.exit(run_app_test(kills))
