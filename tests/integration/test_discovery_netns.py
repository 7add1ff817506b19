"""The camera's discovery services against real peers, in two network
namespaces of the test's own joined by a veth pair (the camera's end is eth0):

- UDP 4999: the camera answers while it has no default route (a new camera
  on a network without a gateway); then, with the route, a client broadcasts
  each discovery and production command and
  reads the broadcast answers (each twice; records byte for byte); writes that
  name another UUID, come in on another interface than the camera's (its own
  loopback) or carry bad values change nothing (refusals are answered with 0);
  a model-information write that names the model-table name instead of the
  instance UUID changes nothing, even from the link; valid writes are stored
  and restart the camera, each restart announced by a WS-Discovery Bye first,
  a network write also from a sender of another subnet on the camera's segment
  (a search tool re-addressing a camera).
- Floods: many WS-Discovery Probes or UDP searches from one source get a
  bounded number of answers, while another source is still answered.
- UPnP: gssdp-discover finds the root device, curl fetches its description,
  xmllint checks it; switching NET_UPNPENABLE off and on withdraws and
  re-announces it.
- Multicast DNS: python3-zeroconf resolves the four services with their ports
  and TXT records; switching NET_ZEROCONFENABLE off withdraws them; a peer that
  holds the HTTP service's name makes the camera rename it.
Needs root (skipped otherwise)."""
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import admin_password, check, failures  # noqa: E402
from run_app import Run, make_root  # noqa: E402
from wsd_peer import Multicast  # noqa: E402

PORT = 4999
MAC = "00:1C:63:D6:00:01"
CAM_IP, PEER_IP, OFF_LINK_IP = "10.88.0.2", "10.88.0.1", "10.99.0.5"
UUID_RE = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9a-f]{12}$")


class Udp:
    """Listens on port 4999 for the camera's broadcast answers."""

    def __init__(self):
        self.rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.rx.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.rx.bind(("", PORT))
        self.sent = set()

    def send(self, data, src=PEER_IP):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.bind((src, 0))
        s.sendto(data, ("255.255.255.255", PORT))
        s.close()
        self.sent.add(data)

    def answers(self, count, timeout=30):
        """Up to count datagrams that are not our own requests, waiting up to timeout."""
        got, end = [], time.monotonic() + timeout
        while len(got) < count and time.monotonic() < end:
            self.rx.settimeout(max(0.05, end - time.monotonic()))
            try:
                data, _ = self.rx.recvfrom(2048)
            except socket.timeout:
                break
            if data not in self.sent:
                got.append(data)
        return got

    def drain(self):
        self.rx.settimeout(0)
        try:
            while True:
                self.rx.recvfrom(2048)
        except (BlockingIOError, socket.timeout):
            pass

    def query(self, magic=b"ZVR", deadline=30, pair=True, every=3):
        """Asks (again every every seconds) until the camera answers; the fields of the 1002
        answer (with pair, both copies are checked equal; not while the camera may be ending
        between them)."""
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            self.drain()
            self.send(magic + b"1001&")
            got = self.answers(2, timeout=every)
            got = [g for g in got if g.startswith(magic + b"1002&")]
            if got and not pair:
                return got[0][len(magic) + 5:].decode().split("&")
            if got:
                more = got + [g for g in self.answers(2 - len(got), 10) if g.startswith(magic + b"1002&")]
                check("%s query answered twice, identically" % magic.decode(), len(more) == 2 and more[0] == more[1],
                      more)
                return more[0][len(magic) + 5:].decode().split("&")
        return None

    def nothing_before_marker(self, label):
        """Sends a query as marker: the first answer must be its answer."""
        self.send(b"ZVR1001&")
        got = self.answers(1, timeout=30)
        check(label, len(got) == 1 and got[0].startswith(b"ZVR1002&"), got)
        self.answers(1, timeout=10)  # its second copy
        self.drain()


def send_on_camera_loopback(cam, data):
    """Sends data to UDP 4999 from inside the camera's namespace over its loopback."""
    script = ("import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
              "s.sendto(sys.stdin.buffer.read(), ('127.0.0.1', %d))" % PORT)
    subprocess.run(["ip", "netns", "exec", cam, sys.executable, "-c", script], input=data, check=True, timeout=60)


