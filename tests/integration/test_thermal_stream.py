"""The finished thermal pictures of the whole application, as a viewer sees them.

ipcam_app starts under a fresh device root on its embedded default model (a
thermal core with a visible sensor), with the on-screen display's glyph files
generated for it and the simulated scene's hot spot held still. ffmpeg grabs
pictures of /Primary (composite with the palette bar) and /Secondary over RTSP;
the test checks known pixels: the palette bar is a vertical ramp at the right
edge of the primary picture only, and the MAX/MIN labels are drawn in white.
Then the scene is heated above the alarm threshold: the alarm starts once (log,
motion message dispatched to the event manager, alarm output's value file),
the red box blinks in the pictures, and the alarm ends when the spot cools.
PNG files of the grabbed pictures stay in thermal_stream/ of the working folder.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

BUILD = os.environ["IPCAM_BUILD"]
APP = os.path.join(BUILD, "main", "ipcam_app")
TOOLS = os.path.join(BUILD, "tools")
MAC = "00:1C:63:D6:00:01"
W, H = 640, 480

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import check, failures, free_ports, settings, write_scene  # noqa: E402


class Picture:
    def __init__(self, data):
        self.data = data

    def y(self, x, y):
        return self.data[y * W + x]

    def u(self, x, y):
        return self.data[W * H + (y // 2) * (W // 2) + x // 2]

    def v(self, x, y):
        return self.data[W * H + (W // 2) * (H // 2) + (y // 2) * (W // 2) + x // 2]

    def red(self, x, y):
        return self.v(x, y) > 180 and self.y(x, y) < 140


def grab(port, path, frames, png):
    """Decodes `frames` pictures of rtsp://.../path; the list of pictures."""
    p = subprocess.run(["timeout", "120", "ffmpeg", "-v", "error", "-rtsp_transport", "tcp",
                        "-i", "rtsp://127.0.0.1:%d/%s" % (port, path), "-frames:v", str(frames),
                        "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "%dx%d" % (W, H), "-"],
                       capture_output=True)
    one = W * H * 3 // 2
    pics = [Picture(p.stdout[i:i + one]) for i in range(0, len(p.stdout) - one + 1, one)]
    if pics and png:
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                        "-s", "%dx%d" % (W, H), "-i", "-", "-frames:v", "1", png],
                       input=pics[-1].data, capture_output=True)
    return pics, p.stderr.decode(errors="replace")


def grab_until(port, path, frames, png, seconds):
    """Grabs until `frames` pictures came in one go (a loaded machine may run
    the encoders at a few pictures a second, and a viewer starts at the next key
    frame); the pictures and ffmpeg's complaints."""
    deadline = time.time() + seconds
    while True:
        pics, err = grab(port, path, frames, png)
        if len(pics) >= frames or time.time() > deadline:
            return pics, err


def probe_size(port, path):
    p = subprocess.run(["timeout", "60", "ffprobe", "-v", "error", "-rtsp_transport", "tcp",
                        "-select_streams", "v", "-show_entries", "stream=codec_name,width,height",
                        "-of", "csv=p=0", "rtsp://127.0.0.1:%d/%s" % (port, path)],
                       capture_output=True, text=True)
    return p.stdout.strip()


