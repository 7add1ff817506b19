"""What a second host of the camera's link sees when the camera's address
changes while it runs, and when a change of its network settings resets it.
Two network namespaces of the test's own joined by a veth pair (the camera's
end is eth0); udhcpd in the peer's namespace leases the camera its address,
the camera runs in DHCP mode with WS-Discovery, UPnP and zero-conf on.

- At start: a Hello with the first lease in its XAddrs, the UPnP device found
  there (gssdp-discover).
- The lease moves to another address (udhcpd serves another range; the
  camera's udhcpc puts the new lease on eth0), without a restart. The camera
  announces itself again: a Hello with the new XAddrs; ProbeMatches XAddrs
  and GetNetworkInterfaces (FromDHCP) name the new address; gssdp-discover
  finds the UPnP device only at the new address and curl fetches its
  description there; python3-zeroconf resolves the _kelto service with the
  new address in its TXT (IP=).
- Each change of the network settings that resets the camera (the parameter
  API's network page, ONVIF SetNetworkInterfaces) sends a Bye before the
  camera restarts.
Needs root, udhcpd, udhcpc and gssdp-discover (skipped otherwise)."""
import ipaddress
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import admin_password, check, failures  # noqa: E402
from netns_pair import NetnsPair  # noqa: E402
from onvif_common import ADMIN_PASSWORD, body_child, envelope, post, sync_clock, token  # noqa: E402
from run_app import Run, make_root  # noqa: E402
from wsd_peer import Multicast, probe_matches, xaddrs  # noqa: E402

MAC = "00:1C:63:D6:00:01"
PEER_IP = "10.66.0.1"
FIRST = ("10.66.0.150", "10.66.0.160")
SECOND = ("10.66.0.200", "10.66.0.210")
STATIC_IP = "192.168.0.100"

UDHCPC_SCRIPT = """#!/bin/sh
case "$1" in
  bound|renew) ip addr flush dev "$interface"; ip addr add "$ip/${mask:-24}" dev "$interface" ;;
esac
exit 0
"""


class Dhcp:
    """udhcpd on the peer's interface (this namespace) and the camera's DHCP
    client, udhcpc, run in the camera's namespace: its script puts the leased
    address on eth0 in place of the one before."""

    def __init__(self, work, iface, cam):
        self.work, self.iface, self.cam = work, iface, cam
        self.server = None
        self.script = os.path.join(work, "udhcpc.script")
        with open(self.script, "w") as f:
            f.write(UDHCPC_SCRIPT)
        os.chmod(self.script, 0o755)

    def serve(self, first, last):
        """(Re)starts the server with the range first..last and no leases."""
        self.stop()
        conf, leases = os.path.join(self.work, "udhcpd.conf"), os.path.join(self.work, "leases")
        with open(conf, "w") as f:
            f.write("start %s\nend %s\ninterface %s\nlease_file %s\noption subnet 255.255.255.0\n"
                    "option router %s\n" % (first, last, self.iface, leases, PEER_IP))
        open(leases, "w").close()
        self.server = subprocess.Popen(["udhcpd", "-f", conf], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)

    def cam_address(self):
        out = subprocess.run(["ip", "-n", self.cam, "-4", "addr", "show", "dev", "eth0"], capture_output=True,
                             text=True).stdout
        m = re.search(r"inet (\d+\.\d+\.\d+\.\d+)/", out)
        return m.group(1) if m else None

    def lease(self, first, last, deadline=120):
        """Runs the camera's udhcpc until eth0 holds an address of first..last;
        that address, or None."""
        lo, hi = ipaddress.ip_address(first), ipaddress.ip_address(last)
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            subprocess.run(["ip", "netns", "exec", self.cam, "udhcpc", "-i", "eth0", "-f", "-q", "-n", "-t", "10",
                            "-T", "1", "-s", self.script], capture_output=True, timeout=60)
            a = self.cam_address()
            if a and lo <= ipaddress.ip_address(a) <= hi:
                return a
        return None

    def stop(self):
        if self.server and self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(10)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        self.server = None


def device_service(ip, http):
    return "http://%s:%d/onvif/device_service" % (ip, http)


