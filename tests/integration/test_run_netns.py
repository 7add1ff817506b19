"""./scripts/run on machines without a network interface named eth0: in a fresh
network namespace with only the loopback up it starts from a blank device root
(a first start that says so in one line), serves RTSP and HTTP on 127.0.0.1,
and its start line names the loopback and the URLs; in one with an eth0 of its
own it serves on eth0's address. The namespaces are the test's own
(needs root; skipped otherwise)."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import check, failures  # noqa: E402
from run_app import Run, admin_url, make_root  # noqa: E402


def ns_run(ns, *cmd, timeout=90):
    try:
        return subprocess.run(["ip", "netns", "exec", ns, *cmd], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(cmd, 124, "", "timed out")


def serves(ns, addr, http, rtsp, deadline):
    """Waits until HTTP answers on addr inside the namespace; then probes the
    primary stream there. (seconds until HTTP answered, ffprobe result)."""
    start = time.monotonic()
    code = ""
    while time.monotonic() < deadline:
        code = ns_run(ns, "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                      "http://%s:%d/" % (addr, http)).stdout
        if code not in ("", "000"):
            break
        time.sleep(0.2)
    took = time.monotonic() - start
    p = ns_run(ns, "ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0", "-show_entries",
               "stream=codec_name", "-of", "csv=p=0", admin_url(addr, rtsp, "Primary"))
    return code, took, p.stdout.strip() + p.stderr[-300:]


def make_eth0(ns):
    """An interface named eth0 in the namespace: a dummy one, or one end of a
    veth pair whose other end stays in the namespace where the kernel has no
    dummy interfaces. False when neither can be made."""
    for kind in (["type", "dummy"], ["type", "veth", "peer", "name", "eth0peer"]):
        if subprocess.run(["ip", "-n", ns, "link", "add", "eth0"] + kind, capture_output=True).returncode == 0:
            subprocess.run(["ip", "-n", ns, "link", "set", "eth0peer", "up"], capture_output=True)
            return True
    return False


def case(label, ns, setup, iface, addr):
    for cmd in setup:
        if cmd == "eth0":
            if not make_eth0(ns):
                print("skipped: %s: no interface named eth0 can be made here" % label)
                return
            continue
        subprocess.run(["ip", "-n", ns] + cmd, check=True)
    # The namespace is the test's own: its first case starts from a blank root
    # on the factory ports, as a newcomer's first ./scripts/run does.
    blank = iface == "lo"
    root, http, https, rtsp = make_root("00:1C:63:D6:00:01", blank=blank)
    run = Run(root, netns=ns)
    try:
        run.start()
        m = run.wait_for(r"^camera: eth0 is host interface (\S+), address ([0-9.]+); try (rtsp://\S+) (rtsp://\S+) "
                         r"\(RTSP over HTTP on port (\d+)\) (http://\S+) (https://\S+)")
        want = ("rtsp://%s:%d/Primary" % (addr, rtsp), "rtsp://%s:%d/Secondary" % (addr, rtsp),
                "http://%s:%d/" % (addr, http), "https://%s:%d/" % (addr, https))
        check("%s: start line names %s, %s and the URLs" % (label, iface, addr),
              m is not None and m.group(1) == iface and m.group(2) == addr and
              (m.group(3), m.group(4), m.group(6), m.group(7)) == want and m.group(5) == str(http + 1),
              run.text()[-2500:])
        # Served within 30 s of the start on an idle machine; the deadline is
        # generous for a busy one with sanitizers.
        code, took, probed = serves(ns, addr, http, rtsp, run.started + 180)
        print("%s: HTTP answered %.1f s after the start" % (label, time.monotonic() - run.started))
        check("%s: HTTP answers on %s" % (label, addr), code == "200", code + run.text()[-1500:])
        check("%s: ffprobe plays /Primary on %s" % (label, addr), probed.startswith("h264"), probed)
        if blank:
            text = run.text()
            check("%s: a first start says so in one line, without a supervisor message" % label,
                  text.count("first start: settings initialised, restarting\n") == 1 and "supervise:" not in text,
                  text[:3000])
        check("%s: the web root got the pages with the stream links" % label,
              "/Primary" in open(os.path.join(root, "home/zvr/www/index.html")).read())
    finally:
        run.cleanup()


def main():
    if os.geteuid() != 0:
        print("skipped: network namespaces need root")
        return 0
    made = []
    try:
        for n, (label, setup, iface, addr) in enumerate([
            ("loopback only", [["link", "set", "lo", "up"]], "lo", "127.0.0.1"),
            ("own eth0", [["link", "set", "lo", "up"], "eth0",
                            ["addr", "add", "10.251.7.2/24", "dev", "eth0"], ["link", "set", "eth0", "up"]],
             "eth0", "10.251.7.2"),
        ]):
            ns = "qxrun%d_%d" % (os.getpid(), n)
            if subprocess.run(["ip", "netns", "add", ns], capture_output=True).returncode != 0:
                print("skipped: network namespaces cannot be created here")
                return 0
            made.append(ns)
            case(label, ns, setup, iface, addr)
    finally:
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
