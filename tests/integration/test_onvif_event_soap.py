"""ONVIF event service of the running application with raw SOAP 1.2 envelopes
through curl: filtered pull points (topic and item filters) fed by the relay
output switched over ONVIF, synchronization points, refused filters and
consumer addresses, the bound of 16 subscriptions, Renew and Unsubscribe of
present, freed and out-of-range subscriptions; termination times given as
absolute times (xs:dateTime) against a camera clock that is not this
machine's; then, with the thermal event on, the over-temperature alarm of the
simulated scene starts and ends as motion on a pull point."""
import datetime
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import check, failures, write_scene  # noqa: E402
from onvif_common import ADMIN_PASSWORD, App, device_now, envelope, faulted, post, sync_clock, token  # noqa: E402

NS = ('xmlns:tev="http://www.onvif.org/ver10/events/wsdl" xmlns:wsnt="http://docs.oasis-open.org/wsn/b-2" '
      'xmlns:wsa="http://www.w3.org/2005/08/addressing"')
TOPIC = ('<wsnt:TopicExpression Dialect="http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet">%s'
         '</wsnt:TopicExpression>')
CONTENT = ('<wsnt:MessageContent Dialect="http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter">%s'
           '</wsnt:MessageContent>')


def call(url, body):
    return post(url, envelope(12, body, token("admin", ADMIN_PASSWORD)))


def create_pull(app, filters=""):
    f = "<tev:Filter>%s</tev:Filter>" % filters if filters else ""
    code, text = call(app.url(), "<tev:CreatePullPointSubscription %s>%s<tev:InitialTerminationTime>PT60S"
                      "</tev:InitialTerminationTime></tev:CreatePullPointSubscription>" % (NS, f))
    m = re.search(r"<wsa5?:Address>([^<]+)</wsa5?:Address>", text)
    return code, text, (m.group(1) if m else None)


def pull(address, limit=10, timeout="PT1S"):
    return call(address, "<tev:PullMessages %s><tev:Timeout>%s</tev:Timeout><tev:MessageLimit>%d"
                "</tev:MessageLimit></tev:PullMessages>" % (NS, timeout, limit))


def messages(text):
    """(topic, state) of each NotificationMessage."""
    out = []
    for m in re.findall(r"<wsnt:NotificationMessage>(.*?)</wsnt:NotificationMessage>", text, re.S):
        topic = re.search(r"<wsnt:Topic[^>]*>([^<]*)</wsnt:Topic>", m)
        state = re.search(r'Name="State" Value="(\w+)"', m)
        utc = re.search(r'UtcTime="([^"]+)"', m)
        out.append((topic.group(1) if topic else None, state.group(1) if state else None,
                    utc.group(1) if utc else None))
    return out


def relay(app, active):
    return call(app.url(), "<tds:SetRelayOutputState><tds:RelayOutputToken>0_RELAY</tds:RelayOutputToken>"
                "<tds:LogicalState>%s</tds:LogicalState></tds:SetRelayOutputState>"
                % ("active" if active else "inactive"))


def times(text):
    """(CurrentTime, TerminationTime) of an answer as UTC datetimes, None when absent."""
    out = []
    for name in ("CurrentTime", "TerminationTime"):
        m = re.search(r"<(?:[\w-]+:)?%s>([^<]+)</" % name, text)
        out.append(datetime.datetime.strptime(re.sub(r"\.\d+", "", m.group(1)).replace("Z", "+0000"),
                                              "%Y-%m-%dT%H:%M:%S%z") if m else None)
    return tuple(out)


def granted(text):
    """Seconds from CurrentTime to TerminationTime of an answer, or None."""
    now, end = times(text)
    return (end - now).total_seconds() if now and end else None


