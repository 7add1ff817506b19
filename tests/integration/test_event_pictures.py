"""Event pictures by e-mail from the running application.

ipcam_app (a thermal camera) runs under a fresh device root with the thermal
over-temperature event on, local motion (the thermal alarm) set to e-mail,
and the e-mail attachment mode "JPEG pictures" (EVT_EMAILVATTACH=5, two
pictures a second apart). The simulated scene heats up past the alarm level;
aiosmtpd (tests/fixtures/email/smtp_sink.py) then receives the event's mails,
each with a JPEG attached that ffmpeg decodes cleanly at the primary stream's
size (ffprobe reads the stream over RTSP).
"""
import glob
import os
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import check, failures, write_scene  # noqa: E402
from onvif_common import ADMIN_PASSWORD, App  # noqa: E402

SINK = os.path.join(os.environ.get("IPCAM_FIXTURES", os.path.join(os.path.dirname(__file__), "..", "fixtures")),
                    "email", "smtp_sink.py")


def jpeg_size(path):
    """"WxH" of a JPEG picture that ffmpeg decodes without complaint; None otherwise."""
    dec = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"], capture_output=True, timeout=60)
    if dec.returncode != 0 or dec.stderr.strip():
        return None
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,width,height", "-of", "csv=p=0", path],
                         capture_output=True, text=True, timeout=60).stdout.strip().split(",")
    return "%sx%s" % (out[1], out[2]) if len(out) == 3 and out[0] == "mjpeg" else None


def stream_size(rtsp_port):
    """The primary stream's picture size as ffprobe reads it over RTSP (waits for the first key frame)."""
    deadline = time.time() + 120
    while time.time() < deadline:
        out = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                              "-show_entries", "stream=width,height", "-of", "csv=p=0:s=x",
                              "rtsp://admin:%s@127.0.0.1:%d/Primary" % (urllib.parse.quote(ADMIN_PASSWORD, safe=""), rtsp_port)],
                             capture_output=True, text=True, timeout=120).stdout.strip()
        if out and not out.startswith("0x"):
            return out
        time.sleep(0.5)
    return None


def wait_mails(outdir, n, seconds):
    """The folders of the first n mails received, once each is complete (None after the deadline)."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        done = sorted(glob.glob(os.path.join(outdir, "*", "done")))
        if len(done) >= n:
            return [os.path.dirname(d) for d in done[:n]]
        time.sleep(0.3)
    return None


def main():
    outdir = tempfile.mkdtemp(prefix="ipcam-mail-")
    sink = subprocess.Popen(["/usr/bin/python3", SINK, outdir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    app = None
    try:
        port = int(sink.stdout.readline())
        app = App(extra=("NET_THERMAL_EVENT_ON=1", "NET_THERMAL_ALARM_TIMEA=0", "NET_THERMAL_DUAL_MAX_KELVIN=100",
                         "EVT_LOCALMOTION=8", "EVT_EMAILVATTACH=5", "EVT_EMAILJPEGFRAME=2",
                         "EVT_EMAILJPEGINTERVAL=1", "EVT_EMAILSERVER=127.0.0.1", "EVT_EMAILPORT=%d" % port,
                         "EVT_EMAILDEST=ops@example.org"))
        check("ipcam_app starts", app.start(), open(app.log).read()[-3000:])
        size = stream_size(app.rtsp)
        check("the primary stream plays", size is not None)
        write_scene(app.root, hot_peak_c=130, period_s=1e9)
        mails = wait_mails(outdir, 2, 300)
        log = open(app.log, errors="replace").read()
        check("the alarm's two picture mails reach the mail server", mails,
              [ln for ln in log.splitlines() if "alarm" in ln.lower() or "mail" in ln.lower()][-10:])
        for i, d in enumerate(mails or []):
            with open(os.path.join(d, "subject")) as f:
                subject = f.read()
            name_path = os.path.join(d, "attach.name")
            name = open(name_path).read() if os.path.exists(name_path) else ""
            attach = os.path.join(d, "attach.bin")
            got = jpeg_size(attach) if os.path.exists(attach) else None
            check("mail %d: a motion event with a .jpg attached (%s)" % (i, name),
                  subject == "Event Notification - Motion" and name.endswith(".jpg"), (subject, name))
            check("mail %d: the attachment decodes as a JPEG of the stream's size (%s)" % (i, size),
                  got is not None and got == size, got)
        report = app.sanitizer_report()
        check("no sanitizer report", not report, report)
    finally:
        if app:
            app.stop()
            subprocess.run(["rm", "-rf", app.root])
        sink.stdin.close()
        sink.wait(30)
        subprocess.run(["rm", "-rf", outdir])
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
