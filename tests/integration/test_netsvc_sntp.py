"""SNTP client against real servers in a second network namespace of this
test: first a forger that answers every request with replies the client must
ignore (wrong origin time stamp, unsynchronised, stratum 0, from another host,
from another port), so the device clock stays where it was; then chrony, whose
answer moves the device clock to the host clock within 2 s. The host clock is
never set (chrony runs with -x; the device clock is the application's own).
Needs root; skipped otherwise."""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import check, failures  # noqa: E402
from netns_pair import NetnsPair, wait_for  # noqa: E402

BUILD = os.environ["IPCAM_BUILD"]

FORGER = textwrap.dedent(r'''
    import socket, struct, sys, time
    count_file = sys.argv[1]
    srv = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); srv.bind(("10.77.0.2", 123))
    other_host = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); other_host.bind(("10.77.0.3", 123))
    other_port = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); other_port.bind(("10.77.0.2", 124))
    n = 0
    while True:
        req, peer = srv.recvfrom(1024)
        origin = req[40:48]
        tx = struct.pack(">II", int(time.time()) + 2208988800 + 5 * 365 * 86400, 0)
        def reply(first, stratum, orig):
            return bytes([first, stratum]) + bytes(22) + orig + bytes(8) + tx
        wrong = bytes(b ^ 0xFF for b in origin)
        srv.sendto(reply(0x1C, 2, wrong), peer)            # not the request's origin
        srv.sendto(reply(0xDC, 2, origin), peer)           # leap indicator 3: unsynchronised
        srv.sendto(reply(0x1C, 0, origin), peer)           # stratum 0 (kiss of death)
        srv.sendto(reply(0x1B, 2, origin), peer)           # client mode
        other_host.sendto(reply(0x1C, 2, origin), peer)    # a host that was not asked
        other_port.sendto(reply(0x1C, 2, origin), peer)    # the server's address, another port
        n += 1
        with open(count_file, "w") as f:
            f.write(str(n))
''')


class Tool:
    """netsvc_tool sntp in the camera namespace, driven line by line."""

    def __init__(self, pair, root):
        env = {k: v for k, v in os.environ.items() if k != "IPCAM_SNTP"}  # on: the server is in our namespace
        self.p = pair.popen(pair.cam, [os.path.join(BUILD, "tools", "netsvc_tool"), "--root", root, "sntp"], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(root + ".log", "w"),
                            text=True, bufsize=1)
        self.lock = threading.Lock()
        first = self.p.stdout.readline().strip()
        if first != "ready":
            raise RuntimeError("tool did not start: %r" % first)

    def say(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def offset(self):
        with self.lock:
            self.say("offset")
            return int(self.p.stdout.readline().split()[1])


def main():
    if os.geteuid() != 0 or not shutil.which("chronyd"):
        print("skipped: needs root and chronyd")
        return 0
    pair = NetnsPair.make("sn", peer_addrs=("10.77.0.2/24", "10.77.0.3/24"))
    if pair is None:
        print("skipped: network namespaces cannot be created here")
        return 0
    work = tempfile.mkdtemp(prefix="qxsntp-")
    try:
        tool = Tool(pair, os.path.join(work, "root"))
        start = tool.offset()
        check("device clock starts away from the host clock", abs(start) > 86400, start)

        count_file = os.path.join(work, "forger.count")
        forger_py = os.path.join(work, "forger.py")
        with open(forger_py, "w") as f:
            f.write(FORGER)
        forger = pair.popen(pair.peer, [sys.executable, forger_py, count_file])
        tool.say("server 10.77.0.2")

        def requests_seen():
            try:
                with open(count_file) as f:
                    return int(f.read() or 0)
            except (OSError, ValueError):
                return 0
        # A third request means the replies to the first two were all refused.
        seen = wait_for(lambda: requests_seen() >= 3, 60)
        check("client keeps asking every 5 s while only forged replies come", seen, requests_seen())
        after = tool.offset()
        check("forged replies leave the device clock alone", abs(after - start) <= 2, (start, after))
        forger.terminate()
        forger.wait(10)

        conf = os.path.join(work, "chrony.conf")
        with open(conf, "w") as f:
            f.write("local stratum 8\nallow all\nport 123\nbindaddress 10.77.0.2\ncmdport 0\n"
                    "bindcmdaddress /\npidfile %s/chronyd.pid\n" % work)
        chrony = pair.popen(pair.peer, ["chronyd", "-x", "-d", "-u", "root", "-f", conf],
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "chrony.log"), "w"))
        synced = wait_for(lambda: abs(tool.offset()) <= 2, 60, step=0.5)
        check("chrony's answer moves the device clock to the host clock within 2 s", synced, tool.offset())

        # After the answer the client pauses 30 minutes; stopping it then returns at once.
        tool.say("stop")
        line = tool.p.stdout.readline().strip()
        check("stopping the client in its pause returns", line == "stopped", line)
        tool.say("quit")
        tool.p.wait(30)
        check("tool ends cleanly", tool.p.returncode == 0, tool.p.returncode)
        chrony.terminate()
    finally:
        pair.close()
        if failures:
            for name in ("root.log", "chrony.log"):
                path = os.path.join(work, name)
                if os.path.exists(path):
                    print("---", name, "\n" + open(path, errors="replace").read()[-4000:])
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