def write_cmd(udp, text, src=PEER_IP, count=2, cam=None):
    """The camera's answers to text sent from src (with cam: from the camera's own loopback)."""
    udp.drain()
    if cam:
        send_on_camera_loopback(cam, text.encode())
    else:
        udp.send(text.encode(), src)
    return [a.decode(errors="replace") for a in udp.answers(count)]


def model_record(target, model, company, lens, video):
    return (b"IPD2003\0" + target.encode().ljust(64, b"\0") + model.encode().ljust(32, b"\0") +
            company.encode().ljust(32, b"\0") + struct.pack("<ii", lens, video) + struct.pack("<10h", *range(1, 11)))


def text_field(raw):
    """A NUL-terminated text of a fixed field; None when bytes follow the NUL."""
    end = raw.index(b"\0") if b"\0" in raw else len(raw)
    return raw[:end].decode() if raw[end:].strip(b"\0") == b"" else None


def model_query(udp, uuid):
    udp.drain()
    udp.send(b"IPD2001\0" + uuid.encode().ljust(64, b"\0"))
    got = [g for g in udp.answers(2) if g.startswith(b"IPD2002")]
    return got


def check_udp(run, udp, root, cam):
    f = udp.query(deadline=240)
    check("the camera answers a query", f is not None, run.text()[-3000:])
    if f is None:
        return None
    model, mac, ip, mask, gw, version, serial, mode, uuid = f[:9]
    check("1002: MAC, address, netmask, gateway", (mac, ip, mask, gw) == (MAC, CAM_IP, "255.255.255.0", PEER_IP), f)
    check("1002: UUID of 36 characters, bytes never FF", UUID_RE.match(uuid) is not None and "FF" not in
          [uuid.replace("-", "")[i:i + 2].upper() for i in range(0, 32, 2)], uuid)
    check("1002: ends with '&' after the UUID, mode 1 (DHCP)", f[9:] == [""] and mode == "1", f)
    g = udp.query(b"IPD")
    check("the query after IPD is answered with IPD", g is not None and g[8] == uuid, g)

    udp.send(b"ABC1001&")
    udp.send(b"ZVR1001")
    udp.send(b"IPD2001\0" + uuid.encode().ljust(63, b"\0"))
    udp.send(b"ZVR1003&" + uuid[:-1].encode() + b"&0&10.88.0.7&255.255.255.0&10.88.0.1&")
    udp.send(b"ZVR1003&" + uuid.encode() + b"x&0&10.88.0.7&255.255.255.0&10.88.0.1&")
    udp.send(b"ZVR1005&" + uuid.encode() + b"&" + MAC.encode() + b"&" + b"s" * 128 + b"&")
    udp.send(b"ZVR1001&" + b"x" * 1500)
    udp.nothing_before_marker("foreign, short, wrong-UUID, over-long and oversized datagrams get no answer")
    check("a malformed datagram is logged", "dropped: a field is longer than 127 characters" in run.text())

    rep = model_query(udp, uuid)
    check("IPD2001 answered twice with 192 bytes", len(rep) == 2 and rep[0] == rep[1] and len(rep[0]) == 192, rep)
    if rep:
        r = rep[0]
        texts = [text_field(r[a:b]) for a, b in ((0, 8), (8, 72), (72, 104), (104, 136), (136, 168), (168, 184))]
        lens, video = struct.unpack("<ii", r[184:192])
        check("IPD2002 record layout", texts[0] == "IPD2002" and texts[1] == uuid and None not in texts and
              texts[3] and texts[5] in ("Lepton25", "S0", "T3", "T6", "Tiny", "Lepton35") and video in (0, 1),
              (texts, lens, video))

    # Refusals: in on another interface, bad addresses, bad MAC; nothing changes.
    a = write_cmd(udp, "ZVR1003&%s&0&10.88.0.7&255.255.255.0&10.88.0.1&" % uuid, cam=cam)
    check("1003 in on the camera's loopback refused with 0", a == ["ZVR1004&0&%s&" % uuid] * 2, a)
    a = write_cmd(udp, "ZVR1003&%s&0&10.88.0.7&255.255.255.0&10.77.0.1&" % uuid)
    check("1003 with the gateway off the subnet refused with 0", a == ["ZVR1004&0&%s&" % uuid] * 2, a)
    a = write_cmd(udp, "ZVR1003&%s&0&10.88.0.300&255.255.255.0&10.88.0.1&" % uuid)
    check("1003 with a bad address refused with 0", a == ["ZVR1004&0&%s&" % uuid] * 2, a)
    a = write_cmd(udp, "ZVR1005&%s&00:1C:63:D6:00:0G&SN1&" % uuid)
    check("1005 with a bad MAC refused with 0", a == ["ZVR1006&0&%s&00:1C:63:D6:00:0G&" % uuid] * 2, a)
    a = write_cmd(udp, "IPD1005&%s&%s&SN1&" % (uuid, MAC), cam=cam)
    check("1005 in on the camera's loopback refused with 0", a == ["IPD1006&0&%s&%s&" % (uuid, MAC)] * 2, a)
    udp.send(model_record(texts[3] if rep else "", "QXREFUSED", "QX", 1, 1), OFF_LINK_IP)
    # The model-table name is readable by anyone: it names no camera for a write.
    udp.send(model_record(texts[3] if rep else "", "QXREFUSED", "QX", 1, 1))
    udp.send(model_record(uuid[:-1], "QXREFUSED", "QX", 1, 1))
    h = udp.query()
    check("refused writes change nothing (same start, same settings)", h == f, (h, f))
    with open(os.path.join(root, "boot", "env")) as e:
        env = e.read()
    check("refused writes leave the boot environment", "SN1" not in env and "ethaddr=%s" % MAC in env, env)
    check("refusals are logged with the sender", "from 127.0.0.1:" in run.text())
    check("a model write naming the model-table name is ignored and logged",
          "write command IPD2003 from %s" % PEER_IP in run.text() and
          not os.path.exists(os.path.join(root, "config", "needInit")), run.text()[-2000:])
    return f, (texts if rep else None)


