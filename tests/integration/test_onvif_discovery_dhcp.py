"""WS-Discovery and the device service of a camera in DHCP mode, in two network
namespaces of the test's own joined by a veth pair (the camera's end is eth0):
udhcpd in the peer namespace leases the camera its address, while the stored
static address is another one (192.168.0.100, the factory's).

- Hello at start, ProbeMatches and GetNetworkInterfaces carry the leased
  address, never the stored static one.
- A Probe without Types, one for tds:Device and one for
  dn:NetworkVideoTransmitter are answered; one for a foreign type is not.
- SIGTERM to the application sends a Bye before it ends.
Needs root, udhcpd and udhcpc (skipped otherwise)."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import check, failures  # noqa: E402
from onvif_common import ADMIN_PASSWORD, body_child, envelope, post, sync_clock, token  # noqa: E402
from run_app import Run, make_root  # noqa: E402
from wsd_peer import Multicast, xaddrs  # noqa: E402

MAC = "00:1C:63:D6:00:01"
PEER_IP = "10.66.0.1"
# One source address per kind of Probe: the camera limits answers per source,
# so no answer can be missing for that reason.
SOURCES = {"none": "10.66.0.2", "device": "10.66.0.3", "foreign": "10.66.0.4", "nvt": "10.66.0.5"}
STATIC_IP = "192.168.0.100"

PROBE = ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
         'xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
         'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
         'xmlns:dn="http://www.onvif.org/ver10/network/wsdl" xmlns:tds="http://www.onvif.org/ver10/device/wsdl" '
         'xmlns:wsdp="http://schemas.xmlsoap.org/ws/2006/02/devprof"><s:Header>'
         '<a:MessageID>uuid:%s</a:MessageID><a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>'
         '<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action></s:Header>'
         '<s:Body><d:Probe>%s</d:Probe></s:Body></s:Envelope>')
TYPES = {"none": "", "device": "<d:Types>tds:Device</d:Types>",
         "nvt": "<d:Types>dn:NetworkVideoTransmitter</d:Types>", "foreign": "<d:Types>wsdp:Device</d:Types>"}

UDHCPC_SCRIPT = """#!/bin/sh
case "$1" in
  bound|renew) ip addr flush dev "$interface"; ip addr add "$ip/${mask:-24}" dev "$interface" ;;
esac
exit 0
"""


def probe(kind, tag, cam_ip, deadline=60):
    """Probes of one kind from its source (asked again every 2 s); the datagrams answered
    to it until one relates to a Probe sent, or the deadline."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((SOURCES[kind], 0))
    got, sent = [], []
    end = time.monotonic() + deadline
    try:
        while time.monotonic() < end:
            mid = "%s-%s-%d" % (tag, kind, len(sent))
            sent.append(mid)
            s.sendto((PROBE % (mid, TYPES[kind])).encode(), (cam_ip, 3702))
            until = min(end, time.monotonic() + 2)
            while time.monotonic() < until:
                s.settimeout(max(0.05, until - time.monotonic()))
                try:
                    data = s.recvfrom(65536)[0]
                except socket.timeout:
                    break
                got.append(data)
                if any(m.encode() in data for m in sent):
                    return got
        return got
    finally:
        s.close()


