"""Helpers shared by the integration tests: loopback ports, RTP headers, the
settings tool of the build and the failure list of a test."""
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time

failures = []


def check(name, ok, detail=""):
    """Prints the outcome of one check; a failed one is kept in failures."""
    print(("ok: " if ok else "FAILED: ") + name + ("" if ok else "  " + str(detail)[-2000:]))
    if not ok:
        failures.append(name)


def _port_range():
    """Where test servers take their ports: below the kernel's ephemeral range,
    so that the outgoing connections of tests running side by side (whose
    source ports come from that range) never take a port before its server
    binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    return (10000, low - 1) if low > 12000 else None


def _bindable(port, family=socket.AF_INET, addr="127.0.0.1"):
    s = socket.socket(family, socket.SOCK_STREAM)
    try:
        s.bind((addr, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def free_ports(n, family=socket.AF_INET, addr="127.0.0.1"):
    """n different TCP ports that are free at the moment (picked at random
    below the ephemeral range; there, from the kernel)."""
    span = _port_range()
    if span is None:
        socks = []
        for _ in range(n):
            s = socket.socket(family, socket.SOCK_STREAM)
            s.bind((addr, 0))
            socks.append(s)
        ports = [s.getsockname()[1] for s in socks]
        for s in socks:
            s.close()
        return ports
    ports = []
    while len(ports) < n:
        p = random.randint(*span)
        if p not in ports and _bindable(p, family, addr):
            ports.append(p)
    return ports


def free_port():
    return free_ports(1)[0]


def udp_pair():
    """Two bound UDP sockets on 127.0.0.1: an even port (RTP) and the next (RTCP)."""
    for _ in range(50):
        a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        a.bind(("127.0.0.1", 0))
        p = a.getsockname()[1]
        if p % 2 == 0:
            b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                b.bind(("127.0.0.1", p + 1))
                return a, b
            except OSError:
                b.close()
        a.close()
    raise RuntimeError("no port pair")


def rtp(d):
    """The header fields and payload of one RTP packet."""
    return {"pt": d[1] & 0x7f, "marker": bool(d[1] & 0x80), "seq": struct.unpack(">H", d[2:4])[0],
            "ts": struct.unpack(">I", d[4:8])[0], "ssrc": struct.unpack(">I", d[8:12])[0], "payload": d[12:]}


def write_scene(root, **values):
    """Sets the simulated thermal scene of a running application (read within 200 ms)."""
    path = os.path.join(root, "tmp", "simtherm_scene")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".new", "w") as f:
        f.write("".join("%s=%s\n" % kv for kv in values.items()))
    os.replace(path + ".new", path)


def settings(root, *sets):
    """Runs the build's settings tool on the device root; its output."""
    tool = os.path.join(os.environ["IPCAM_BUILD"], "tools", "settings_tool")
    p = subprocess.run([tool, "--root", root, "--no-pause", *sets], capture_output=True, text=True, timeout=60)
    if p.returncode != 0:
        raise RuntimeError("settings_tool %s: %s %s" % (sets, p.stdout, p.stderr[-2000:]))
    return p.stdout


def field(root, name):
    """The stored value of one setting as the settings tool prints it; None when absent."""
    out = settings(root, "--print")
    m = re.search(r"^%s=(.*)$" % re.escape(name), out, re.M)
    return m.group(1) if m else None


def admin_password():
    """The administrator's factory password of the build."""
    with open(os.path.join(os.environ["IPCAM_BUILD"], "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("IPCAM_ADMIN_DEFAULT_PASSWORD:"):
                return line.split("=", 1)[1].rstrip("\n")
    raise RuntimeError("no default administrator password in the build settings")


class App:
    """ipcam_app under a device root; start() returns once the port (RTSP or HTTP) accepts."""

    def __init__(self, root, port):
        self.root, self.port, self.proc, self.log = root, port, None, os.path.join(root, "app.log")

    def start(self):
        env = dict(os.environ, IPCAM_ROOT=self.root)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        self.logf = open(self.log, "w")
        app = os.path.join(os.environ["IPCAM_BUILD"], "main", "ipcam_app")
        self.proc = subprocess.Popen([app, "-c"], cwd=self.root, env=env, stdout=self.logf,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.time() + 180
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("ipcam_app ended with %s:\n%s" % (self.proc.returncode, self.tail()))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.2)
        raise RuntimeError("nothing listens on port %d:\n%s" % (self.port, self.tail()))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def tail(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""


def app_ports():
    """(http, https, rtsp): free ports on 127.0.0.1 for the whole application;
    the port after the HTTP port is free too (RTSP over HTTP listens there)."""
    while True:
        http, https, rtsp = free_ports(3)
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", http + 1))
        except (OSError, OverflowError):
            continue
        finally:
            s.close()
        if http + 1 not in (https, rtsp):
            return http, https, rtsp


def web_root(prefix, mac, serial, users, *sets):
    """A fresh device root for the web tests: its boot environment, the factory
    settings with free ports (and the given settings), the fixture pages, and
    the users (name, password, priority) in the user table. (root, HTTP port)."""
    root = tempfile.mkdtemp(prefix=prefix)
    os.makedirs(os.path.join(root, "boot"))
    with open(os.path.join(root, "boot", "env"), "w") as f:
        f.write("ethaddr=%s\nserial=%s\n" % (mac, serial))
    tool = os.path.join(os.environ["IPCAM_BUILD"], "tools", "settings_tool")
    subprocess.run([tool, "--root", root, "--no-pause"], capture_output=True, timeout=60)
    http, https, rtsp = free_ports(3)
    settings(root, "NET_HTTPPORT=%d" % http, "NET_HTTPSPORT=%d" % https, "NET_RTSPPORT=%d" % rtsp,
             "NET_WSDISCOVERYENABLE=0", "NET_UPNPENABLE=0", "NET_ZEROCONFENABLE=0", *sets)
    fixtures = os.environ["IPCAM_FIXTURES"]
    shutil.copytree(os.path.join(fixtures, "www"), os.path.join(root, "home", "zvr", "www"), dirs_exist_ok=True)
    os.makedirs(os.path.join(root, "home", "zvr", "misc"), exist_ok=True)
    os.makedirs(os.path.join(root, "var", "web"), exist_ok=True)
    shutil.copy(os.path.join(fixtures, "webmisc", "mime.types"), os.path.join(root, "home", "zvr", "misc"))
    # The user table of the settings file: signature at 0x1000, 16 records at 0x1040.
    with open(os.path.join(root, "config", "config.cfg"), "r+b") as f:
        f.seek(0x1000)
        f.write(struct.pack("<I", 0x20100729) + bytes(60))
        table = b""
        for name, pw, prio in users:
            table += name.encode().ljust(16, b"\0") + pw.encode().ljust(16, b"\0") + bytes([1, prio]) + bytes(30)
        f.seek(0x1040)
        f.write(table.ljust(1024, b"\0"))
    return root, http