# What one source may get: a burst, then a few answers a second (the camera's limit).
ANSWER_BURST, ANSWER_RATE = 5, 2


def probe_msg(mid):
    return ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
            'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"><s:Header>'
            '<a:MessageID>uuid:%s</a:MessageID></s:Header><s:Body><d:Probe><d:Types/></d:Probe></s:Body>'
            '</s:Envelope>' % mid).encode()


def collect(sock, until, done=lambda data: False):
    """What arrives on sock until the time until, or until a datagram for which done holds."""
    got = []
    while True:
        left = until - time.monotonic()
        if left <= 0:
            return got
        sock.settimeout(left)
        try:
            got.append(sock.recvfrom(65536)[0])
        except socket.timeout:
            return got
        if done(got[-1]):
            return got


def probe_answered(src, tag, deadline=60):
    """One Probe from src (asked again every 2 s) is answered with its ProbeMatches."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((src, 0))
    end, n = time.monotonic() + deadline, 0
    try:
        while time.monotonic() < end:
            n += 1
            mid = "%s-%d" % (tag, n)
            s.sendto(probe_msg(mid), (CAM_IP, 3702))
            matches = lambda a: b"ProbeMatches" in a and mid.encode() in a  # noqa: E731
            if any(matches(a) for a in collect(s, min(end, time.monotonic() + 2), matches)):
                return True
        return False
    finally:
        s.close()


def check_flood(run, udp):
    check("WS-Discovery answers a Probe", probe_answered(OFF_LINK_IP, "warm"), run.text()[-2000:])
    # 60 Probes at once from one source: a burst is answered, then a few a second.
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((PEER_IP, 0))
    t0 = time.monotonic()
    for i in range(60):
        s.sendto(probe_msg("flood-%d" % i), (CAM_IP, 3702))
    got = [a for a in collect(s, time.monotonic() + 3) if b"ProbeMatches" in a and b"flood-" in a]
    window = time.monotonic() - t0
    s.close()
    bound = ANSWER_BURST + ANSWER_RATE * window + 1
    check("a flood of 60 Probes from one source gets at most %.0f answers" % bound, 1 <= len(got) <= bound,
          "%d answers in %.1f s" % (len(got), window))
    check("the held-back answers are logged", "WS-Discovery: requests from %s come faster" % PEER_IP in run.text(),
          run.text()[-1500:])
    check("during the flood another source is still answered", probe_answered(OFF_LINK_IP, "other", 30))

    # The same for the UDP search on port 4999 (each answer is broadcast twice).
    udp.drain()
    t0 = time.monotonic()
    for _ in range(60):
        udp.send(b"ZVR1001&")
    got = [a for a in udp.answers(1000, timeout=3) if a.startswith(b"ZVR1002&")]
    window = time.monotonic() - t0
    bound = ANSWER_BURST + ANSWER_RATE * window + 1
    check("a flood of 60 searches from one source gets at most %.0f answers" % bound, 2 <= len(got) <= 2 * bound,
          "%d datagrams in %.1f s" % (len(got), window))
    end, other = time.monotonic() + 30, []
    while time.monotonic() < end and not other:
        udp.send(b"IPD1001&", OFF_LINK_IP)
        until = min(end, time.monotonic() + 2)
        while time.monotonic() < until and not other:
            other = [a for a in udp.answers(1, timeout=until - time.monotonic()) if a.startswith(b"IPD1002&")]
    check("during the flood a search from another source is answered", bool(other))


def gssdp(iface, timeout=20):
    """The locations gssdp-discover reports within timeout seconds; it is ended at the first one."""
    p = subprocess.Popen(["stdbuf", "-oL", "gssdp-discover", "-i", iface, "-t",
                          "urn:schemas-upnp-org:device:tvdevice:1", "-n", str(timeout)],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    killer = threading.Timer(timeout + 30, p.kill)
    killer.start()
    out = ""
    try:
        for line in p.stdout:
            out += line
            if re.search(r"Location:\s*(\S+)", out):
                p.terminate()
                break
        out += p.communicate()[0]
    finally:
        killer.cancel()
        if p.poll() is None:
            p.kill()
            p.wait()
    return re.findall(r"Location:\s*(\S+)", out), out


def find_upnp(iface, deadline=120):
    end = time.monotonic() + deadline
    out = ""
    while time.monotonic() < end:
        loc, out = gssdp(iface, 5)
        if loc:
            return loc[0], out
    return None, out


def curl(url, *extra):
    p = subprocess.run(["curl", "-s", "--max-time", "20", *extra, "-o", "-", "-w", "\n%{http_code}", url],
                       capture_output=True, timeout=60)
    body, _, code = p.stdout.rpartition(b"\n")
    return int(code or 0), body


def setparam(http, key, value):
    return curl("http://%s:%d/httpapx/SetParam?action=writeparam&%s=%s" % (CAM_IP, http, key, value),
                "--anyauth", "-u", "admin:%s" % admin_password())


def check_upnp(run, iface, http):
    loc, out = find_upnp(iface)
    check("gssdp-discover finds the camera's root device", loc is not None, out[-2000:] + run.text()[-2000:])
    if not loc:
        return
    code, desc = curl(loc)
    check("curl fetches the description", code == 200, (code, desc[:300]))
    x = subprocess.run(["xmllint", "--noout", "-"], input=desc, capture_output=True)
    check("xmllint reads the description", x.returncode == 0, x.stderr[-500:])
    d = desc.decode(errors="replace")
    want_udn = "<UDN>uuid:1e5fb2fd-3988-4b4e-8809-%s</UDN>" % MAC.replace(":", "")
    check("UDN from the MAC, presentation URL with the HTTP port",
          want_udn in d and "<presentationURL>http://%s:%d/</presentationURL>" % (CAM_IP, http) in d, d)
    check("the description is served at the announced address", loc.startswith("http://%s:" % CAM_IP), loc)

    code, body = setparam(http, "NET_UPNPENABLE", "0")
    check("SetParam NET_UPNPENABLE=0", code == 200 and body.startswith(b"Ok"), (code, body))
    end, gone = time.monotonic() + 60, False
    while time.monotonic() < end and not gone:
        gone = curl(loc)[0] != 200
        time.sleep(0.2)
    check("switched off, the device is withdrawn", gone and "Shutting down upnp" in run.text(), run.text()[-1500:])
    code, body = setparam(http, "NET_UPNPENABLE", "1")
    loc2, out = find_upnp(iface)
    check("switched on again, gssdp-discover finds it", loc2 is not None and curl(loc2)[0] == 200, out[-1500:])


def check_mdns(run, http, rtsp, base, name):
    from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

    types = ["_kelto._tcp.local.", "_http._tcp.local.", "_rtsp._tcp.local.", "_psia._tcp.local."]
    zc = Zeroconf(interfaces=[PEER_IP], ip_version=IPVersion.V4Only)
    seen = {}

    def handler(zeroconf, service_type, name, state_change):
        seen.setdefault((service_type, name), []).append(state_change)

    try:
        ServiceBrowser(zc, types, handlers=[handler])
        want = {
            "_kelto._tcp.local.": (base, b"IP=%s,BasePort:%d,HttpPort:%d,RtspPort:%d" % (CAM_IP.encode(), base, http,
                                                                                         rtsp)),
            "_http._tcp.local.": (http, b""),
            "_rtsp._tcp.local.": (rtsp, b"path=video1"),
            "_psia._tcp.local.": (http, b"path=/PSIA/"),
        }

        def resolve(t, inst, deadline=120):
            end = time.monotonic() + deadline
            while time.monotonic() < end:
                info = zc.get_service_info(t, inst + "." + t, timeout=3000)
                if info:
                    return info
            return None

        for t, (port, txt) in want.items():
            info = resolve(t, name)
            check("zeroconf resolves %s%s" % (name, t), info is not None, run.text()[-1500:])
            if info:
                check("%s: port %d, TXT one string %r" % (t, port, txt),
                      info.port == port and info.text == bytes([len(txt)]) + txt and
                      CAM_IP in info.parsed_addresses(), (info.port, info.text, info.parsed_addresses()))

        code, body = setparam(http, "NET_ZEROCONFENABLE", "0")
        check("SetParam NET_ZEROCONFENABLE=0", code == 200 and body.startswith(b"Ok"), (code, body))
        end = time.monotonic() + 60
        while time.monotonic() < end and not all(ServiceStateChange.Removed in seen.get((t, name + "." + t), [])
                                                 for t in types):
            time.sleep(0.2)
        check("switched off, the four services are withdrawn (goodbyes)",
              all(ServiceStateChange.Removed in seen.get((t, name + "." + t), []) for t in types), seen)

        # A peer takes the HTTP service's name; switched on again, the camera renames its own.
        peer = ServiceInfo("_http._tcp.local.", name + "._http._tcp.local.", addresses=[socket.inet_aton(PEER_IP)],
                           port=1234, server="qxpeer.local.")
        zc.register_service(peer)
        code, body = setparam(http, "NET_ZEROCONFENABLE", "1")
        check("SetParam NET_ZEROCONFENABLE=1", code == 200 and body.startswith(b"Ok"), (code, body))
        info = resolve("_http._tcp.local.", name + " #2")
        check("on a name conflict the camera renames its service", info is not None and info.port == http,
              (info, run.text()[-2000:]))
        check("the conflict is logged", "Name Conflict" in run.text())
        info = resolve("_rtsp._tcp.local.", name)
        check("switched on again, the other services are back", info is not None and info.port == rtsp)
        zc.unregister_service(peer)
    finally:
        zc.close()


def check_bye(run, mc, label):
    bye = mc.wait("Bye", 60)
    check("%s: a WS-Discovery Bye before the camera goes" % label, bye is not None and b"<wsd:Bye>" in bye,
          run.text()[-1500:])


def check_writes(run, udp, root, first, texts, mc):
    uuid = first[8]
    # Production write: same MAC (the model follows the MAC), a new serial number.
    mc.drain()
    a = write_cmd(udp, "ZVR1005&%s&%s&QX0000000042&" % (uuid, MAC))
    check("1005 answered 1 with the MAC as sent", a == ["ZVR1006&1&%s&%s&" % (uuid, MAC)] * 2, a)
    check_bye(run, mc, "production write")
    f = None
    end = time.monotonic() + 240
    while time.monotonic() < end:
        f = udp.query(deadline=5, pair=False, every=0.5)
        if f and f[8] != uuid:
            break
    check("after the production write the camera restarts (new UUID) with the new serial",
          f is not None and f[8] != uuid and f[6] == "QX0000000042", (f, run.text()[-2000:]))
    with open(os.path.join(root, "boot", "env")) as e:
        env = e.read()
    check("serial number in the boot environment", "serial=QX0000000042" in env, env)
    if not f:
        return
    uuid = f[8]
    # From another subnet on the same segment, as a search tool re-addressing a camera.
    mc.drain()
    a = write_cmd(udp, "ZVR1003&%s&0&%s&255.255.255.0&%s&" % (uuid, CAM_IP, PEER_IP), src=OFF_LINK_IP)
    check("1003 from another subnet on the camera's segment answered 1", a == ["ZVR1004&1&%s&" % uuid] * 2, a)
    check_bye(run, mc, "network write")
    end = time.monotonic() + 240
    while time.monotonic() < end:
        f = udp.query(deadline=5, pair=False, every=0.5)
        if f and f[8] != uuid:
            break
    check("after the network write the camera restarts in static mode", f is not None and f[8] != uuid and
          f[7] == "0", f)
    if not f or not texts:
        return
    uuid = f[8]
    # Model information addressed to the instance UUID: stored, the process restarts.
    mc.drain()
    udp.send(model_record(uuid, "QXMODEL", "QXCOMPANY", 7, 1))
    check_bye(run, mc, "model-information write")
    end = time.monotonic() + 240
    while time.monotonic() < end:
        f = udp.query(deadline=5, pair=False, every=0.5)
        if f and f[8] != uuid:
            break
    check("after the model write the camera restarts", f is not None and f[8] != uuid, run.text()[-2000:])
    check("the model-information file is written and the marker consumed",
          os.path.exists(os.path.join(root, "config", "configModel.bin")) and
          not os.path.exists(os.path.join(root, "config", "needInit")))
    if f:
        rep = model_query(udp, f[8])
        check("the new model information is reported", rep and text_field(rep[0][104:136]) == "QXMODEL" and
              struct.unpack("<i", rep[0][184:188])[0] == 7, rep)
        check("the network settings survived the reset to the model's defaults", f[7] == "0", f)


def peer_main(cam, iface):
    root, http, https, rtsp = make_root(MAC, "NET_UPNPENABLE=1", "NET_ZEROCONFENABLE=1", "NET_WSDISCOVERYENABLE=1",
                                        "NET_BASEPORT=5100")
    run = Run(root, netns=cam)
    udp = Udp()
    mc = Multicast(PEER_IP)
    try:
        run.start()
        f = udp.query(deadline=240)
        check("UDP 4999 is answered while the camera has no default route", f is not None, run.text()[-3000:])
        check("without a route the answer names the camera's address", f is None or f[2] == CAM_IP, f)
        subprocess.run(["ip", "-n", cam, "route", "add", "default", "via", PEER_IP], check=True)
        res = check_udp(run, udp, root, cam)
        if res:
            f, texts = res
            check_flood(run, udp)
            check_upnp(run, iface, http)
            check_mdns(run, http, rtsp, 5100, "%s_%s" % (f[0], MAC.replace(":", "")))
            check_writes(run, udp, root, f, texts, mc)
    finally:
        run.cleanup()
    print("%d failed" % len(failures))
    return 1 if failures else 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--peer":
        return peer_main(sys.argv[2], sys.argv[3])
    if os.geteuid() != 0:
        print("skipped: network namespaces need root")
        return 0
    n = os.getpid()
    cam, peer, a, b = "qxdc%d" % n, "qxdp%d" % n, "qxda%d" % n, "qxdb%d" % n
    if subprocess.run(["ip", "netns", "add", cam], capture_output=True).returncode != 0:
        print("skipped: network namespaces cannot be created here")
        return 0
    try:
        for cmd in (["ip", "netns", "add", peer],
                    ["ip", "link", "add", a, "type", "veth", "peer", "name", b],
                    ["ip", "link", "set", a, "netns", cam], ["ip", "link", "set", b, "netns", peer],
                    ["ip", "-n", cam, "link", "set", a, "name", "eth0"],
                    ["ip", "-n", cam, "addr", "add", CAM_IP + "/24", "dev", "eth0"],
                    ["ip", "-n", cam, "link", "set", "eth0", "up"], ["ip", "-n", cam, "link", "set", "lo", "up"],
                    ["ip", "-n", peer, "addr", "add", PEER_IP + "/24", "dev", b],
                    ["ip", "-n", peer, "addr", "add", OFF_LINK_IP + "/24", "dev", b],
                    ["ip", "-n", peer, "link", "set", b, "up"], ["ip", "-n", peer, "link", "set", "lo", "up"],
                    ["ip", "-n", peer, "route", "add", "default", "dev", b]):
            subprocess.run(cmd, check=True)
        # Wait until both ends can talk (duplicate address detection, link up).
        end = time.monotonic() + 60
        while time.monotonic() < end and subprocess.run(
                ["ip", "netns", "exec", peer, "ping", "-c1", "-W1", CAM_IP], capture_output=True).returncode != 0:
            time.sleep(0.2)
        return subprocess.run(["ip", "netns", "exec", peer, sys.executable, os.path.abspath(__file__), "--peer", cam,
                               b]).returncode
    finally:
        for ns in (cam, peer):
            for pid in subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split():
                subprocess.run(["kill", pid], capture_output=True)
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


if __name__ == "__main__":
    sys.exit(main())