def check_probes(cam_ip, http):
    want = "http://%s:%d/onvif/device_service" % (cam_ip, http)
    for kind in ("none", "device", "nvt"):
        got = probe(kind, "p", cam_ip)
        match = [g for g in got if b"ProbeMatches" in g]
        check("a Probe (%s) is answered with ProbeMatches" % kind, len(match) == 1, got)
        if match:
            check("ProbeMatches (%s) carries the leased address in XAddrs" % kind, xaddrs(match[0]) == want,
                  match[0][-700:])
            check("ProbeMatches names both types the device implements",
                  b"dn:NetworkVideoTransmitter tds:Device</d:Types>" in match[0], match[0][-700:])
    # A foreign type from its own source, then, on the same socket, a Probe the
    # camera answers: it handles datagrams in order, so once the second is
    # answered an answer to the first would have come before it.
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((SOURCES["foreign"], 0))
    got = []
    end = time.monotonic() + 60
    try:
        s.sendto((PROBE % ("f-foreign", TYPES["foreign"])).encode(), (cam_ip, 3702))
        n = 0
        while time.monotonic() < end and not any(b"f-marker-" in g for g in got):
            n += 1
            s.sendto((PROBE % ("f-marker-%d" % n, TYPES["nvt"])).encode(), (cam_ip, 3702))
            until = min(end, time.monotonic() + 2)
            while time.monotonic() < until:
                s.settimeout(max(0.05, until - time.monotonic()))
                try:
                    got.append(s.recvfrom(65536)[0])
                except socket.timeout:
                    break
    finally:
        s.close()
    check("the Probe after the foreign one is answered", any(b"f-marker-" in g for g in got), got)
    check("a Probe for a foreign type (wsdp:Device) gets no answer", not any(b"f-foreign" in g for g in got), got)


def check_interfaces(cam_ip, http):
    url = "http://%s:%d/onvif/device_service" % (cam_ip, http)
    sync_clock(url)
    code, text = post(url, envelope(12, "<tds:GetNetworkInterfaces/>", token("admin", ADMIN_PASSWORD)))
    check("GetNetworkInterfaces answered", code == 200, text[-800:])
    if code != 200:
        return
    tt = "{http://www.onvif.org/ver10/schema}"
    el = body_child(text)
    cfg = el.find(".//%sIPv4/%sConfig" % (tt, tt))
    dhcp = cfg.find(tt + "DHCP") if cfg is not None else None
    addr = cfg.find("%sFromDHCP/%sAddress" % (tt, tt)) if cfg is not None else None
    prefix = cfg.find("%sFromDHCP/%sPrefixLength" % (tt, tt)) if cfg is not None else None
    check("GetNetworkInterfaces: DHCP, the leased address and its prefix",
          dhcp is not None and dhcp.text == "true" and addr is not None and addr.text == cam_ip and
          prefix is not None and prefix.text == "24", text[-1200:])
    check("GetNetworkInterfaces never names the stored static address", STATIC_IP not in text, text[-1200:])
    code, text = post(url, envelope(12, "<tds:GetCapabilities/>", token("admin", ADMIN_PASSWORD)))
    check("GetCapabilities XAddrs point at the address asked", code == 200 and
          ("http://%s:%d/onvif" % (cam_ip, http)) in text and STATIC_IP not in text, text[-800:])


