"""Helpers of the ONVIF tests: a device root with the application, raw SOAP
requests through curl with WS-Security UsernameTokens, and schema checks of
the answers against the ONVIF WSDL schemas."""
import atexit
import base64
import datetime
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ET

from itest_common import check, failures, settings

ADMIN_PASSWORD = os.environ.get("IPCAM_ADMIN_PASSWORD", "Pelican4827#")
SOAP11 = "http://schemas.xmlsoap.org/soap/envelope/"
SOAP12 = "http://www.w3.org/2003/05/soap-envelope"
TDS = "http://www.onvif.org/ver10/device/wsdl"
WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
DIGEST = ("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest")
TEXT = ("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordText")


class App:
    """ipcam_app under a fresh device root on free loopback ports."""

    def __init__(self, mac="00:1C:63:D6:00:01", extra=()):
        build = os.environ["IPCAM_BUILD"]
        self.root = tempfile.mkdtemp(prefix="ipcam-onvif-")
        atexit.register(self._remove)
        os.makedirs(os.path.join(self.root, "boot"))
        with open(os.path.join(self.root, "boot", "env"), "w") as f:
            f.write("ethaddr=%s\n" % mac)
        from itest_common import free_ports
        self.http, self.https, self.rtsp = free_ports(3)
        try:
            settings(self.root)
        except RuntimeError:
            pass  # the first start writes the defaults
        settings(self.root, "NET_HTTPPORT=%d" % self.http, "NET_HTTPSPORT=%d" % self.https,
                 "NET_RTSPPORT=%d" % self.rtsp, "NET_WSDISCOVERYENABLE=0", "NET_UPNPENABLE=0", "NET_ZEROCONFENABLE=0", *extra)
        self.log = os.path.join(self.root, "app.log")
        self.proc = None
        self.app = os.path.join(build, "main", "ipcam_app")

    def start(self, deadline=120):
        env = dict(os.environ, IPCAM_ROOT=self.root)
        for attempt in range(2):
            logf = open(self.log, "a")
            self.proc = subprocess.Popen([self.app, "-c"], cwd=self.root, env=env, stdout=logf, stderr=logf)
            end = time.time() + deadline
            while time.time() < end:
                if self.proc.poll() is not None:
                    break  # a first start that reset the settings ends: start again
                if self.ready():
                    return True
                time.sleep(0.2)
            if self.proc.poll() is None:
                return False
        return False

    def ready(self):
        try:
            code, _ = post(self.url(), envelope(12, "<tds:GetSystemDateAndTime/>"), timeout=3)
            return code == 200
        except Exception:
            return False

    def url(self, host="127.0.0.1"):
        return "http://%s:%d/onvif/device_service" % (host, self.http)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def _remove(self):
        """At the test's end: the application stopped, its device root removed."""
        self.stop()
        shutil.rmtree(self.root, True)

    def sanitizer_report(self):
        with open(self.log, errors="replace") as f:
            text = f.read()
        return [line for line in text.splitlines() if "Sanitizer" in line or "runtime error" in line]


# Offset of the device's UTC clock over this machine's, as clients learn it
# from GetSystemDateAndTime (the camera's clock need not be set).
clock_offset = datetime.timedelta(0)


def device_now():
    return datetime.datetime.now(datetime.timezone.utc) + clock_offset


def sync_clock(url):
    """Reads the device's UTC time (GetSystemDateAndTime, no credentials) and
    keeps its offset for the tokens made afterwards; the device's time."""
    global clock_offset
    code, text = post(url, envelope(12, "<tds:GetSystemDateAndTime/>"))
    tt = "{http://www.onvif.org/ver10/schema}"
    el = body_child(text)
    d = el.find(".//%sUTCDateTime/%sDate" % (tt, tt))
    t = el.find(".//%sUTCDateTime/%sTime" % (tt, tt))
    dev = datetime.datetime(int(d.find(tt + "Year").text), int(d.find(tt + "Month").text), int(d.find(tt + "Day").text),
                            int(t.find(tt + "Hour").text), int(t.find(tt + "Minute").text),
                            int(t.find(tt + "Second").text), tzinfo=datetime.timezone.utc)
    clock_offset = dev - datetime.datetime.now(datetime.timezone.utc)
    return dev


def token(user, password, kind="digest", created=None, nonce=None):
    """A wsse:Security header with a UsernameToken (Created by the device's clock)."""
    if user is None:
        return ""
    nonce = nonce if nonce is not None else os.urandom(16)
    created = created or device_now().strftime("%Y-%m-%dT%H:%M:%S.000Z")
    if kind == "digest":
        pw = base64.b64encode(hashlib.sha1(nonce + created.encode() + password.encode()).digest()).decode()
        ptype = DIGEST
    else:
        pw = password
        ptype = TEXT
    return ('<wsse:Security xmlns:wsse="%s" xmlns:wsu="%s"><wsse:UsernameToken><wsse:Username>%s</wsse:Username>'
            '<wsse:Password Type="%s">%s</wsse:Password><wsse:Nonce>%s</wsse:Nonce><wsu:Created>%s</wsu:Created>'
            '</wsse:UsernameToken></wsse:Security>' % (WSSE, WSU, user, ptype, pw, base64.b64encode(nonce).decode(),
                                                       created))


