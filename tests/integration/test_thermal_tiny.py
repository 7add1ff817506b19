"""The Tiny1-C model KT5501-VL as a viewer sees it: ./scripts/run under a fresh
device root, the model chosen by its MAC, the thermal core run by the Tiny1-C
back-end over the simulated module on its I2C bus and SPI frame driver. The
scene's hot spot is held still. ffprobe decodes /Primary (the thermal colour
picture, display mode 3); ffmpeg grabs pictures of it, in which the on-screen
display's hottest-spot cross and its black temperature label must stand where
the scene has its hot spot. A PNG of the last picture stays in thermal_tiny/
of the working folder."""
import math
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import check, failures, write_scene  # noqa: E402
from run_app import Run, admin_url, make_root, probe  # noqa: E402

MAC = "00:1C:63:1A:00:01"
SENSOR_W, SENSOR_H = 256, 192
BUILD = os.environ["IPCAM_BUILD"]


def hot_spot():
    """Sensor pixel of the hot spot of a scene whose spot stands still: the
    start of its path, half-way across and 0.5 + 0.35 sin(0.7) down."""
    fy = 0.5 + 0.35 * math.sin(0.7)
    return int(round(0.5 * (SENSOR_W - 1))), int(round(fy * (SENSOR_H - 1)))


def grab(url, w, h, frames, png):
    p = subprocess.run(["timeout", "120", "ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url,
                        "-frames:v", str(frames), "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"],
                       capture_output=True)
    one = w * h * 3 // 2
    pics = [p.stdout[i:i + one] for i in range(0, len(p.stdout) - one + 1, one)]
    if pics and png:
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "%dx%d" % (w, h),
                        "-i", "-", "-frames:v", "1", png], input=pics[-1], capture_output=True)
    return pics, p.stderr.decode(errors="replace")[-500:]


def red_centre(pic, w, h):
    """Centre of the red pixels (the hottest-spot cross) and their count."""
    xs, ys = [], []
    for y in range(0, h, 2):
        for x in range(0, w, 2):
            v = pic[w * h + (w // 2) * (h // 2) + (y // 2) * (w // 2) + x // 2]
            if v > 180 and pic[y * w + x] < 140:
                xs.append(x)
                ys.append(y)
    if not xs:
        return None, 0
    return (sorted(xs)[len(xs) // 2], sorted(ys)[len(ys) // 2]), len(xs)


def main():
    root, http, https, rtsp = make_root(MAC, "NET_USERTSPAUTH=0", "VID_IINTERVAL=5",
                                        "NET_THERMAL_DISPLAY_MODE_PRIMARY=3", "NET_THERMAL_OSD_ON=1",
                                        "NET_THERMAL_SPOT_HOT=1", "NET_THERMAL_COLORBAR=0")
    subprocess.run([os.path.join(BUILD, "tools", "thermal_osd_assets"), os.path.join(root, "home", "zvr", "assets")],
                   check=True, capture_output=True)
    write_scene(root, hot_peak_c=85, period_s=1e9)
    out = os.path.abspath("thermal_tiny")
    os.makedirs(out, exist_ok=True)
    run = Run(root)
    try:
        run.start()
        up = run.wait_for(r"===> START", 240)
        check("KT5501-VL starts", up is not None, run.text()[-3000:])
        if not up:
            return
        text = run.text()
        check("model chosen by the MAC", "Model [KT5501-VL]" in text, text[-2000:])
        check("the Tiny1-C module opened over its bus and frame driver",
              run.wait_for(r"tiny_open:\d+\] Enter  here", 60) is not None, run.text()[-3000:])
        check("no simulated-core stand-in", "Simulated thermal core" not in run.text())
        got = probe(admin_url("127.0.0.1", rtsp, "Primary"))
        check("ffprobe decodes /Primary", got[0] == "h264", got)
        if got[0] is None:
            return
        w, h = got[1], got[2]
        sx, sy = hot_spot()
        # The OSD places the cross at the pixel's spot in the picture.
        ex, ey = w * sx // SENSOR_W + (w // SENSOR_W) // 2, h * sy // SENSOR_H + (h // SENSOR_H) // 2
        found = None
        pics, err = [], ""
        deadline = time.time() + 240
        while time.time() < deadline and found is None:
            pics, err = grab("rtsp://127.0.0.1:%d/Primary" % rtsp, w, h, 5, os.path.join(out, "primary.png"))
            for pic in pics:
                centre, n = red_centre(pic, w, h)
                if centre and n >= 10 and abs(centre[0] - ex) <= 12 and abs(centre[1] - ey) <= 12:
                    found = pic
        check("the hottest-spot cross stands on the scene's hot spot (%d, %d)" % (ex, ey), found is not None,
              [red_centre(p, w, h) for p in pics] or err)
        if found is not None:
            # The label: black glyphs on the bright spot, right of the cross.
            dark = sum(1 for y in range(ey, min(ey + 24, h)) for x in range(ex + 4, min(ex + 44, w))
                       if found[y * w + x] < 60)
            bright = sum(1 for y in range(ey, min(ey + 24, h)) for x in range(ex + 4, min(ex + 44, w))
                         if found[y * w + x] > 150)
            check("the hottest-spot label is drawn beside it", dark >= 20 and bright >= 20, (dark, bright))
        rc = run.stop()
        check("SIGTERM stops it", rc == 130, str(rc))
    finally:
        run.cleanup()
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
