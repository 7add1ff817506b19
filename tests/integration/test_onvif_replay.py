"""Used UsernameTokens stay used: a captured administrator CreateUsers sent
again is refused after the application has restarted and after the camera's
clock was set forward and back again, so the deleted account is not created
again. A replay is refused without holding its sender off, and a burst of
logins of one account, more than the former memory of 4,096 digests, all
created in the same second, is answered in full."""
import base64
import datetime
import http.client
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import onvif_common  # noqa: E402
from itest_common import check  # noqa: E402
from onvif_common import ADMIN_PASSWORD, envelope, fault_subcodes, post, run_app_test, sync_clock, token  # noqa: E402

BURST = 4096 + 400
BURST_THREADS = 4


def answer(url, body, header):
    """(HTTP status, the fault's code values or None) of one request."""
    code, text = post(url, envelope(12, body, header))
    return code, (fault_subcodes(text) if "Fault>" in text else None)


def refused(url, body, header):
    code, faults = answer(url, body, header)
    return code != 200 and faults is not None and "ter:NotAuthorized" in faults


def users(app):
    code, text = post(app.url(), envelope(12, "<tds:GetUsers/>", token("admin", ADMIN_PASSWORD)))
    check("GetUsers answers", code == 200, text[:500])
    return set(re.findall(r"<tt:Username>([^<]*)</tt:Username>", text))


def create_users(name):
    return ("<tds:CreateUsers><tds:User><tt:Username>%s</tt:Username><tt:Password>Pw-%s1</tt:Password>"
            "<tt:UserLevel>User</tt:UserLevel></tds:User></tds:CreateUsers>" % (name, name))


def delete_users(name):
    return "<tds:DeleteUsers><tds:Username>%s</tds:Username></tds:DeleteUsers>" % name


def created_then_deleted(app, name):
    """Creates and deletes the account; the CreateUsers token (to be replayed)."""
    sync_clock(app.url())
    captured = token("admin", ADMIN_PASSWORD)
    code, faults = answer(app.url(), create_users(name), captured)
    check("%s is created" % name, code == 200 and faults is None, (code, faults))
    code, faults = answer(app.url(), delete_users(name), token("admin", ADMIN_PASSWORD))
    check("%s is deleted" % name, code == 200 and faults is None and name not in users(app), (code, faults))
    return captured


def set_clock(app, when):
    t = when.astimezone(datetime.timezone.utc)
    body = ("<tds:SetSystemDateAndTime><tds:DateTimeType>Manual</tds:DateTimeType><tds:DaylightSavings>false"
            "</tds:DaylightSavings><tds:UTCDateTime><tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d</tt:Minute>"
            "<tt:Second>%d</tt:Second></tt:Time><tt:Date><tt:Year>%d</tt:Year><tt:Month>%d</tt:Month>"
            "<tt:Day>%d</tt:Day></tt:Date></tds:UTCDateTime></tds:SetSystemDateAndTime>"
            % (t.hour, t.minute, t.second, t.year, t.month, t.day))
    code, faults = answer(app.url(), body, token("admin", ADMIN_PASSWORD))
    check("the clock is set to %s" % t, code == 200 and faults is None, (code, faults))
    got = sync_clock(app.url())
    check("the camera's clock reads %s" % t, abs((got - t).total_seconds()) < 120, got)


def replays_do_not_hold_off(app):
    sync_clock(app.url())
    sent = token("admin", ADMIN_PASSWORD)
    check("a first request", answer(app.url(), "<tds:GetDeviceInformation/>", sent)[0] == 200, "")
    for k in range(6):  # more than the failures that hold an address off
        check("resend %d is refused" % k, refused(app.url(), "<tds:GetDeviceInformation/>", sent), "")
    code, faults = answer(app.url(), "<tds:GetDeviceInformation/>", token("admin", ADMIN_PASSWORD))
    check("the sender of replays is not held off", code == 200 and faults is None, (code, faults))


def after_restart(app):
    captured = created_then_deleted(app, "replayr")
    # The new run's clock may lag this one's by a few seconds (the clock chip
    # keeps whole seconds): the token is made older than that before the stop.
    made = datetime.datetime.strptime(re.search(r"<wsu:Created>([^<.]*)", captured).group(1),
                                      "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and (sync_clock(app.url()) - made).total_seconds() < 6:
        time.sleep(0.5)
    app.stop()
    check("the application starts again", app.start(), open(app.log).read()[-2000:])
    sync_clock(app.url())
    created = datetime.datetime.strptime(re.search(r"<wsu:Created>([^<.]*)", captured).group(1),
                                         "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    age = (onvif_common.device_now() - created).total_seconds()
    check("the captured token is still inside the 300 s window (%d s)" % age, age < 290, "restart too slow")
    check("the captured CreateUsers is refused after the restart",
          refused(app.url(), create_users("replayr"), captured), "")
    check("the deleted account stays deleted", "replayr" not in users(app), "")


def after_clock_move(app):
    captured = created_then_deleted(app, "replayc")
    start = onvif_common.device_now()
    set_clock(app, start + datetime.timedelta(hours=2))
    code, _ = answer(app.url(), "<tds:GetDeviceInformation/>", token("admin", ADMIN_PASSWORD))
    check("a login two hours ahead", code == 200, code)
    set_clock(app, start + datetime.timedelta(seconds=5))
    check("the captured CreateUsers is refused after the clock went forward and back",
          refused(app.url(), create_users("replayc"), captured), "")
    check("the deleted account stays deleted", "replayc" not in users(app), "")


def burst(app):
    """BURST logins of the administrator, all created in one second (the client
    chooses Created; the second lies inside the window for long enough),
    from BURST_THREADS connections at a time."""
    sync_clock(app.url())
    created = (onvif_common.device_now() + datetime.timedelta(seconds=120)).strftime("%Y-%m-%dT%H:%M:%S.000Z")
    body = envelope(12, "<tds:GetDeviceInformation/>", "%s")
    statuses = {}
    lock = threading.Lock()

    def worker(first):
        for i in range(first, BURST, BURST_THREADS):
            nonce = i.to_bytes(4, "big") + os.urandom(12)
            data = body % token("admin", ADMIN_PASSWORD, created=created, nonce=nonce)
            conn = http.client.HTTPConnection("127.0.0.1", app.http, timeout=60)
            try:
                conn.request("POST", "/onvif/device_service", data.encode(),
                             {"Content-Type": "application/soap+xml; charset=utf-8"})
                status = conn.getresponse().status
            except OSError as e:
                status = str(e)
            finally:
                conn.close()
            with lock:
                statuses[status] = statuses.get(status, 0) + 1

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(BURST_THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check("all %d logins of one second are answered" % BURST, statuses == {200: BURST}, statuses)


def test(app):
    replays_do_not_hold_off(app)
    burst(app)
    after_clock_move(app)
    after_restart(app)


if __name__ == "__main__":
    sys.exit(run_app_test(test))