def envelope(version, body, header=""):
    ns = SOAP12 if version == 12 else SOAP11
    return ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="%s" xmlns:tds="%s" '
            'xmlns:tt="http://www.onvif.org/ver10/schema"><s:Header>%s</s:Header><s:Body>%s</s:Body></s:Envelope>'
            % (ns, TDS, header, body))


def post(url, data, version=12, timeout=20):
    """POSTs a SOAP envelope with curl; (HTTP status, body)."""
    ctype = ('application/soap+xml; charset=utf-8' if version == 12 else 'text/xml; charset=utf-8')
    with tempfile.NamedTemporaryFile("w", suffix=".xml", delete=False) as f:
        f.write(data)
        name = f.name
    try:
        p = subprocess.run(["curl", "-s", "-S", "--max-time", str(timeout), "-o", "-", "-w", "\n%{http_code}",
                            "-H", "Content-Type: " + ctype, "-H", 'SOAPAction: ""', "--data-binary", "@" + name, url],
                           capture_output=True, text=True, timeout=timeout + 10)
    finally:
        os.unlink(name)
    out = p.stdout
    body, _, code = out.rpartition("\n")
    return int(code or 0), body


def body_child(text):
    """The first element inside the SOAP Body."""
    root = ET.fromstring(text.encode())
    for b in root:
        if b.tag.endswith("}Body"):
            for c in b:
                return c
    return None


def fault_subcodes(text):
    """The fault's code values (SOAP 1.2 Value elements or the SOAP 1.1 faultcode)."""
    return re.findall(r"<(?:[\w-]+:)?(?:Value|faultcode)>([^<]+)</", text)


_schema_dir = None
_schema_done = set()


def _extract_schemas(wsdl="devicemgmt.wsdl"):
    """Writes the schemas embedded in a service's WSDL as files beside temporary
    copies, with their imports pointing into the WSDL folder."""
    global _schema_dir
    if wsdl in _schema_done:
        return _schema_dir
    wsdl_dir = os.environ.get("ONVIF_WSDL_DIR") or os.path.join(os.environ["IPCAM_SOURCE"], "..", "shared",
                                                                  "onvif-wsdl")
    wsdl_dir = os.path.abspath(wsdl_dir)
    if not _schema_dir:
        _schema_dir = tempfile.mkdtemp(prefix="onvif-xsd-")
        atexit.register(shutil.rmtree, _schema_dir, True)
    text = open(os.path.join(wsdl_dir, wsdl), encoding="utf-8").read()
    m = re.search(r"(<xs:schema\b.*?</xs:schema>)", text, re.S)
    schema = m.group(1)
    head = text[:text.find("<wsdl:types")]
    # Namespace declarations of the WSDL root that the schema uses.
    decls = dict(re.findall(r'xmlns:(\w+)="([^"]+)"', head))
    tag_end = schema.find(">")
    add = "".join(' xmlns:%s="%s"' % (k, v) for k, v in decls.items() if ("xmlns:%s=" % k) not in schema[:tag_end])
    schema = schema[:tag_end] + add + schema[tag_end:]
    schema = re.sub(r'schemaLocation="([^"/][^"]*)"',
                    lambda mm: 'schemaLocation="%s"' % os.path.join(wsdl_dir, mm.group(1)), schema)
    with open(os.path.join(_schema_dir, wsdl.replace(".wsdl", ".xsd")), "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\n' + schema)
    _schema_done.add(wsdl)
    return _schema_dir


def validate(text, wsdl="devicemgmt.wsdl"):
    """Validates the Body's element of a reply against the schema of a service's
    WSDL (the device service's by default), or against a schema of the build
    (a name ending in .xsd), with xmllint; (ok, message)."""
    el = body_child(text)
    if el is None:
        return False, "no body element"
    doc = ET.tostring(el, encoding="unicode")
    if wsdl.endswith(".xsd"):
        # The first versions of imaging and PTZ: schemas the build writes.
        xsd = os.path.join(os.environ["IPCAM_BUILD"], "onvif", "gen", wsdl)
    else:
        xsd = os.path.join(_extract_schemas(wsdl), wsdl.replace(".wsdl", ".xsd"))
    with tempfile.NamedTemporaryFile("w", suffix=".xml", delete=False) as f:
        f.write(doc)
        name = f.name
    try:
        p = subprocess.run(["xmllint", "--noout", "--nonet", "--schema", xsd, name], capture_output=True, text=True,
                           timeout=120)
    finally:
        os.unlink(name)
    return p.returncode == 0, p.stderr[-1500:]


def faulted(code, text, sub):
    """A fault answer whose codes include sub."""
    return code in (400, 500) and sub in " ".join(fault_subcodes(text))


def run_app_test(test, app=None):
    """Starts the application, reads its clock, runs test(app), checks the log
    for sanitizer reports and stops it; the exit status of the test script."""
    app = app or App()
    try:
        check("ipcam_app answers ONVIF", app.start(), open(app.log).read()[-3000:])
        if not failures:
            sync_clock(app.url())
            test(app)
            report = app.sanitizer_report()
            check("no sanitizer report", not report, report)
    finally:
        app.stop()
    print("%d failed" % len(failures))
    return 1 if failures else 0