def upnp_locations(iface, seconds=5):
    p = subprocess.run(["gssdp-discover", "-i", iface, "-t", "urn:schemas-upnp-org:device:tvdevice:1", "-n",
                        str(seconds)], capture_output=True, text=True, timeout=seconds + 30)
    return re.findall(r"Location:\s*(\S+)", p.stdout)


def curl(url, *extra):
    p = subprocess.run(["curl", "-s", "--max-time", "20", *extra, "-o", "-", "-w", "\n%{http_code}", url],
                       capture_output=True, timeout=60)
    body, _, code = p.stdout.rpartition(b"\n")
    return int(code or 0), body


def check_upnp_at(run, iface, ip, http, label, deadline=120):
    """gssdp-discover finds the root device at ip, and at no other address."""
    end, locs = time.monotonic() + deadline, []
    while time.monotonic() < end:
        locs = upnp_locations(iface)
        if locs and all(loc.startswith("http://%s:" % ip) for loc in locs):
            break
    check("%s: gssdp-discover finds the UPnP device at %s only" % (label, ip),
          locs and all(loc.startswith("http://%s:" % ip) for loc in locs), (locs, run.text()[-1500:]))
    if not locs:
        return
    code, desc = curl(locs[0])
    check("%s: curl fetches the description there, presentation URL at %s" % (label, ip),
          code == 200 and ("<presentationURL>http://%s:%d/</presentationURL>" % (ip, http)).encode() in desc,
          (code, desc[-600:]))


def check_mdns_at(run, ip, deadline=120):
    """python3-zeroconf, started after the change (nothing cached), resolves a
    _kelto service whose TXT names ip."""
    from zeroconf import IPVersion, ServiceBrowser, Zeroconf

    kelto = "_kelto._tcp.local."
    zc = Zeroconf(interfaces=[PEER_IP], ip_version=IPVersion.V4Only)
    names, txt = set(), []

    def handler(zeroconf, service_type, name, state_change):
        names.add(name)

    try:
        ServiceBrowser(zc, [kelto], handlers=[handler])
        end = time.monotonic() + deadline
        while time.monotonic() < end and not any(t.startswith(b"IP=%s," % ip.encode()) for t in txt):
            for name in list(names):
                info = zc.get_service_info(kelto, name, timeout=3000)
                if info and info.text:
                    txt.append(info.text[1:])
            time.sleep(0.5)
    finally:
        zc.close()
    check("python3-zeroconf resolves _kelto with IP=%s in its TXT" % ip,
          any(t.startswith(b"IP=%s," % ip.encode()) for t in txt), (txt[-3:], run.text()[-1500:]))


def check_interfaces(ip, http):
    url = device_service(ip, http)
    sync_clock(url)
    code, text = post(url, envelope(12, "<tds:GetNetworkInterfaces/>", token("admin", ADMIN_PASSWORD)))
    tt = "{http://www.onvif.org/ver10/schema}"
    el = body_child(text) if code == 200 else None
    addr = el.find(".//%sIPv4/%sConfig/%sFromDHCP/%sAddress" % (tt, tt, tt, tt)) if el is not None else None
    check("GetNetworkInterfaces: FromDHCP names the new lease %s" % ip, addr is not None and addr.text == ip,
          (code, text[-1200:]))


def reset_by_webapi(ip, http):
    """The parameter API's network page: static mode at the address eth0 holds."""
    code, body = curl("http://%s:%d/httpapx/SetParam?action=writeparam&NET_LOCALIPMODE=0&NET_LOCALIP=%s"
                      "&NET_LOCALSUBNET=255.255.255.0&NET_LOCALGATEWAY=%s" % (ip, http, ip, PEER_IP),
                      "--anyauth", "-u", "admin:%s" % admin_password())
    check("the parameter API takes the change", code == 200 and body.startswith(b"Ok"), (code, body[:200]))


def reset_by_onvif(ip, http):
    """ONVIF SetNetworkInterfaces: DHCP again (what it answers is the device
    service's tests' matter; here it is the reset that counts)."""
    url = device_service(ip, http)
    sync_clock(url)
    body = ("<tds:SetNetworkInterfaces><tds:InterfaceToken>eth0</tds:InterfaceToken><tds:NetworkInterface>"
            "<tt:Enabled>true</tt:Enabled><tt:IPv4><tt:Enabled>true</tt:Enabled><tt:DHCP>true</tt:DHCP></tt:IPv4>"
            "</tds:NetworkInterface></tds:SetNetworkInterfaces>")
    post(url, envelope(12, body, token("admin", ADMIN_PASSWORD)))


