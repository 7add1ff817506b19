"""ONVIF device service of the running application with raw SOAP 1.1 and 1.2
envelopes through curl: open and protected operations, the authentication
table (operation x credentials x login skip), access classes per user level,
auxiliary commands,
replayed and stale digests, and the answers checked against the WSDL schema."""
import datetime
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import check, failures, settings  # noqa: E402
from onvif_common import (ADMIN_PASSWORD, App, body_child, device_now, envelope, fault_subcodes, post,  # noqa: E402
                          sync_clock, token, validate)

GET_DATE = "<tds:GetSystemDateAndTime/>"
GET_CAPS = "<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>"
GET_INFO = "<tds:GetDeviceInformation/>"
GET_USERS = "<tds:GetUsers/>"
SET_HOST = "<tds:SetHostname><tds:Name>cam-test</tds:Name></tds:SetHostname>"
# The first version of PTZ goes through the same gate: reading is a media
# read, SetConfiguration moves the camera.
PTZ10 = 'xmlns="http://www.onvif.org/ver10/ptz/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema"'
GET_NODES10 = "<GetNodes %s/>" % PTZ10
SET_CONFIG10 = ("<SetConfiguration %s><PTZConfiguration token=\"PTZConfigurationToken1\"><tt:Name>c</tt:Name>"
                "<tt:UseCount>1</tt:UseCount><tt:NodeToken>PTZNodeToken1</tt:NodeToken></PTZConfiguration>"
                "<ForcePersistence>false</ForcePersistence></SetConfiguration>" % PTZ10)
AUX = "<tds:SendAuxiliaryCommand><tds:AuxiliaryCommand>%s</tds:AuxiliaryCommand></tds:SendAuxiliaryCommand>"


def call(app, body, version=12, header=""):
    return post(app.url(), envelope(version, body, header), version)


def authorised(code, text):
    return code == 200 and body_child(text) is not None and "Fault" not in body_child(text).tag


def not_authorised(code, text):
    return code in (400, 500) and "ter:NotAuthorized" in " ".join(fault_subcodes(text))


def auth_table(app, skip):
    creds = {
        "none": "",
        "text": lambda: token("admin", ADMIN_PASSWORD, "text"),
        "digest": lambda: token("admin", ADMIN_PASSWORD, "digest"),
        "wrong": lambda: token("admin", "not-the-password", "digest"),
        "unknown": lambda: token("nobody", ADMIN_PASSWORD, "digest"),
    }
    # expected outcome: True answered, False NotAuthorized
    table = [
        (GET_DATE, {"none": True, "text": True, "digest": True, "wrong": True, "unknown": True}),
        (GET_CAPS, {"none": True, "text": True, "digest": True, "wrong": True, "unknown": True}),
        (GET_INFO, {"none": skip, "text": True, "digest": True, "wrong": False, "unknown": False}),
        # Writes stay closed without credentials even when the web login is skipped.
        (SET_HOST, {"none": False, "text": True, "digest": True, "wrong": False, "unknown": False}),
        (GET_NODES10, {"none": skip, "text": True, "digest": True, "wrong": False, "unknown": False}),
        (SET_CONFIG10, {"none": False, "text": True, "digest": True, "wrong": False, "unknown": False}),
    ]
    for version in (11, 12):
        for body, expect in table:
            for name, make in creds.items():
                header = make() if callable(make) else make
                code, text = call(app, body, version, header)
                ok = authorised(code, text) if expect[name] else not_authorised(code, text)
                op = body.split(">")[0][1:].split(" ")[0]
                check("SOAP %d %s, %s, login skip %d -> %s" % (version, op, name, skip,
                                                                "answered" if expect[name] else "NotAuthorized"),
                      ok, "%d %s" % (code, text[:600]))


