"""scripts/run of the checkout started as a user starts it, on the tree the
tests were built in (IPCAM_RUN_BUILD), under a device root of the test's own
and, when asked, inside a network namespace."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from urllib.parse import quote

from itest_common import app_ports, settings

BUILD = os.environ["IPCAM_BUILD"]
SOURCE = os.environ["IPCAM_SOURCE"]


def admin_password():
    """The administrator's factory password of the build."""
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("IPCAM_ADMIN_DEFAULT_PASSWORD:"):
                return line.split("=", 1)[1].rstrip("\n")
    raise RuntimeError("no default administrator password in the build settings")


def admin_url(host, port, path):
    """rtsp://admin:<password>@host:port/path with the password URL-encoded ('#' is %23)."""
    return "rtsp://admin:%s@%s:%d/%s" % (quote(admin_password(), safe=""), host, port, path)


def make_root(mac, *fields, blank=False):
    """A fresh device root for the model of mac with free ports and the given
    NAME=value settings: (root, http, https, rtsp). With blank=True the root has
    nothing but the boot environment (the factory ports 80, 443 and 554: for
    a network namespace of the test's own)."""
    root = tempfile.mkdtemp(prefix="ipcam-run-")
    os.makedirs(os.path.join(root, "boot"))
    with open(os.path.join(root, "boot", "env"), "w") as f:
        f.write("ethaddr=%s\n" % mac)
    if blank:
        return root, 80, 443, 554
    # The first load writes the factory settings and ends as a first start does.
    subprocess.run([os.path.join(BUILD, "tools", "settings_tool"), "--root", root, "--no-pause"],
                   capture_output=True, timeout=60)
    http, https, rtsp = app_ports()
    settings(root, "NET_HTTPPORT=%d" % http, "NET_HTTPSPORT=%d" % https, "NET_RTSPPORT=%d" % rtsp,
             "NET_WSDISCOVERYENABLE=0", "NET_UPNPENABLE=0", "NET_ZEROCONFENABLE=0", *fields)
    return root, http, https, rtsp


def probe(url, transport="tcp", tries=3):
    """ffprobe decodes the first pictures of url: (codec, width, height,
    decoded pictures), or None with ffprobe's last message. A probe that gets
    nothing is asked again (a stream may be restarting)."""
    err = ""
    for _ in range(tries):
        try:
            p = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", transport, "-read_intervals", "%+#3",
                                "-count_frames", "-select_streams", "v:0", "-show_entries",
                                "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", url],
                               capture_output=True, text=True, timeout=90)
        except subprocess.TimeoutExpired:
            err = "ffprobe timed out"
            continue
        fields = p.stdout.strip().split(",")
        if p.returncode == 0 and len(fields) == 4 and fields[3].isdigit() and int(fields[3]) > 0:
            return fields[0], int(fields[1]), int(fields[2]), int(fields[3]), ""
        err = (p.stdout + p.stderr)[-500:]
    return None, err


class Run:
    """./scripts/run with IPCAM_ROOT=root; its output goes to root/run.log."""

    def __init__(self, root, netns=None, extra_env=None):
        self.root, self.netns, self.extra_env = root, netns, extra_env or {}
        self.log = os.path.join(root, "run.log")
        self.proc = None

    def start(self):
        env = dict(os.environ, IPCAM_ROOT=self.root, IPCAM_RUN_BUILD=BUILD, IPCAM_SUPERVISE_BACKOFF="1")
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        env.update(self.extra_env)
        cmd = [os.path.join(SOURCE, "scripts", "run")]
        if self.netns:
            cmd = ["ip", "netns", "exec", self.netns] + cmd
        self.started = time.monotonic()
        with open(self.log, "w") as out:
            self.proc = subprocess.Popen(cmd, env=env, stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL)

    def text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_for(self, pattern, timeout=120, after=0):
        """The first match of the regular expression in the output (from offset
        after), waiting for it up to timeout seconds; None when it never came."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            m = re.compile(pattern, re.M).search(self.text(), after)
            if m:
                return m
            if self.proc.poll() is not None:
                return None
            time.sleep(0.1)
        return None

    def app_pid(self):
        """The process id of the application that the supervisor runs now, or None."""
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                kids = [int(k) for k in f.read().split()]
        except OSError:
            return None
        for k in kids:
            try:
                with open("/proc/%d/comm" % k) as f:
                    if f.read().strip() == "ipcam_app":
                        return k
            except OSError:
                pass
        return None

    def stop(self):
        """SIGTERM to the run script, as Ctrl-C would; its exit status."""
        if not self.proc:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def cleanup(self):
        self.stop()
        # The message queues are keyed on the root folder: removed with it.
        subprocess.run([os.path.join(BUILD, "tools", "itm_post"), "--remove"], cwd=self.root, capture_output=True)
        shutil.rmtree(self.root, ignore_errors=True)
