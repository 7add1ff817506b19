"""The web server's Date field is GMT whatever the camera's time zone: read as
GMT it is this machine's time (the camera's clock starts at it), and it agrees
with the UTC time that ONVIF GetSystemDateAndTime gives."""
import datetime
import email.utils
import http.client
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import check, failures  # noqa: E402
from onvif_common import App, sync_clock  # noqa: E402

# Time-zone indexes of the settings: Seoul (+09:00, no daylight saving),
# Pacific time (-08:00), Greenwich.
ZONES = (69, 4, 28)
SLACK_S = 30  # the reply's way back, on a loaded machine


def date_field(app, path):
    conn = http.client.HTTPConnection("127.0.0.1", app.http, timeout=30)
    try:
        conn.request("GET", path)
        reply = conn.getresponse()
        reply.read()
        return reply.status, reply.getheader("Date")
    finally:
        conn.close()


def zone(index):
    app = App(extra=("SYS_TIMEZONE=%d" % index,))
    try:
        started = app.start()
        check("zone %d: ipcam_app answers" % index, started, open(app.log).read()[-3000:])
        if not started:
            return
        onvif_utc = sync_clock(app.url())
        for path in ("/", "/no-such-page.html"):
            status, text = date_field(app, path)
            now = datetime.datetime.now(datetime.timezone.utc)
            try:
                date = email.utils.parsedate_to_datetime(text)
            except (TypeError, ValueError):
                date = None
            check("zone %d, %s: a Date field in GMT (%s)" % (index, path, text),
                  date is not None and text.endswith(" GMT") and date.utcoffset() == datetime.timedelta(0), status)
            if date is None:
                continue
            check("zone %d, %s: Date %s is this machine's time %s" % (index, path, text, now),
                  abs((date - now).total_seconds()) < SLACK_S, "")
            check("zone %d, %s: Date %s agrees with GetSystemDateAndTime's UTC %s" % (index, path, text, onvif_utc),
                  abs((date - onvif_utc).total_seconds()) < SLACK_S, "")
        report = app.sanitizer_report()
        check("zone %d: no sanitizer report" % index, not report, report)
    finally:
        app.stop()


if __name__ == "__main__":
    for z in ZONES:
        zone(z)
    print("%d failed" % len(failures))
    sys.exit(1 if failures else 0)