def wait_for(cond, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(0.2)
    return cond()


def bar_is_a_ramp(pic):
    """Columns 596-618, rows 63-414: each row one colour, the rows a ramp of
    many colours. (The visible picture there has two or three: its colour
    bars, the bouncing box passing by and the hottest-spot cross.)"""
    rows = range(70, 410, 10)
    flat = all(max(pic.y(x, r) for x in range(598, 617, 3)) - min(pic.y(x, r) for x in range(598, 617, 3)) < 30
               for r in rows)
    colours = []  # distinct colours of column 607, 12 levels apart
    for r in rows:
        c = (pic.y(607, r), pic.u(607, r), pic.v(607, r))
        if not any(max(abs(a - b) for a, b in zip(c, k)) <= 12 for k in colours):
            colours.append(c)
    lum = [pic.y(607, r) for r in rows]
    return flat and len(colours) >= 6, (len(colours), lum)


def bright(pic, x0, y0, x1, y1):
    return sum(1 for y in range(y0, y1) for x in range(x0, x1) if pic.y(x, y) > 200)


def main():
    root = tempfile.mkdtemp(prefix="ipcam-thermal-stream-")
    out = os.path.abspath("thermal_stream")
    os.makedirs(out, exist_ok=True)
    proc = None
    logf = None
    log = os.path.join(root, "app.log")
    try:
        os.makedirs(os.path.join(root, "boot"))
        with open(os.path.join(root, "boot", "env"), "w") as f:
            f.write("ethaddr=%s\n" % MAC)
        subprocess.run([os.path.join(TOOLS, "settings_tool"), "--root", root, "--no-pause"], capture_output=True, timeout=60)
        http, https, rtsp = free_ports(3)
        settings(root, "NET_HTTPPORT=%d" % http, "NET_HTTPSPORT=%d" % https, "NET_RTSPPORT=%d" % rtsp,
                 "NET_WSDISCOVERYENABLE=0", "NET_UPNPENABLE=0", "NET_ZEROCONFENABLE=0", "NET_THERMAL_DISPLAY_MODE_PRIMARY=4", "NET_THERMAL_DISPLAY_MODE_SECONDARY=1",
                 "NET_THERMAL_EVENT_ON=1", "NET_THERMAL_ALARM_TIMEA=0", "NET_THERMAL_DUAL_MAX_KELVIN=100",
                 "NET_THERMAL_EVENT_RELAY=1", "NET_USERTSPAUTH=0",
                 # a key frame every 5 pictures: a viewer starts soon even
                 # when a loaded machine encodes a few pictures a second
                 "VID_IINTERVAL=5", "VID_DUALIINTERVAL=5")
        subprocess.run([os.path.join(TOOLS, "thermal_osd_assets"), os.path.join(root, "home", "zvr", "assets")],
                       check=True, capture_output=True)
        write_scene(root, hot_peak_c=60, period_s=1e9)

        env = dict(os.environ, IPCAM_ROOT=root)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        logf = open(log, "w")
        proc = subprocess.Popen([APP, "-c"], cwd=root, env=env, stdout=logf, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)

        def listening():
            if proc.poll() is not None:
                raise RuntimeError("ipcam_app ended with %s" % proc.returncode)
            try:
                socket.create_connection(("127.0.0.1", rtsp), timeout=1).close()
                return True
            except OSError:
                return False

        if not wait_for(listening, 90):
            raise RuntimeError("no RTSP listener")

        def app_log():
            with open(log, errors="replace") as f:
                return f.read()

        # The listener is up before the encoders' first key frame: a probe that
        # sees no picture yet (size 0x0) is asked again.
        size = ""
        deadline = time.time() + 180
        while time.time() < deadline:
            size = probe_size(rtsp, "Primary")
            if size and not size.endswith(",0,0"):
                break
            time.sleep(0.1)
        check("primary stream is h264 %dx%d" % (W, H), size == "h264,%d,%d" % (W, H), repr(size))

        prim, err = grab_until(rtsp, "Primary", 5, os.path.join(out, "primary.png"), 180)
        sec, err2 = grab_until(rtsp, "Secondary", 5, os.path.join(out, "secondary.png"), 180)
        check("pictures of /Primary decode", len(prim) == 5, err)
        check("pictures of /Secondary decode", len(sec) == 5, err2)
        if prim and sec:
            ramp, lum = bar_is_a_ramp(prim[-1])
            check("palette bar on the primary picture", ramp, lum)
            check("no palette bar on the secondary (display mode 1) picture",
                  not any(bar_is_a_ramp(q)[0] for q in sec), [bar_is_a_ramp(q)[1] for q in sec])
            p = prim[-1]
            check("MAX label", bright(p, W - 96, H - 38, W - 64, H - 23) > 10)
            check("MIN label", bright(p, W - 96, H - 19, W - 64, H - 4) > 10)
            check("hottest value", bright(p, W - 64, H - 38, W - 8, H - 23) > 20)
            check("no alarm box while the scene is cool", not any(q.red(21, 240) and q.red(320, 21) for q in prim))

        value = os.path.join(root, "sys", "class", "gpio", "gpio72", "value")

        def output():
            try:
                with open(value) as f:
                    return f.read().strip()
            except OSError:
                return None

        idle = output()
        write_scene(root, hot_peak_c=130, period_s=1e9)
        started = wait_for(lambda: "over-temperature alarm started" in app_log(), 120)
        check("alarm starts when the spot is above the threshold", started, app_log()[-2000:])
        check("motion message reaches the event manager",
              wait_for(lambda: "MSGTYPE_MOT 1" in app_log(), 60), app_log()[-2000:])
        check("alarm output switched", wait_for(lambda: output() not in (None, idle), 60), (idle, output()))
        # A viewer starts at the next key frame, and on a loaded machine the
        # encoder may take the same OSD picture several times: pictures are
        # grabbed until the box has been seen, and then missed.
        boxed = unboxed = 0
        err = ""
        deadline = time.time() + 300
        while time.time() < deadline and not (boxed and unboxed):
            hot, err = grab(rtsp, "Primary", 12, os.path.join(out, "alarm.png"))
            for q in hot:
                if q.red(21, 240) and q.red(320, 21):
                    boxed += 1
                elif boxed:
                    unboxed += 1
        check("red box shown", boxed > 0, err)
        check("red box blinks", unboxed > 0, (boxed, unboxed))

        write_scene(root, hot_peak_c=60, period_s=1e9)
        check("alarm ends when the spot cools",
              wait_for(lambda: "over-temperature alarm ended" in app_log(), 120), app_log()[-2000:])
        check("alarm output back to idle", wait_for(lambda: output() == idle, 60), (idle, output()))
        text = app_log()
        check("one start and one end", text.count("over-temperature alarm started") == 1
              and text.count("over-temperature alarm ended") == 1)
    except Exception as e:  # a failure to start is a failure of the test
        check("test ran", False, "%s\n%s" % (e, open(log, errors="replace").read()[-3000:]
                                             if os.path.exists(log) else ""))
    finally:
        if proc and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if logf:
            logf.close()
        subprocess.run([os.path.join(TOOLS, "itm_post"), "--remove"], cwd=root, capture_output=True)
        shutil.rmtree(root, ignore_errors=True)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