def check_resets(run, mc, ip, http):
    for label, reset in (("the parameter API's network page", reset_by_webapi),
                         ("ONVIF SetNetworkInterfaces", reset_by_onvif)):
        starts = run.text().count("===> START")
        mc.drain()
        reset(ip, http)
        bye = mc.wait("Bye", 60)
        check("%s: a Bye before the reset" % label, bye is not None and b"<wsd:Bye>" in bye, run.text()[-2000:])
        end = time.monotonic() + 240
        while time.monotonic() < end and run.text().count("===> START") <= starts:
            time.sleep(0.2)
        check("%s: the camera resets and starts again" % label, run.text().count("===> START") > starts,
              run.text()[-2000:])


def peer_main(cam, iface):
    work = tempfile.mkdtemp(prefix="qxaddr-")
    dhcp = Dhcp(work, iface, cam)
    run = None
    try:
        dhcp.serve(*FIRST)
        first = dhcp.lease(*FIRST)
        check("the camera's first lease", first is not None)
        if not first:
            return finish()
        root, http, _, _ = make_root(MAC, "NET_WSDISCOVERYENABLE=1", "NET_UPNPENABLE=1", "NET_ZEROCONFENABLE=1",
                                     "NET_LOCALIPMODE=1", "NET_LOCALIP=" + STATIC_IP, "NET_LOCALSUBNET=255.255.255.0",
                                     "NET_LOCALGATEWAY=192.168.0.1")
        mc = Multicast(PEER_IP)
        run = Run(root, netns=cam)
        run.start()
        hello = mc.wait("Hello", 240, lambda m: xaddrs(m) == device_service(first, http))
        check("Hello at start with the first lease in XAddrs", hello is not None, run.text()[-3000:])
        check_upnp_at(run, iface, first, http, "at start")

        mc.drain()
        dhcp.serve(*SECOND)
        second = dhcp.lease(*SECOND)
        check("eth0 takes a lease of the second range", second is not None, dhcp.cam_address())
        if not second:
            return finish()
        hello = mc.wait("Hello", 60, lambda m: xaddrs(m) == device_service(second, http))
        check("a Hello with the new address in XAddrs", hello is not None, run.text()[-3000:])
        pm = probe_matches(PEER_IP, second)
        check("ProbeMatches XAddrs name the new address", pm is not None and
              xaddrs(pm) == device_service(second, http), pm and pm[-700:])
        check_interfaces(second, http)
        check_upnp_at(run, iface, second, http, "after the change")
        check_mdns_at(run, second)
        check("the change is logged", "address changed from %s to %s" % (first, second) in run.text(),
              run.text()[-2000:])

        check_resets(run, mc, second, http)
        bad = [line for line in run.text().splitlines() if "Sanitizer" in line or "runtime error" in line]
        check("no sanitizer report", not bad, bad[:5])
    finally:
        if run:
            run.cleanup()
        dhcp.stop()
        shutil.rmtree(work, ignore_errors=True)
    return finish()


def finish():
    print("%d failed" % len(failures))
    return 1 if failures else 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--peer":
        return peer_main(sys.argv[2], sys.argv[3])
    if os.geteuid() != 0 or not all(shutil.which(t) for t in ("udhcpd", "udhcpc", "gssdp-discover")):
        print("skipped: needs root, udhcpd, udhcpc and gssdp-discover")
        return 0
    pair = NetnsPair.make("ad", peer_addrs=(PEER_IP + "/24",), cam_addr=None, cam_mac=MAC)
    if pair is None:
        print("skipped: network namespaces cannot be created here")
        return 0
    try:
        return subprocess.run(["ip", "netns", "exec", pair.peer, sys.executable, os.path.abspath(__file__), "--peer",
                               pair.cam, pair.peer_if]).returncode
    finally:
        pair.close()


if __name__ == "__main__":
    sys.exit(main())
