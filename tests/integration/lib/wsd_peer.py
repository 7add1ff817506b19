"""A WS-Discovery peer on the camera's link (inside a network namespace of the
test's own): it hears the camera's multicast Hello and Bye and probes it."""
import re
import socket
import time
import uuid

GROUP = "239.255.255.250"
PORT = 3702

PROBE = ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
         'xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
         'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
         'xmlns:dn="http://www.onvif.org/ver10/network/wsdl"><s:Header>'
         '<a:MessageID>uuid:%s</a:MessageID><a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>'
         '<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action></s:Header>'
         '<s:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></s:Body></s:Envelope>')


def xaddrs(msg):
    """The XAddrs text of a Hello or ProbeMatches, or None."""
    m = re.search(rb"<[A-Za-z]+:XAddrs>([^<]*)</", msg)
    return m.group(1).decode() if m else None


class Multicast:
    """Receives the camera's multicast messages on the peer's interface, which
    holds the address peer_ip."""

    def __init__(self, peer_ip):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.s.bind(("", PORT))
        self.s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                          socket.inet_aton(GROUP) + socket.inet_aton(peer_ip))

    def drain(self):
        """Forgets what came so far."""
        self.s.setblocking(False)
        try:
            while True:
                self.s.recvfrom(65536)
        except BlockingIOError:
            pass
        finally:
            self.s.setblocking(True)

    def wait(self, action, deadline, pred=lambda msg: True):
        """The first multicast message with the WS-Discovery action (Hello, Bye)
        for which pred holds, within deadline seconds; None when none came."""
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            self.s.settimeout(max(0.05, end - time.monotonic()))
            try:
                data, _ = self.s.recvfrom(65536)
            except socket.timeout:
                return None
            if ("discovery/%s</" % action).encode() in data and pred(data):
                return data
        return None

    def close(self):
        self.s.close()


def probe_matches(src, cam_ip, deadline=60):
    """The ProbeMatches the camera answers to a Probe from src (asked again every
    2 s, each time with a new MessageID), or None."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((src, 0))
    end = time.monotonic() + deadline
    try:
        while time.monotonic() < end:
            mid = str(uuid.uuid4())
            s.sendto((PROBE % mid).encode(), (cam_ip, PORT))
            until = min(end, time.monotonic() + 2)
            while time.monotonic() < until:
                s.settimeout(max(0.05, until - time.monotonic()))
                try:
                    data = s.recvfrom(65536)[0]
                except socket.timeout:
                    break
                if b"ProbeMatches" in data and mid.encode() in data:
                    return data
        return None
    finally:
        s.close()
