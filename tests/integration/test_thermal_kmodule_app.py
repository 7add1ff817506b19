"""The whole application on a model with the USB thermal module (RN4450-PD,
256 x 192), as a user runs it: the kmodule back-end opens the simulated module
at /dev/video0 under the device root, /Primary streams the thermal picture
(display mode 3, WhiteHot palette) and ffprobe decodes it; in a grabbed
picture the OSD's hottest-spot cross and label stand where the scene's hot
spot is, and the parameter API reads the hottest point at the hot spot with
the scene's temperature. Then the module's frames break: the hottest point
reads "no reading" (the fixed answer), not the last picture's value, until
the frames are whole again.

The scene is held still (its hot spot at 50 % of the width and 72.5 % of the
height) at 95 degrees C. The grabbed picture stays in thermal_kmodule/.
"""
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import check, failures, write_scene  # noqa: E402
from run_app import Run, admin_url, make_root, probe  # noqa: E402

MAC = "00:1C:63:D4:00:01"  # RN4450-PD
SW, SH = 256, 192
HOT_C = 95.0
FIXTURES = os.environ["IPCAM_FIXTURES"]


def hot_spot():
    """Centre of the still scene's hot spot on the sensor (phase 0)."""
    import math
    fx, fy = 0.5, 0.5 + 0.35 * math.sin(0.7)
    return int(round(fx * (SW - 1) + 1e-9)), int(round(fy * (SH - 1)))


def grab(url, w, h, png):
    """One decoded picture (yuv420p bytes) of url, or None."""
    p = subprocess.run(["timeout", "120", "ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url,
                        "-frames:v", "3", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"], capture_output=True)
    one = w * h * 3 // 2
    if len(p.stdout) < one:
        return None
    pic = p.stdout[len(p.stdout) // one * one - one:len(p.stdout) // one * one]
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "%dx%d" % (w, h),
                    "-i", "-", "-frames:v", "1", png], input=pic, capture_output=True)
    return pic


def red_cross(pic, w, h):
    """Centre of the red pixels (the hottest-spot cross), or None."""
    xs, ys = [], []
    for y in range(0, h, 2):
        for x in range(0, w, 2):
            yy = pic[y * w + x]
            v = pic[w * h + (w // 2) * (h // 2) + (y // 2) * (w // 2) + x // 2]
            if v > 180 and yy < 140:
                xs.append(x)
                ys.append(y)
    if len(xs) < 4:
        return None
    return sum(xs) / len(xs), sum(ys) / len(ys)


def dark(pic, w, x0, y0, x1, y1):
    return sum(1 for y in range(max(y0, 0), y1) for x in range(max(x0, 0), x1) if pic[y * w + x] < 60)


def temp_max(http):
    """(x, y, celsius) of NET_THERMAL_TEMP_MAX, or None."""
    p = subprocess.run(["curl", "-s", "--max-time", "30", "http://127.0.0.1:%d/httpapi/GetParam?action=readparam"
                        "&NET_THERMAL_TEMP_MAX=" % http], capture_output=True, text=True, timeout=60)
    m = re.search(r"NET_THERMAL_TEMP_MAX=(-?\d+),(-?\d+),(-?[\d.]+)", p.stdout)
    return (int(m.group(1)), int(m.group(2)), float(m.group(3))) if m else None


def wait_for(cond, seconds):
    end = time.time() + seconds
    while time.time() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.5)
    return cond()


def main():
    out = os.path.abspath("thermal_kmodule")
    os.makedirs(out, exist_ok=True)
    root, http, _, rtsp = make_root(MAC, "NET_THERMAL_DISPLAY_MODE_PRIMARY=3", "NET_THERMAL_COLORBAR=0",
                                    "NET_THERMAL_MODET=1", "VID_IINTERVAL=5", "VID_DUALIINTERVAL=5")
    shutil.copytree(os.path.join(FIXTURES, "www"), os.path.join(root, "home", "zvr", "www"), dirs_exist_ok=True)
    os.makedirs(os.path.join(root, "home", "zvr", "misc"), exist_ok=True)
    os.makedirs(os.path.join(root, "var", "web"), exist_ok=True)
    shutil.copy(os.path.join(FIXTURES, "webmisc", "mime.types"), os.path.join(root, "home", "zvr", "misc"))
    write_scene(root, hot_peak_c=HOT_C, period_s=1e9)
    run = Run(root)
    try:
        run.start()
        up = run.wait_for(r"===> START", 180)
        check("starts", up is not None, run.text()[-3000:])
        if not up:
            return
        check("the kmodule back-end sets up the module at /dev/video0",
              run.wait_for(r"Entered\.\.  \[ kmodule_device_config_start \]", 120) is not None
              and "kmodule resolution (256  196)" in run.text(), run.text()[-3000:])
        check("no simulated core runs", "Simulated thermal core" not in run.text())

        url = admin_url("127.0.0.1", rtsp, "Primary")
        got = (None, "")
        deadline = time.time() + 240
        while time.time() < deadline:
            got = probe(url)
            if got[0] is not None and got[1] > 0:
                break
            time.sleep(1)
        check("ffprobe decodes /Primary", got[0] == "h264" and got[1] > 0, got)
        if got[0] is None:
            return
        w, h = got[1], got[2]

        sx, sy = hot_spot()
        # The live hottest point: at the hot spot, with the scene's temperature.
        m = wait_for(lambda: (lambda v: v if v and abs(v[2] - HOT_C) <= 0.1 else None)(temp_max(http)), 120)
        check("hottest point at the scene's hot spot, %.1f C within 0.1 K" % HOT_C,
              m is not None and abs(m[0] - sx) <= 1 and abs(m[1] - sy) <= 1, (m, temp_max(http), (sx, sy)))

        # The OSD's cross and label at the hot spot in the streamed picture.
        ex, ey = w * sx / SW, h * sy / SH
        pic, cross = None, None
        for _ in range(5):
            pic = grab(url, w, h, os.path.join(out, "primary.png"))
            cross = red_cross(pic, w, h) if pic else None
            if cross:
                break
        check("hottest-spot cross near the scene's hot spot",
              cross is not None and abs(cross[0] - ex) <= 12 and abs(cross[1] - ey) <= 12, (cross, (ex, ey)))
        if pic and cross:
            X, Y = int(ex), int(ey)
            check("hottest-spot label beside the cross", dark(pic, w, X + 4, min(Y, h - 31), X + 100,
                                                              min(Y, h - 31) + 28) > 20)

        # Broken frames from the module: "no reading" (303.15 K: 30.00 C at
        # the fixed point 100, 100), then the reading returns.
        before = run.text().count("throw data")
        faults = os.path.join(root, "tmp", "simkmodule")
        with open(faults, "w") as f:
            f.write("broken\n")
        nr = wait_for(lambda: (lambda v: v if v and v[:2] == (100, 100) and abs(v[2] - 30.0) < 0.01 else None)(
            temp_max(http)), 60)
        check("broken frames: no reading", nr is not None and run.text().count("throw data") > before,
              temp_max(http))
        os.remove(faults)
        back = wait_for(lambda: (lambda v: v if v and abs(v[2] - HOT_C) <= 0.1 else None)(temp_max(http)), 60)
        check("whole frames again: the reading returns", back is not None, temp_max(http))
    finally:
        run.stop()
        if failures:
            print(run.text()[-5000:])
        run.cleanup()


if __name__ == "__main__":
    main()
    print("%d failed" % len(failures))
    sys.exit(1 if failures else 0)
