"""Two network namespaces of a test joined by a veth pair: the camera's end is
eth0 with 10.77.0.1/24 (or the address asked for, or none: for a camera that
takes a DHCP lease; with the MAC address asked for), the peer's end (peer_if)
holds 10.77.0.2/24 (or the addresses asked for). Needs root; NetnsPair.make()
returns None otherwise."""
import os
import subprocess
import time


class NetnsPair:
    def __init__(self, tag):
        self.cam = "qx%sc%d" % (tag, os.getpid())
        self.peer = "qx%sp%d" % (tag, os.getpid())
        self.peer_if = "qb%d" % os.getpid()
        self.procs = []

    @classmethod
    def make(cls, tag, peer_addrs=("10.77.0.2/24",), cam_addr="10.77.0.1/24", cam_mac=None):
        p = cls(tag)
        if subprocess.run(["ip", "netns", "add", p.cam], capture_output=True).returncode != 0:
            return None
        pid = os.getpid()
        steps = [["ip", "netns", "add", p.peer],
                 ["ip", "link", "add", "qa%d" % pid, "type", "veth", "peer", "name", "qb%d" % pid],
                 ["ip", "link", "set", "qa%d" % pid, "netns", p.cam],
                 ["ip", "link", "set", "qb%d" % pid, "netns", p.peer],
                 ["ip", "-n", p.cam, "link", "set", "qa%d" % pid, "name", "eth0"]]
        if cam_mac:
            steps += [["ip", "-n", p.cam, "link", "set", "eth0", "address", cam_mac.lower()]]
        if cam_addr:
            steps += [["ip", "-n", p.cam, "addr", "add", cam_addr, "dev", "eth0"]]
        steps += [["ip", "-n", p.cam, "link", "set", "eth0", "up"],
                  ["ip", "-n", p.cam, "link", "set", "lo", "up"],
                  ["ip", "-n", p.peer, "link", "set", "qb%d" % pid, "up"],
                  ["ip", "-n", p.peer, "link", "set", "lo", "up"]]
        steps += [["ip", "-n", p.peer, "addr", "add", a, "dev", "qb%d" % pid] for a in peer_addrs]
        for s in steps:
            r = subprocess.run(s, capture_output=True, text=True)
            if r.returncode != 0:
                p.close()
                raise RuntimeError("%s: %s" % (" ".join(s), r.stderr))
        # addresses are usable once duplicate-address detection is over (IPv4: at once)
        return p

    def popen(self, ns, cmd, **kw):
        proc = subprocess.Popen(["ip", "netns", "exec", ns] + cmd, **kw)
        self.procs.append(proc)
        return proc

    def run(self, ns, cmd, timeout=60, **kw):
        return subprocess.run(["ip", "netns", "exec", ns] + cmd, capture_output=True, text=True,
                              timeout=timeout, **kw)

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        for ns in (self.cam, self.peer):
            out = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split()
            for pid in out:
                try:
                    os.kill(int(pid), 15)
                except OSError:
                    pass
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def wait_for(cond, deadline_s, step=0.1):
    """Polls cond() until it is true or the deadline passes; its last value."""
    end = time.monotonic() + deadline_s
    while True:
        v = cond()
        if v or time.monotonic() >= end:
            return v
        time.sleep(step)