def peer_main(cam, cam_ip):
    root, http, _, _ = make_root(MAC, "NET_WSDISCOVERYENABLE=1", "NET_LOCALIPMODE=1", "NET_LOCALIP=" + STATIC_IP,
                                 "NET_LOCALSUBNET=255.255.255.0", "NET_LOCALGATEWAY=192.168.0.1")
    mc = Multicast(PEER_IP)
    run = Run(root, netns=cam)
    try:
        run.start()
        hello = mc.wait("Hello", 240)
        check("Hello at start", hello is not None, run.text()[-3000:])
        if hello:
            check("Hello carries the leased address in XAddrs",
                  xaddrs(hello) == "http://%s:%d/onvif/device_service" % (cam_ip, http), hello[-700:])
        check_probes(cam_ip, http)
        check_interfaces(cam_ip, http)
        pid = run.app_pid()
        check("the application runs", pid is not None)
        if pid:
            os.kill(pid, signal.SIGTERM)
            bye = mc.wait("Bye", 60)
            check("SIGTERM: a Bye before the application ends", bye is not None and b"<wsd:Bye>" in bye,
                  run.text()[-2000:])
            check("the stop is logged", run.wait_for(r"stopping on signal 15", 30) is not None, run.text()[-2000:])
        bad = [line for line in run.text().splitlines() if "Sanitizer" in line or "runtime error" in line]
        check("no sanitizer report", not bad, bad[:5])
    finally:
        run.cleanup()
    print("%d failed" % len(failures))
    return 1 if failures else 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--peer":
        return peer_main(sys.argv[2], sys.argv[3])
    if os.geteuid() != 0 or not shutil.which("udhcpd") or not shutil.which("udhcpc"):
        print("skipped: needs root, udhcpd and udhcpc")
        return 0
    n = os.getpid()
    cam, peer, a, b = "qxhc%d" % n, "qxhp%d" % n, "qxha%d" % n, "qxhb%d" % n
    if subprocess.run(["ip", "netns", "add", cam], capture_output=True).returncode != 0:
        print("skipped: network namespaces cannot be created here")
        return 0
    work = tempfile.mkdtemp(prefix="qxdhcp-")
    try:
        cmds = [["ip", "netns", "add", peer],
                ["ip", "link", "add", a, "type", "veth", "peer", "name", b],
                ["ip", "link", "set", a, "netns", cam], ["ip", "link", "set", b, "netns", peer],
                ["ip", "-n", cam, "link", "set", a, "name", "eth0"],
                ["ip", "-n", cam, "link", "set", "eth0", "address", MAC.lower()],
                ["ip", "-n", cam, "link", "set", "eth0", "up"], ["ip", "-n", cam, "link", "set", "lo", "up"],
                ["ip", "-n", peer, "addr", "add", PEER_IP + "/24", "dev", b],
                ["ip", "-n", peer, "link", "set", b, "up"], ["ip", "-n", peer, "link", "set", "lo", "up"]]
        cmds += [["ip", "-n", peer, "addr", "add", src + "/24", "dev", b] for src in SOURCES.values()]
        for cmd in cmds:
            subprocess.run(cmd, check=True)
        conf = os.path.join(work, "udhcpd.conf")
        with open(conf, "w") as f:
            f.write("start 10.66.0.150\nend 10.66.0.160\ninterface %s\nlease_file %s\npidfile %s\n"
                    "option subnet 255.255.255.0\noption router %s\n"
                    % (b, os.path.join(work, "leases"), os.path.join(work, "udhcpd.pid"), PEER_IP))
        open(os.path.join(work, "leases"), "w").close()
        subprocess.run(["ip", "netns", "exec", peer, "udhcpd", conf], check=True)
        script = os.path.join(work, "udhcpc.script")
        with open(script, "w") as f:
            f.write(UDHCPC_SCRIPT)
        os.chmod(script, 0o755)
        # The camera's DHCP client: one lease, then the address stays on eth0.
        leased = None
        end = time.monotonic() + 120
        while time.monotonic() < end and not leased:
            subprocess.run(["ip", "netns", "exec", cam, "udhcpc", "-i", "eth0", "-f", "-q", "-n", "-t", "10",
                            "-T", "1", "-s", script], capture_output=True, timeout=60)
            out = subprocess.run(["ip", "-n", cam, "-4", "addr", "show", "dev", "eth0"], capture_output=True,
                                 text=True).stdout
            m = re.search(r"inet (10\.66\.0\.1[56][0-9])/24", out)
            leased = m.group(1) if m else None
        if not leased:
            print("FAILED: no DHCP lease for the camera")
            return 1
        return subprocess.run(["ip", "netns", "exec", peer, sys.executable, os.path.abspath(__file__), "--peer", cam,
                               leased]).returncode
    finally:
        pidfile = os.path.join(work, "udhcpd.pid")
        if os.path.exists(pidfile):
            try:
                os.kill(int(open(pidfile).read().strip()), signal.SIGTERM)
            except (OSError, ValueError):
                pass
        for ns in (cam, peer):
            for pid in subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split():
                subprocess.run(["kill", pid], capture_output=True)
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
