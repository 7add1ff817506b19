"""Temperature frames on TCP 4000 of the running application, read by a small
Python client, for one model of each transfer class: KT5502-VL (80 x 60 Lepton,
bare frames), KT5503-VL (160 x 120 Lepton, four marked chunks, also streamed on
/Primary) and RN4450-PD (256 x 192, a 40-byte header per frame).

Port 4000 is fixed, so each model runs in a network namespace of its own
(unshare -n, loopback only); the three run side by side.

Checked: the bytes of the frames and headers (magic, sizes, counters, the
hottest and coldest fields against the pixels, the chunk numbers), at most 25
frames a second (the count received never exceeds what the pause allows since
the connection), a client that stops reading is dropped while another goes on
receiving, and in low gain a new client is closed at once while a connected one
keeps its stream with the unit flag following the multiply unit. With every slot
held by clients that never read (two from each of four addresses), a new client
that reads takes the slot of one that is behind and receives frames; a client
that keeps up keeps its slot. One address gets two of the slots and no more,
beside another address.
"""
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import check, failures, settings  # noqa: E402
from run_app import Run, admin_password, make_root, probe, admin_url  # noqa: E402

MODELS = {
    "lepton2": ("00:1C:63:F4:00:01", 1, 80, 60),
    "lepton3": ("00:1C:63:F5:00:01", 2, 160, 120),
    "class3": ("00:1C:63:D4:00:01", 3, 256, 192),
}
PORT = 4000
SLOTS = 8  # clients the server serves at once
PER_ADDRESS = 2  # of them from one address
FIXTURES = os.environ["IPCAM_FIXTURES"]


def recv_exact(s, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(buf), n))
        buf += chunk
    return bytes(buf)


def connect(rcvbuf=None, src="127.0.0.1"):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(60)
    s.bind((src, 0))
    s.connect(("127.0.0.1", PORT))
    return s


