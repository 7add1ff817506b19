"""Firewall loaded for real (IPCAM_CMD_EXEC=1) in a network namespace of this
test: from the peer namespace the service ports (HTTP, RTSP over HTTP, HTTPS,
RTSP, 4000, 49152) answer over IPv4 and IPv6 while other TCP ports and SSH
(off) are dropped; an allow list lets only the listed source through; tcpdump
in the peer sees the DSCP mark on RTSP (the configured port) and RTP packets.
Needs root, iptables and tcpdump; skipped otherwise."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import check, failures  # noqa: E402
from netns_pair import NetnsPair, wait_for  # noqa: E402

BUILD = os.environ["IPCAM_BUILD"]
OPEN = [8080, 8081, 8443, 8554, 4000, 49152]
CLOSED = [22, 9999]
SETTINGS = ["NET_HTTPPORT=8080", "NET_HTTPSPORT=8443", "NET_RTSPPORT=8554", "NET_SSH_ENABLE=0",
            "NET_SSH_PORT=22", "NET_DSCP=46"]

LISTENER = textwrap.dedent(r'''
    import socket, sys, threading
    def serve(fam, port):
        s = socket.socket(fam, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if fam == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind(("::" if fam == socket.AF_INET6 else "0.0.0.0", port)); s.listen(16)
        while True:
            c, _ = s.accept()
            try:
                c.sendall(b"RTSP/1.0 200 OK\r\n" * 64)
            except OSError:
                pass
            c.close()
    for port in [int(p) for p in sys.argv[1:]]:
        for fam in (socket.AF_INET, socket.AF_INET6):
            threading.Thread(target=serve, args=(fam, port), daemon=True).start()
    print("listening", flush=True)
    threading.Event().wait()
''')

# All ports are tried at once: a dropped port costs its 3 s wait only once.
PROBE = textwrap.dedent(r'''
    import socket, sys, threading
    src, dst = sys.argv[1], sys.argv[2]
    ports = [int(p) for p in sys.argv[3:]]
    results = [None] * len(ports)
    fam = socket.AF_INET6 if ":" in dst else socket.AF_INET
    def one(i, port):
        s = socket.socket(fam, socket.SOCK_STREAM); s.settimeout(3)
        s.bind((src, 0))
        try:
            s.connect((dst, port)); data = s.recv(100); results[i] = "%d:open" % port if data else "%d:empty" % port
        except socket.timeout:
            results[i] = "%d:dropped" % port
        except OSError as e:
            results[i] = "%d:%s" % (port, e.__class__.__name__)
        s.close()
    threads = [threading.Thread(target=one, args=(i, port)) for i, port in enumerate(ports)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(" ".join(results))
''')


def expect(ports_open, ports_closed):
    return " ".join(["%d:open" % p for p in ports_open] + ["%d:dropped" % p for p in ports_closed])


def main():
    if os.geteuid() != 0 or not shutil.which("iptables-restore") or not shutil.which("tcpdump"):
        print("skipped: needs root, iptables-restore and tcpdump")
        return 0
    pair = NetnsPair.make("fw", peer_addrs=("10.77.0.2/24", "10.77.0.3/24"))
    if pair is None:
        print("skipped: network namespaces cannot be created here")
        return 0
    work = tempfile.mkdtemp(prefix="qxfw-")
    veth = "qb%d" % os.getpid()
    try:
        subprocess.run(["ip", "-n", pair.cam, "addr", "add", "fd77::1/64", "dev", "eth0", "nodad"], check=True)
        subprocess.run(["ip", "-n", pair.peer, "addr", "add", "fd77::2/64", "dev", veth, "nodad"], check=True)
        for name, text in (("listener.py", LISTENER), ("probe.py", PROBE)):
            with open(os.path.join(work, name), "w") as f:
                f.write(text)
        root = os.path.join(work, "root")
        env = dict(os.environ, IPCAM_CMD_EXEC="1")

        def apply(*extra):
            r = pair.run(pair.cam, [os.path.join(BUILD, "tools", "netsvc_tool"), "--root", root] + SETTINGS +
                         list(extra) + ["firewall"], env=env, timeout=300)
            return r.returncode == 0 and "rc=0" in r.stdout, r.stdout + r.stderr

        ok, out = apply()
        check("init_firewall loads the IPv4 and IPv6 rules", ok, out)
        for f in ("firewall.rules", "firewall6.rules"):
            tool = "ip6tables-restore" if "6" in f else "iptables-restore"
            r = pair.run(pair.cam, [tool, "--test", os.path.join(root, "tmp", f)])
            check("%s --test accepts %s" % (tool, f), r.returncode == 0, r.stderr)

        listener = pair.popen(pair.cam, [sys.executable, os.path.join(work, "listener.py")] +
                              [str(p) for p in OPEN + CLOSED], stdout=subprocess.PIPE, text=True)
        check("listeners up", listener.stdout.readline().strip() == "listening")

        def probes(*jobs):
            """The results of probe.py for each (src, dst, ports), all run at once."""
            procs = [pair.popen(pair.peer, [sys.executable, os.path.join(work, "probe.py"), src, dst] +
                                [str(p) for p in ports], stdout=subprocess.PIPE, text=True)
                     for src, dst, ports in jobs]
            return [p.communicate(timeout=60)[0].strip() for p in procs]

        def probe(src, dst, ports):
            return probes((src, dst, ports))[0]

        got4, got6 = probes(("10.77.0.2", "10.77.0.1", OPEN + CLOSED), ("fd77::2", "fd77::1", OPEN + CLOSED))
        check("IPv4: service ports open, SSH (off) and others dropped", got4 == expect(OPEN, CLOSED), got4)
        check("IPv6: the same ports open and dropped", got6 == expect(OPEN, CLOSED), got6)
        drops = pair.run(pair.cam, ["iptables", "-L", "INPUT", "-v", "-n", "-x"]).stdout
        dropped = [line for line in drops.splitlines() if line.split()[2:3] == ["DROP"]]
        check("the closing DROP rule counted the refused connections",
              dropped and int(dropped[0].split()[0]) > 0, drops)

        # DSCP 46 on RTSP (TCP source port 8554) and RTP (UDP source ports 64702-64800).
        def marked(filt, trigger):
            pcap = os.path.join(work, "cap.txt")
            dump = pair.popen(pair.peer, ["tcpdump", "-i", veth, "-n", "-l", "-c", "1", "-v",
                                          "(ip[1] & 0xfc) == 184 and (%s)" % filt],
                              stdout=open(pcap, "w"), stderr=subprocess.PIPE, text=True)
            wait_for(lambda: "listening on" in (dump.stderr.readline() or "listening on"), 30)
            for _ in range(30):
                trigger()
                try:
                    dump.wait(1)
                    break
                except subprocess.TimeoutExpired:
                    pass
            if dump.poll() is None:
                dump.terminate()
                dump.wait()
                return False, open(pcap).read()
            return dump.returncode == 0, open(pcap).read()

        ok, out = marked("tcp src port 8554", lambda: probe("10.77.0.2", "10.77.0.1", [8554]))
        check("RTSP packets carry DSCP 46 (tos 0xb8)", ok and "tos 0xb8" in out, out)
        ok, out = marked("udp src port 64710", lambda: pair.run(pair.cam, [
            sys.executable, "-c", "import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
            "s.bind(('10.77.0.1', 64710)); s.sendto(b'rtp', ('10.77.0.2', 5004))"]))
        check("RTP packets carry DSCP 46", ok and "tos 0xb8" in out, out)

        # Allow list: only 10.77.0.3 reaches the services; a bad entry is left out.
        ok, out = apply("NET_IP_FILTER_ENABLE=1", "NET_IP_FILTER_TYPE=1", "--filter", "1,10.77.0.3,32",
                        "--filter", "1,10.77.0.2,33")
        check("allow list with one bad entry still loads", ok, out)
        listed, other, other6 = probes(("10.77.0.3", "10.77.0.1", [8080, 9999]), ("10.77.0.2", "10.77.0.1", [8080]),
                                       ("fd77::2", "fd77::1", [8080]))
        check("allow list: the listed source reaches the services only", listed == expect([8080], [9999]), listed)
        check("allow list: other sources are dropped", other == expect([], [8080]), other)
        check("allow list: IPv6 sources (never listed) are dropped", other6 == expect([], [8080]), other6)
        # Deny list: the listed source is dropped, the rest pass.
        ok, out = apply("NET_IP_FILTER_ENABLE=1", "NET_IP_FILTER_TYPE=0", "--filter", "1,10.77.0.3,32")
        got = " / ".join(probes(("10.77.0.3", "10.77.0.1", [8080]), ("10.77.0.2", "10.77.0.1", [8080])))
        check("deny list drops the listed source only", ok and got == "8080:dropped / 8080:open", (out, got))
    finally:
        pair.close()
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