def termination_times(app):
    """Termination times as xs:dateTime (absolute) as well as xs:duration, read
    against the camera's clock, which here runs three days ahead of this
    machine's: Subscribe, CreatePullPointSubscription and Renew."""
    ahead = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=3)
    code, text = call(app.url(), "<tds:SetSystemDateAndTime><tds:DateTimeType>Manual</tds:DateTimeType>"
                      "<tds:DaylightSavings>false</tds:DaylightSavings><tds:UTCDateTime><tt:Time><tt:Hour>%d"
                      "</tt:Hour><tt:Minute>%d</tt:Minute><tt:Second>%d</tt:Second></tt:Time><tt:Date><tt:Year>%d"
                      "</tt:Year><tt:Month>%d</tt:Month><tt:Day>%d</tt:Day></tt:Date></tds:UTCDateTime>"
                      "</tds:SetSystemDateAndTime>" % (ahead.hour, ahead.minute, ahead.second, ahead.year,
                                                        ahead.month, ahead.day))
    check("the camera's clock is set three days ahead", code == 200 and "Fault" not in text, text[-600:])
    sync_clock(app.url())

    def at(seconds, zone="Z"):
        t = device_now() + datetime.timedelta(seconds=seconds)
        if zone != "Z":
            t = t.astimezone(datetime.timezone(datetime.timedelta(hours=int(zone[:3]), minutes=int(zone[4:]))))
            return t.strftime("%Y-%m-%dT%H:%M:%S") + zone
        return t.strftime("%Y-%m-%dT%H:%M:%SZ")

    def create(initial):
        code, text = call(app.url(), "<tev:CreatePullPointSubscription %s><tev:InitialTerminationTime>%s"
                          "</tev:InitialTerminationTime></tev:CreatePullPointSubscription>" % (NS, initial))
        m = re.search(r"<wsa5?:Address>([^<]+)</wsa5?:Address>", text)
        return code, text, (m.group(1) if m else None)

    made = []
    for initial, want in ((at(300), 300), (at(300, "+02:00"), 300), ("PT300S", 300)):
        code, text, address = create(initial)
        got = granted(text)
        check("CreatePullPointSubscription until %s: granted %s s" % (initial, want),
              code == 200 and address and got is not None and abs(got - want) <= 5, (got, text[-800:]))
        made.append(address)
    code, text, _ = create(at(-60))
    check("a termination time already passed is refused", faulted(code, text, "ter:NoSubscriptionManager"),
          text[-600:])

    pull = made[0]
    if pull:
        code, text = call(pull, "<wsnt:Renew %s><wsnt:TerminationTime>%s</wsnt:TerminationTime></wsnt:Renew>"
                          % (NS, at(900)))
        got = granted(text)
        check("Renew until an absolute time 15 minutes on", code == 200 and got is not None and abs(got - 900) <= 5,
              (got, text[-800:]))
        code, text = call(pull, "<tev:PullMessages %s><tev:Timeout>PT0S</tev:Timeout>"
                          "<tev:MessageLimit>1</tev:MessageLimit></tev:PullMessages>" % NS)
        check("the renewed pull point still answers", code == 200 and "Fault" not in text, text[-600:])

    # Years ahead: granted up to a year (the answer tells the time granted).
    far = at(2 * 365 * 86400)
    code, text = call(app.url(), "<wsnt:Subscribe %s><wsnt:ConsumerReference><wsa:Address>http://127.0.0.1:9/n"
                      "</wsa:Address></wsnt:ConsumerReference><wsnt:InitialTerminationTime>%s"
                      "</wsnt:InitialTerminationTime></wsnt:Subscribe>" % (NS, far))
    got = granted(text)
    check("Subscribe until %s: granted one year" % far,
          code == 200 and got is not None and abs(got - 365 * 86400) <= 5, (got, text[-800:]))
    m = re.search(r"<wsa5?:Address>([^<]+)</wsa5?:Address>", text)
    made.append(m.group(1) if m else None)
    for address in made:
        if address:
            code, text = call(address, "<wsnt:Unsubscribe %s/>" % NS)
            check("Unsubscribe %s" % address[-8:], code == 200 and "Fault" not in text, text[-500:])


def thermal_alarm():
    """The over-temperature alarm reaches a motion pull point: start and end."""
    app = App(extra=("NET_THERMAL_EVENT_ON=1", "NET_THERMAL_ALARM_TIMEA=0", "NET_THERMAL_DUAL_MAX_KELVIN=100"))
    try:
        check("ipcam_app with the thermal event answers ONVIF", app.start(), open(app.log).read()[-3000:])
        sync_clock(app.url())
        code, text, motion = create_pull(app, TOPIC % "tns1:VideoSource/tns1:MotionAlarm")
        check("a pull point for motion", code == 200 and motion, text[-600:])
        states = []

        def wait_state(want, seconds):
            end = time.time() + seconds
            while time.time() < end and motion:
                call(motion, "<wsnt:Renew %s><wsnt:TerminationTime>PT60S</wsnt:TerminationTime></wsnt:Renew>" % NS)
                c, t = pull(motion, timeout="PT5S")
                states.extend(m[1] for m in messages(t))
                if want in states:
                    return True
            return False

        log = lambda: open(app.log, errors="replace").read()  # noqa: E731
        write_scene(app.root, hot_peak_c=130, period_s=1e9)
        check("the over-temperature alarm starts as motion", wait_state("true", 300),
              (states, [ln for ln in log().splitlines() if "alarm" in ln][-5:]))
        write_scene(app.root, hot_peak_c=60, period_s=1e9)
        check("and ends", wait_state("false", 300), (states, [ln for ln in log().splitlines() if "alarm" in ln][-5:]))
        report = app.sanitizer_report()
        check("no sanitizer report (thermal)", not report, report)
    finally:
        app.stop()