def pixels(data):
    return struct.unpack("<%dH" % (len(data) // 2), data)


def plausible(px):
    """Every value a temperature of the scene in kelvin x 100 (-10 .. 150 C)."""
    return all(26315 <= v <= 42315 for v in px)


class Reader:
    """Reads the frames of one connection in the form of its class."""

    def __init__(self, sock, cls, w, h):
        self.s, self.cls, self.w, self.h = sock, cls, w, h
        self.frame_bytes = w * h * 2
        self.first_header = None
        if cls == 3:
            self.first_header = recv_exact(sock, 40)

    def frame(self):
        """(header bytes or None, pixel bytes) of the next frame."""
        if self.cls == 3:
            head = recv_exact(self.s, 40)
            return head, recv_exact(self.s, self.frame_bytes)
        return None, recv_exact(self.s, self.frame_bytes)


def header_fields(h):
    magic, size, cls, _, w, hh, _, bpp, counter = struct.unpack_from("<4sHBBHHBBH", h, 0)
    hot, hx, hy, cold, cx, cy, unit, reserved = struct.unpack_from("<IHHIHHII", h, 16)
    return dict(magic=magic, size=size, cls=cls, w=w, h=hh, bpp=bpp, counter=counter, hot=hot, hx=hx, hy=hy,
                cold=cold, cx=cx, cy=cy, unit=unit, reserved=reserved)


def wait_until(cond, deadline=120):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.1)
    return cond()


def all_ended(run):
    """Every client the server took has ended (the application says so)."""
    t = run.text()
    return t.count("Handler assigned") == len(re.findall(r"temperature-frame client \S+ ends", t))


def connect_idle(run, n, first):
    """n clients that never read, two from each address from 127.0.0.<first> on
    (an address's share), each taken by the server and then behind or ended."""
    idle = [connect(rcvbuf=4096, src="127.0.0.%d" % (first + i // PER_ADDRESS)) for i in range(n)]
    names = ["%s:%d" % s.getsockname() for s in idle]
    ok = wait_until(lambda: all(("client %s falls behind" % p) in run.text() or
                                ("client %s ends" % p) in run.text() or
                                ("connection of %s closed" % p) in run.text() for p in names))
    return idle, names, ok


def check_slots(run, name, cls, w, h):
    check("%s: every client has ended before the slot test" % name, wait_until(lambda: all_ended(run)),
          run.text()[-1500:])
    idle, names, ok = connect_idle(run, SLOTS, 10)
    check("%s: %d clients that never read are taken and fall behind" % (name, SLOTS), ok, run.text()[-2000:])
    keeper = connect()
    kport = keeper.getsockname()[1]
    got = 0
    try:
        rk = Reader(keeper, cls, w, h)
        for _ in range(3):
            rk.frame()
            got += 1
    except (OSError, EOFError) as e:
        print("ninth client: %r" % e)
    check("%s: a ninth client that reads receives frames" % name, got == 3, run.text()[-2000:])
    check("%s: room was made by dropping a client that is behind, logged" % name,
          "dropped for 127.0.0.1:%d (behind" % kport in run.text() or
          any("client %s ends" % p in run.text() for p in names), run.text()[-2000:])
    if got < 3:
        return
    # The reading client keeps its slot while more idle clients arrive.
    frames, stop, err = [0], threading.Event(), []

    def read_on():
        try:
            while not stop.is_set():
                rk.frame()
                frames[0] += 1
        except (OSError, EOFError) as e:
            err.append(e)

    t = threading.Thread(target=read_on)
    t.start()
    more, _, ok = connect_idle(run, SLOTS, 20)
    before = frames[0]
    kept = wait_until(lambda: frames[0] >= before + 10 or err, 60) and not err
    stop.set()
    t.join(120)
    check("%s: the client that keeps up keeps its slot and its frames" % name,
          kept and "client 127.0.0.1:%d dropped" % kport not in run.text(), (err, frames, run.text()[-2000:]))
    for s in idle + more + [keeper]:
        s.close()


def check_share(run, name, cls, w, h):
    """One address gets its share of the slots and no more; another address
    is served beside it."""
    check("%s: every client has ended before the share test" % name, wait_until(lambda: all_ended(run)),
          run.text()[-1500:])
    mine = [connect(src="127.0.0.40") for _ in range(PER_ADDRESS + 1)]
    other = connect(src="127.0.0.41")
    got = []
    for s in mine + [other]:
        try:
            Reader(s, cls, w, h).frame()
            got.append(True)
        except (OSError, EOFError):
            got.append(False)
    check("%s: one address gets %d slots, its next connection is closed; another address is served" %
          (name, PER_ADDRESS), got == [True] * PER_ADDRESS + [False, True], got)
    check("%s: the refusal is logged" % name, "127.0.0.40 holds %d slots already" % PER_ADDRESS in run.text(),
          run.text()[-1500:])
    for s in mine + [other]:
        s.close()


def set_param(http, key, value):
    """The answer to a SetParam request; a request that got no answer at all
    (the web server not yet up, or slow on a loaded machine) is sent again
    until a generous deadline. What curl said is returned when none came."""
    # From 127.0.0.2: the loopback address itself is let in without a login.
    cmd = ["curl", "-sS", "--max-time", "60", "--interface", "127.0.0.2", "-u", "admin:%s" % admin_password(),
           "-o", "-", "http://127.0.0.2:%d/httpapx/SetParam?action=writeparam&%s=%s" % (http, key, value)]
    deadline = time.monotonic() + 240
    while True:
        p = subprocess.run(cmd, capture_output=True, timeout=120)
        if p.stdout or time.monotonic() > deadline:
            return p.stdout or ("curl exit %d: %s" % (p.returncode, p.stderr.decode(errors="replace"))).encode()
        time.sleep(0.5)


def run_model(name):
    mac, cls, w, h = MODELS[name]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    root, http, _, rtsp = make_root(mac, "NET_THERMAL_RAWDATA_FRAMERATE=100")
    # The web pages and their configuration, for the parameter API with a login.
    shutil.copytree(os.path.join(FIXTURES, "www"), os.path.join(root, "home", "zvr", "www"), dirs_exist_ok=True)
    os.makedirs(os.path.join(root, "home", "zvr", "misc"), exist_ok=True)
    os.makedirs(os.path.join(root, "var", "web"), exist_ok=True)
    shutil.copy(os.path.join(FIXTURES, "webmisc", "mime.types"), os.path.join(root, "home", "zvr", "misc"))
    run = Run(root)
    run.start()
    try:
        up = run.wait_for(r"Server : wating connection request\.", timeout=240)
        check("%s: the temperature-frame server listens" % name, up is not None, run.text()[-3000:])
        if not up:
            return
        if name == "lepton3":
            m = run.wait_for(r"Lepton frame synchronization", timeout=5)
            check("lepton3: the Lepton back-end opened the simulated core", m is not None)
            got = probe(admin_url("127.0.0.1", rtsp, "Primary"))
            check("lepton3: /Primary streams the thermal picture", got[0] is not None, got)

        a = connect()
        t_conn = time.monotonic()
        ra = Reader(a, cls, w, h)
        if cls == 3:
            f = header_fields(ra.first_header)
            check("class 3: first header", f["magic"] == b"\xaa\xbb\xcc\xdd" and f["size"] == 36 and f["cls"] == 3
                  and (f["w"], f["h"], f["bpp"]) == (w, h, 2) and f["counter"] == 0 and f["hot"] == 0
                  and f["cold"] == 0 and f["unit"] == 0 and f["reserved"] == 0, f)
        n = 0
        ok_frames = True
        detail = ""
        for i in range(12):
            head, data = ra.frame()
            n += 1
            px = list(pixels(data))
            if cls == 2:
                chunk = len(data) // 4
                marks = [data[k * chunk] & 3 for k in range(4)]
                if marks != [0, 1, 2, 3]:
                    ok_frames, detail = False, "chunk marks %s" % marks
                for k in range(4):  # the marked bytes are not temperatures
                    px[k * chunk // 2] = px[k * chunk // 2 + 1]
            if not plausible(px):
                ok_frames, detail = False, "values %d .. %d" % (min(px), max(px))
            if cls == 3:
                f = header_fields(head)
                if f["counter"] != i + 1 or f["hot"] != max(px) or f["cold"] != min(px) \
                        or px[f["hy"] * w + f["hx"]] != f["hot"] or px[f["cy"] * w + f["cx"]] != f["cold"] \
                        or f["unit"] != 0 or f["magic"] != b"\xaa\xbb\xcc\xdd":
                    ok_frames, detail = False, "frame %d header %s (pixels %d .. %d)" % (i, f, min(px), max(px))
        check("%s: twelve frames in class %d form with scene temperatures" % (name, cls), ok_frames, detail)
        elapsed = time.monotonic() - t_conn
        allowed = 1 + (elapsed - (1.0 if cls == 3 else 0.0)) / 0.040
        check("%s: at most 25 frames a second" % name, n <= allowed, (n, elapsed))

        # A client that stops reading is dropped; the reading one goes on.
        b = connect(rcvbuf=4096)
        start = run.text().count("@@@@ TRANSMIT ERROR")
        during = 0
        deadline = time.monotonic() + 180
        while run.text().count("@@@@ TRANSMIT ERROR") == start and time.monotonic() < deadline:
            ra.frame()
            during += 1
        dropped = run.text().count("@@@@ TRANSMIT ERROR") > start
        check("%s: the client that stopped reading is dropped" % name, dropped, run.text()[-2000:])
        check("%s: meanwhile the other client kept receiving" % name, during >= 10, during)
        b.settimeout(30)
        try:
            while b.recv(65536):
                pass
            closed = True
        except socket.timeout:
            closed = False
        except OSError:
            closed = True  # reset: dropped as well
        check("%s: its connection is closed" % name, closed)
        b.close()

        if cls == 3:
            # Low gain: new clients are refused, the connected one goes on and
            # its headers say kelvin x 10.
            body = set_param(http, "NET_THERMAL_SYS_GAIN_MODE", "1")
            check("class 3: gain set to low", body.startswith(b"Ok"), body)
            # (The module takes about 13 s to change its measuring range.)
            unit = None
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                head, _ = ra.frame()
                unit = header_fields(head)["unit"]
                if unit == 1:
                    break
            check("class 3: the unit flag follows the multiply unit", unit == 1, unit)
            c = connect()
            try:
                refused = c.recv(1) == b""
            except ConnectionResetError:
                refused = True
            check("class 3: a client is refused in low gain", refused)
            c.close()
            body = set_param(http, "NET_THERMAL_SYS_GAIN_MODE", "0")
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and unit != 0:
                head, _ = ra.frame()
                unit = header_fields(head)["unit"]
            check("class 3: gain back to high", body.startswith(b"Ok") and unit == 0, (body, unit))
        a.close()
        check_slots(run, name, cls, w, h)
        check_share(run, name, cls, w, h)
    finally:
        run.stop()
        if failures:
            print(run.text()[-4000:])
        subprocess.run(["rm", "-rf", root])


def main():
    if len(sys.argv) > 1:
        run_model(sys.argv[1])
        return 1 if failures else 0
    procs = {name: subprocess.Popen(["unshare", "-n", sys.executable, os.path.abspath(__file__), name])
             for name in MODELS}
    rc = 0
    for name, p in procs.items():
        code = p.wait()
        print("%s: exit status %d" % (name, code))
        rc |= code
    return 1 if rc else 0


if __name__ == "__main__":
    sys.exit(main())
