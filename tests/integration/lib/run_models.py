"""One model class under ./scripts/run, as a newcomer uses it, under a fresh
device root: the start line names the interface and the stream addresses,
ffprobe decodes /Primary and /Secondary with the administrator's factory
password, SIGTERM to the run script stops it. On request the application is
aborted (SIGABRT) and the supervisor must bring it back, or, with a
five-second GOP, the channels without a source are asked for a description
and the time from PLAY to the first IDR picture is printed."""
import os
import shutil
import signal
import time

from itest_common import check, failures
import rtsp_client
from rtsp_client import Client
from run_app import Run, admin_url, make_root, probe


def probe_both(run, rtsp, label):
    for path in ("Primary", "Secondary"):
        res = probe(admin_url("127.0.0.1", rtsp, path))
        check("%s: ffprobe decodes /%s" % (label, path), res[0] is not None, res[-1] + run.text()[-1500:])


def first_idr_after_play(rtsp):
    """Seconds from the PLAY answer to the first RTP packet of an IDR picture."""
    c = Client(rtsp)
    try:
        c.request("DESCRIBE", "/Primary", ["Accept: application/sdp"])
        c.response(20)
        c.request("SETUP", "/Primary/trackID=0", ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"])
        r = c.response(20)
        sess = r[1].get("session", "").split(";")[0] if r else ""
        c.request("PLAY", "/Primary", ["Session: " + sess, "Range: npt=0.000-"])
        r = c.response(20)
        if not r or r[0] != 200:
            return None
        t0 = time.monotonic()
        while time.monotonic() - t0 < 20:
            p = c.packet(20)
            if p is None:
                return None
            ch, d = p
            if ch != 0 or len(d) < 16:
                continue
            nal = d[12] & 0x1F
            if nal == 5 or nal == 7 or (nal == 28 and (d[13] & 0x1F) == 5) or (nal == 24 and (d[15] & 0x1F) in (5, 7)):
                return time.monotonic() - t0
        return None
    finally:
        c.close()


def run_model(mac, name, kind, abort=False, first_picture=False):
    label = "%s (%s)" % (name, kind)
    fields = ["VID_IINTERVAL=150", "NET_USERTSPAUTH=0"] if first_picture else []
    root, http, https, rtsp = make_root(mac, *fields)
    run = Run(root)
    try:
        run.start()
        m = run.wait_for(r"^camera: eth0 is host interface (\S+), address ([0-9.]+); try (rtsp://\S+/Primary) "
                         r"(rtsp://\S+/Secondary)")
        check("%s: start line names the interface, address and stream URLs" % label,
              m is not None and m.group(3).endswith(":%d/Primary" % rtsp), run.text()[-2000:])
        check("%s: model chosen by the boot environment" % label,
              run.wait_for(r"Model \[%s\]" % name, 10) is not None, run.text()[-1000:])
        if not run.wait_for(r"===> START", 120):
            check("%s: starts" % label, False, run.text()[-3000:])
            return
        probe_both(run, rtsp, label)

        if abort:
            pid = run.app_pid()
            check("watchdog: the application runs under the supervisor", pid is not None)
            if pid:
                os.kill(pid, signal.SIGABRT)
                check("watchdog: the end by SIGABRT is logged with its status",
                      run.wait_for(r"^supervise: ipcam_app ended by signal 6 \(SIGABRT, status 134\)", 60)
                      is not None, run.text()[-2000:])
                again = run.wait_for(r"===> START", 120, run.text().find("ended by signal 6"))
                check("watchdog: the application starts again", again is not None and run.app_pid() != pid,
                      run.text()[-2000:])
                probe_both(run, rtsp, label + " after the abort")
        if first_picture:
            # Channels no source feeds (third and fourth encoder streams, the
            # audio-only channel) refuse DESCRIBE as channels without media do.
            for path, want in (("/Primary", 200), ("/Secondary2", 503), ("/Secondary3", 503), ("/audio", 503),
                               ("/Secondary2+audio", 503)):
                c = Client(rtsp)
                try:
                    c.request("DESCRIBE", path, ["Accept: application/sdp"])
                    r = c.response(20)
                finally:
                    c.close()
                check("DESCRIBE %s: %d" % (path, want), r is not None and r[0] == want, str(r and r[:2]))
            waits = [first_idr_after_play(rtsp) for _ in range(3)]
            print("first IDR picture after PLAY (GOP of 5 s): %s" %
                  ", ".join("%.3f s" % w if w is not None else "none" for w in waits))
            # Without the request a client waits up to the whole GOP (5 s) for
            # its first picture; checked loosely, as the machine may be busy
            # (the encoder's answer to the request is tested exactly in
            # test_media_pipeline).
            check("every new client gets an IDR picture well within the GOP after PLAY",
                  all(w is not None and w < 3.0 for w in waits), str(waits))
        rc = run.stop()
        check("%s: SIGTERM to the run script stops it" % label, rc == 130, str(rc))
        if not abort:
            check("%s: no supervisor message before the stop" % label, "supervise:" not in run.text(),
                  run.text()[-1000:])
    finally:
        run.cleanup()


def main(models, **options):
    """Runs each (mac, name, kind) of models; the test's exit code."""
    try:
        for mac, name, kind in models:
            run_model(mac, name, kind, **options)
    finally:
        shutil.rmtree(rtsp_client.WORK, ignore_errors=True)
    print("%d failed" % len(failures))
    return 1 if failures else 0