def main():
    app = App()
    try:
        check("ipcam_app answers ONVIF", app.start(), open(app.log).read()[-3000:])
        if failures:
            return 1
        sync_clock(app.url())

        code, text, every = create_pull(app)
        check("CreatePullPointSubscription answers a tesid address", code == 200 and every and "tesid=" in every,
              text[-800:])
        code, text, alarm_on = create_pull(
            app, TOPIC % "tns1:VideoSource/tns1:RadiometryAlarm" +
            CONTENT % 'boolean(//tt:SimpleItem[@Name="State" and @Value="true"])')
        check("a pull point with a topic and an item filter", code == 200 and alarm_on, text[-800:])
        code, text, inputs = create_pull(app, TOPIC % "tns1:Device/tns1:Trigger/tns1:DigitalInput")
        check("a pull point for the digital inputs", code == 200 and inputs, text[-800:])
        if failures:
            return 1

        for state in (True, False, True):
            code, text = relay(app, state)
            check("SetRelayOutputState %s" % state, code == 200 and "Fault" not in text, text[-500:])
        got = []
        for _ in range(10):
            code, text = pull(every)
            got += messages(text)
            if len(got) >= 3:
                break
        alarm = [m for m in got if m[0] == "tns1:VideoSource/tns1:RadiometryAlarm"]
        check("the unfiltered pull point keeps every change in order",
              [m[1] for m in alarm] == ["true", "false", "true"], got)
        check("UtcTime is UTC with its zone letter", alarm and all(m[2].endswith("Z") for m in alarm), got)
        code, text = pull(alarm_on)
        check("the filtered pull point gets only the alarm's active states",
              [m[1] for m in messages(text)] == ["true", "true"], text[-1500:])
        code, text = pull(inputs, timeout="PT0S")
        check("the digital-input pull point gets nothing (PT0S)", code == 200 and messages(text) == [], text[-800:])

        code, text = call(every, "<tev:SetSynchronizationPoint %s/>" % NS)
        check("SetSynchronizationPoint", code == 200 and "Fault" not in text, text[-500:])
        code, text = pull(every, limit=1)
        check("after a synchronization point one message at MessageLimit 1", len(messages(text)) == 1, text[-1500:])

        # Refused subscriptions.
        code, text, _ = create_pull(app, TOPIC % "tns1:VideoAnalytics/tnsaxis:MotionDetection")
        check("an unknown topic is refused with InvalidFilter", faulted(code, text, "ter:InvalidFilter"), text[-800:])
        code, text, _ = create_pull(app, CONTENT % 'boolean(//tt:SimpleItem[@Name="Colour"])')
        check("an unknown item is refused with InvalidFilter", faulted(code, text, "ter:InvalidFilter"), text[-800:])
        code, text, _ = create_pull(app, (TOPIC % "tns1:Device") * 5)
        check("a fifth filter is refused with InvalidFilter", faulted(code, text, "ter:InvalidFilter"), text[-800:])
        for address in ("https://127.0.0.1/x", "http://consumer.example/x", "http://127.0.0.1/a b",
                        "http://127.0.0.1/" + "p" * 130):
            code, text = call(app.url(), "<wsnt:Subscribe %s><wsnt:ConsumerReference><wsa:Address>%s</wsa:Address>"
                              "</wsnt:ConsumerReference></wsnt:Subscribe>" % (NS, address))
            check("Subscribe refuses the consumer %s" % address[:40], code in (400, 500) and "Fault" in text,
                  text[-600:])

        # The bound: 16 subscriptions in all.
        made = [every, alarm_on, inputs]
        while len(made) < 20:
            code, text, address = create_pull(app)
            if not address:
                break
            made.append(address)
        check("at most 16 subscriptions", len(made) == 16, len(made))
        check("the 17th gets TooManySubscriptionManager", faulted(code, text, "ter:TooManySubscriptionManager"),
              text[-600:])

        base = every.split("?")[0]
        code, text = call(every, "<wsnt:Renew %s><wsnt:TerminationTime>PT30S</wsnt:TerminationTime></wsnt:Renew>" % NS)
        check("Renew of a present subscription", code == 200 and "TerminationTime" in text, text[-600:])
        for name, url in (("tesid 16", base + "?tesid=16"), ("no tesid", base), ("tesid 1x", base + "?tesid=1x")):
            code, text = call(url, "<wsnt:Renew %s><wsnt:TerminationTime>PT30S</wsnt:TerminationTime></wsnt:Renew>"
                              % NS)
            check("Renew with %s gets NoSubscriptionManager" % name, faulted(code, text, "ter:NoSubscriptionManager"),
                  text[-600:])
        for address in made:
            code, text = call(address, "<wsnt:Unsubscribe %s/>" % NS)
            check("Unsubscribe %s" % address[-8:], code == 200 and "Fault" not in text, text[-500:])
        code, text = call(every, "<wsnt:Unsubscribe %s/>" % NS)
        check("Unsubscribe of a freed subscription gets NoSubscriptionManager",
              faulted(code, text, "ter:NoSubscriptionManager"), text[-600:])
        code, text = pull(every)
        check("PullMessages of a freed subscription gets NoSubscriptionManager",
              faulted(code, text, "ter:NoSubscriptionManager"), text[-600:])
        code, text, address = create_pull(app)
        check("a slot serves again once freed", code == 200 and address, text[-600:])
        call(address, "<wsnt:Unsubscribe %s/>" % NS)
        termination_times(app)
        report = app.sanitizer_report()
        check("no sanitizer report", not report, report)
    finally:
        app.stop()
    thermal_alarm()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
