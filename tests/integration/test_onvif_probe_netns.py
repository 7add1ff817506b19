"""WS-Discovery Probe matching of the running camera, in two network namespaces
of the test's own joined by a veth pair (the camera's end is eth0, static
address 10.77.0.1):

- A Probe answers only when the camera implements every type it lists: one for
  dn:NetworkVideoTransmitter and a type of another namespace is not answered,
  one for dn:NetworkVideoTransmitter and tds:Device is.
- A Probe sent twice with one MessageID (as SOAP-over-UDP senders repeat
  against loss) is answered once; the same MessageID is answered again once
  the camera's memory of it has lapsed.
Each check sends from its own source address (the camera limits answers per
source) and ends with a marker Probe on the same socket: the camera handles
datagrams in order, so once the marker is answered every answer to what came
before it has arrived. Needs root (skipped otherwise)."""
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import check, failures  # noqa: E402
from netns_pair import NetnsPair  # noqa: E402
from run_app import Run, make_root  # noqa: E402

MAC = "00:1C:63:D6:00:01"
CAM_IP = "10.77.0.1"
SOURCES = {"warm": "10.77.0.2", "types": "10.77.0.3", "repeat": "10.77.0.4", "later": "10.77.0.5"}

PROBE = ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
         'xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
         'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
         'xmlns:dn="http://www.onvif.org/ver10/network/wsdl" xmlns:tds="http://www.onvif.org/ver10/device/wsdl" '
         'xmlns:pr="urn:example:printers"><s:Header>'
         '<a:MessageID>uuid:%s</a:MessageID><a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>'
         '<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action></s:Header>'
         '<s:Body><d:Probe><d:Types>%s</d:Types></d:Probe></s:Body></s:Envelope>')
NVT = "dn:NetworkVideoTransmitter"


class Prober:
    """A UDP socket of one source address that Probes the camera."""

    def __init__(self, source):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind((source, 0))
        self.got = []
        self.n = 0

    def send(self, mid, types=NVT):
        self.s.sendto((PROBE % (mid, types)).encode(), (CAM_IP, 3702))

    def receive_until(self, done, deadline):
        end = time.monotonic() + deadline
        while time.monotonic() < end and not done():
            self.s.settimeout(max(0.05, min(2.0, end - time.monotonic())))
            try:
                self.got.append(self.s.recvfrom(65536)[0])
            except socket.timeout:
                return

    def answered(self, mid):
        return [g for g in self.got if ("uuid:%s<" % mid).encode() in g and b"ProbeMatches" in g]

    def marker(self, tag, deadline=60):
        """Probes with fresh MessageIDs (every 2 s) until one is answered; True then."""
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            self.n += 1
            mid = "%s-marker-%d" % (tag, self.n)
            self.send(mid)
            self.receive_until(lambda: self.answered(mid), min(2.0, max(0.1, end - time.monotonic())))
            if self.answered(mid):
                return True
        return False

    def close(self):
        self.s.close()


def peer_main(cam):
    root, http, _, _ = make_root(MAC, "NET_WSDISCOVERYENABLE=1", "NET_LOCALIPMODE=0", "NET_LOCALIP=" + CAM_IP,
                                 "NET_LOCALSUBNET=255.255.255.0", "NET_LOCALGATEWAY=10.77.0.2")
    run = Run(root, netns=cam)
    probers = {k: Prober(v) for k, v in SOURCES.items()}
    try:
        run.start()
        check("the camera answers a Probe", probers["warm"].marker("warm", 240), run.text()[-3000:])
        if failures:
            return 1

        p = probers["types"]
        p.send("types-foreign", NVT + " pr:Printer")
        p.send("types-both", NVT + " tds:Device")
        check("the marker after the typed Probes is answered", p.marker("types"), p.got)
        check("a Probe for dn:NetworkVideoTransmitter and a type of another namespace gets no answer",
              not p.answered("types-foreign"), p.got)
        check("a Probe for dn:NetworkVideoTransmitter and tds:Device is answered", len(p.answered("types-both")) == 1,
              p.got)

        p = probers["repeat"]
        p.send("repeat-1")
        p.send("repeat-1")
        check("the marker after the repeated Probe is answered", p.marker("repeat"), p.got)
        check("a Probe sent twice with one MessageID is answered once", len(p.answered("repeat-1")) == 1,
              [g[:300] for g in p.got])

        # Later the camera has forgotten it: the same MessageID is answered again.
        p = probers["later"]
        end = time.monotonic() + 90
        while time.monotonic() < end and not p.answered("repeat-1"):
            p.send("repeat-1")
            p.receive_until(lambda: p.answered("repeat-1"), 2.0)
        check("the same MessageID is answered again once the memory of it has lapsed", p.answered("repeat-1"),
              run.text()[-1500:])
        bad = [line for line in run.text().splitlines() if "Sanitizer" in line or "runtime error" in line]
        check("no sanitizer report", not bad, bad[:5])
    finally:
        for p in probers.values():
            p.close()
        run.cleanup()
    print("%d failed" % len(failures))
    return 1 if failures else 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--peer":
        return peer_main(sys.argv[2])
    if os.geteuid() != 0:
        print("skipped: network namespaces need root")
        return 0
    pair = NetnsPair.make("pb", peer_addrs=tuple(a + "/24" for a in SOURCES.values()))
    if pair is None:
        print("skipped: network namespaces cannot be created here")
        return 0
    try:
        return subprocess.run(["ip", "netns", "exec", pair.peer, sys.executable, os.path.abspath(__file__), "--peer",
                               pair.cam]).returncode
    finally:
        pair.close()


if __name__ == "__main__":
    sys.exit(main())