def main():
    app = App()
    try:
        check("ipcam_app answers ONVIF", app.start(), open(app.log).read()[-3000:])
        if failures:
            return 1
        admin = lambda: token("admin", ADMIN_PASSWORD)  # noqa: E731

        # Open operations in both SOAP versions, answers in the request's version.
        for version, ns in ((11, "http://schemas.xmlsoap.org/soap/envelope/"),
                            (12, "http://www.w3.org/2003/05/soap-envelope")):
            code, text = call(app, GET_DATE, version)
            check("SOAP %d GetSystemDateAndTime without credentials" % version, code == 200 and ns in text,
                  text[:500])
            ok, msg = validate(text)
            check("SOAP %d GetSystemDateAndTime answer matches the schema" % version, ok, msg)
        sync_clock(app.url())

        code, text = call(app, GET_INFO, 12, admin())
        check("GetDeviceInformation with a digest: the serial number is the MAC address",
              authorised(code, text) and re.search(r"<tds:SerialNumber>([0-9A-F]{2}:){5}[0-9A-F]{2}<", text),
              text[:600])
        ok, msg = validate(text)
        check("GetDeviceInformation answer matches the schema", ok, msg)

        code, text = post("http://127.0.0.1:%d/onvif/device_service" % app.http, envelope(12, GET_CAPS), 12)
        ok, msg = validate(text)
        check("GetCapabilities answer matches the schema", ok, msg)
        check("XAddrs carry the HTTP port and no Host port", "http://127.0.0.1:%d/onvif" % app.http in text,
              text[:800])

        # Every read of the device service answers what the schema allows.
        for op in ("GetHostname", "GetNTP", "GetDNS", "GetNetworkInterfaces", "GetScopes", "GetNetworkProtocols",
                   "GetNetworkDefaultGateway", "GetDiscoveryMode", "GetRelayOutputs", "GetWsdlUrl"):
            for version in (11, 12):
                code, text = call(app, "<tds:%s/>" % op, version, admin())
                ok, msg = validate(text) if authorised(code, text) else (False, text[-800:])
                check("SOAP %d %s answers and matches the schema" % (version, op), ok, msg)
        # Setters: refused values get faults, accepted ones are read back.
        cases = [
            ("<tds:SetDNS><tds:FromDHCP>false</tds:FromDHCP><tds:SearchDomain>bad domain;x</tds:SearchDomain>"
             "</tds:SetDNS>", "ter:InvalidArgVal"),
            ("<tds:SetDNS><tds:FromDHCP>false</tds:FromDHCP><tds:DNSManual><tt:Type>IPv4</tt:Type>"
             "<tt:IPv4Address>10.1.1</tt:IPv4Address></tds:DNSManual></tds:SetDNS>", "ter:InvalidIPv4Address"),
            ("<tds:SetNTP><tds:FromDHCP>false</tds:FromDHCP><tds:NTPManual><tt:Type>IPv4</tt:Type>"
             "<tt:IPv4Address>1.2.3.4.5</tt:IPv4Address></tds:NTPManual></tds:SetNTP>", "ter:InvalidIPv4Address"),
            ("<tds:SetHostname><tds:Name>bad_name</tds:Name></tds:SetHostname>", "ter:InvalidHostname"),
            ("<tds:SetSystemDateAndTime><tds:DateTimeType>Manual</tds:DateTimeType><tds:DaylightSavings>false"
             "</tds:DaylightSavings><tds:TimeZone><tt:TZ>nowhere</tt:TZ></tds:TimeZone></tds:SetSystemDateAndTime>",
             "ter:InvalidTimeZone"),
            ("<tds:SetRelayOutputState><tds:RelayOutputToken>1_RELAY</tds:RelayOutputToken><tds:LogicalState>"
             "active</tds:LogicalState></tds:SetRelayOutputState>", "ter:RelayToken"),
            ("<tds:SetNetworkInterfaces><tds:InterfaceToken>wlan0</tds:InterfaceToken><tds:NetworkInterface/>"
             "</tds:SetNetworkInterfaces>", "ter:InvalidNetworkInterface"),
            ("<tds:SetNetworkProtocols><tds:NetworkProtocols><tt:Name>RTSP</tt:Name><tt:Enabled>true</tt:Enabled>"
             "<tt:Port>70000</tt:Port></tds:NetworkProtocols></tds:SetNetworkProtocols>", "ter:InvalidArgVal"),
            ("<tds:DeleteUsers><tds:Username>admin</tds:Username></tds:DeleteUsers>", "ter:FixedUser"),
            ("<tds:RemoveScopes><tds:ScopeItem>onvif://www.onvif.org/none</tds:ScopeItem></tds:RemoveScopes>",
             "ter:NoScope"),
        ]
        for body, sub in cases:
            code, text = call(app, body, 12, admin())
            check("%s refused with %s" % (body.split(">")[0][1:], sub), code in (400, 500) and sub in text,
                  text[-700:])
        # Auxiliary commands: the offered ones, in the bar or the element form (and the
        # washing procedure's other spelling), are answered with the command; others are refused.
        for cmd, offered in (("tt:Wiper|On", True), ("&lt;tt:IRLamp&gt;Off&lt;/tt:IRLamp&gt;", True),
                             ("tt:WashingProcedue|On", True), ("tt:OSM|On", True), ("tt:Autopan|Off", True),
                             ("tt:OSM|Off", False), ("tt:wiper|on", False), ("Wiper|On", False),
                             ("&lt;tt:Wiper&gt;On&lt;/tt:Patrol&gt;", False), ("tt:Wiper|On;reboot", False),
                             ("", False)):
            for version in (11, 12):
                code, text = call(app, AUX % cmd, version, admin())
                if offered:
                    ok, msg = validate(text) if authorised(code, text) else (False, text[-800:])
                    check("SOAP %d SendAuxiliaryCommand %s is answered with the command, schema-valid"
                          % (version, cmd), ok and "<tds:AuxiliaryCommandResponse>%s</tds:AuxiliaryCommandResponse>"
                          % cmd in text, msg if not ok else text[-600:])
                else:
                    # SOAP 1.1 faults carry the first code only.
                    sub = "ter:AuxiliaryDataNotSupported" if version == 12 else "ter:InvalidArgVal"
                    check("SOAP %d SendAuxiliaryCommand %r refused with %s" % (version, cmd, sub),
                          code in (400, 500) and sub in text and "AuxiliaryCommand is not supported" in text,
                          text[-700:])
        code, text = call(app, "<tds:SetNTP><tds:FromDHCP>false</tds:FromDHCP><tds:NTPManual><tt:Type>DNS</tt:Type>"
                          "<tt:DNSname>ntp.cam.test</tt:DNSname></tds:NTPManual></tds:SetNTP>", 12, admin())
        code2, text2 = call(app, "<tds:GetNTP/>", 12, admin())
        check("SetNTP by name is read back", authorised(code, text) and "<tt:DNSname>ntp.cam.test</tt:DNSname>" in text2,
              text[-500:] + text2[-500:])
        code, text = call(app, "<tds:SetScopes><tds:Scopes>onvif://www.onvif.org/location/lab</tds:Scopes>"
                          "</tds:SetScopes>", 12, admin())
        code2, text2 = call(app, "<tds:GetScopes/>", 12, admin())
        check("SetScopes is read back as a configurable scope", authorised(code, text) and
              "<tt:ScopeDef>Configurable</tt:ScopeDef><tt:ScopeItem>onvif://www.onvif.org/location/lab" in text2,
              text[-400:] + text2[-800:])
        code, text = call(app, "<tds:GetServices><tds:IncludeCapability>false</tds:IncludeCapability>"
                          "</tds:GetServices>", 12)
        check("GetServices (not offered) answers the generic fault", code in (400, 500) and "Fault" in text,
              text[-500:])
        code, text = call(app, "<tds:NoSuchOperation/>", 12, admin())
        check("an unknown operation gets a fault", code in (400, 500) and "Fault" in text, text[-500:])
        code, text = call(app, "<tds:NoSuchOperation/>", 12)
        check("an unknown operation without credentials gets NotAuthorized", not_authorised(code, text), text[-500:])
        code, text = post(app.url(), "<not xml", 12)
        check("a broken envelope gets a fault", code in (400, 500) and "Fault" in text, text[-500:])

        # Replay and time window of digests.
        hdr = admin()
        first = call(app, GET_INFO, 12, hdr)
        again = call(app, GET_INFO, 12, hdr)
        check("a digest is accepted once", authorised(*first), first[1][:300])
        check("the same digest again is refused (replay)", not_authorised(*again), again[1][:300])
        # A good login between the refusals keeps the address clear of the slow-down
        # that three failed logins in a row start.
        call(app, GET_INFO, 12, admin())
        old = (device_now() - datetime.timedelta(hours=2)).strftime(
            "%Y-%m-%dT%H:%M:%SZ")
        stale = call(app, GET_INFO, 12, token("admin", ADMIN_PASSWORD, created=old))
        check("a digest created two hours ago is refused", not_authorised(*stale), stale[1][:300])
        future = (device_now() + datetime.timedelta(hours=1)).strftime(
            "%Y-%m-%dT%H:%M:%S+00:00")
        fut = call(app, GET_INFO, 12, token("admin", ADMIN_PASSWORD, created=future))
        check("a digest created an hour ahead is refused", not_authorised(*fut), fut[1][:300])
        call(app, GET_INFO, 12, admin())
        big = call(app, GET_INFO, 12, token("admin", ADMIN_PASSWORD, nonce=os.urandom(4096)))
        check("an over-long nonce is refused", not_authorised(*big), big[1][:300])
        offset = device_now().astimezone(
            datetime.timezone(datetime.timedelta(hours=5))).strftime("%Y-%m-%dT%H:%M:%S+05:00")
        zoned = call(app, GET_INFO, 12, token("admin", ADMIN_PASSWORD, created=offset))
        check("a Created time with a zone offset is read as UTC", authorised(*zoned), zoned[1][:300])

        # Users and access classes.
        body = ("<tds:CreateUsers><tds:User><tt:Username>op1</tt:Username><tt:Password>op1pass</tt:Password>"
                "<tt:UserLevel>Operator</tt:UserLevel></tds:User><tds:User><tt:Username>usr1</tt:Username>"
                "<tt:Password>usr1pass</tt:Password><tt:UserLevel>User</tt:UserLevel></tds:User></tds:CreateUsers>")
        code, text = call(app, body, 12, admin())
        check("CreateUsers of an operator and a user", authorised(code, text), text[:500])
        for bad in ("a:b", "ctl\u0001x", "tab\tname"):
            one = ("<tds:CreateUsers><tds:User><tt:Username>%s</tt:Username><tt:Password>pw12345</tt:Password>"
                   "<tt:UserLevel>User</tt:UserLevel></tds:User></tds:CreateUsers>" % bad.replace("\u0001", "&#1;"))
            code, text = call(app, one, 12, admin())
            check("CreateUsers refuses the name %r" % bad, code in (400, 500) and "ter:InvalidArgVal" in text,
                  text[-600:])
        code, text = call(app, GET_USERS, 12, admin())
        check("GetUsers lists the new users", "op1" in text and "usr1" in text and "Operator" in text, text[:800])
        ok, msg = validate(text)
        check("GetUsers answer matches the schema", ok, msg)
        # The rights rule: users and who may do what the administrator, network and
        # system settings a manager (operator), PTZ-like and event actions any user.
        for user, pw, op, allowed in (("usr1", "usr1pass", GET_INFO, True), ("usr1", "usr1pass", SET_HOST, False),
                                      ("usr1", "usr1pass", GET_USERS, False), ("op1", "op1pass", GET_INFO, True),
                                      ("op1", "op1pass", SET_HOST, True), ("op1", "op1pass", GET_USERS, False),
                                      ("op1", "op1pass", AUX % "tt:Wiper|Off", True),
                                      ("usr1", "usr1pass", AUX % "tt:Wiper|Off", True),
                                      ("usr1", "usr1pass", body.replace("op1", "op2").replace("usr1", "usr2"),
                                       False)):
            code, text = call(app, op, 12, token(user, pw))
            check("%s %s %s" % (user, op.split(">")[0][1:], "allowed" if allowed else "refused"),
                  authorised(code, text) if allowed else not_authorised(code, text), text[:400])

        auth_table(app, skip=0)
        app.stop()
        settings(app.root, "SYS_LOGINSKIPENABLE=1")
        check("ipcam_app starts again with login skip", app.start(), open(app.log).read()[-2000:])
        sync_clock(app.url())
        auth_table(app, skip=1)
        check("no sanitizer report", not app.sanitizer_report(), "\n".join(app.sanitizer_report()[:20]))
    finally:
        app.stop()
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
