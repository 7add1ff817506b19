"""RTP time stamps of the live streams follow the sensor's frame grid.

Each picture is stamped with its capture time in the picture source, so the
time stamps of consecutive pictures of a stream differ by a whole number of
frame periods of the sensor (3,000 ticks of the 90 kHz clock at 30 frames/s),
however late a picture is encoded or sent: a picture the machine is too busy
for is skipped (a step of 6,000 or 9,000), never moved. The pictures of the
thermal path (both streams of a thermal-only model, the secondary stream of a
visible and thermal one) are stamped on a frame grid of their own alike. ipcam_app runs under
a fresh device root with free loopback ports; a scripted RTSP client plays
both streams over TCP and reads the time stamps of 90 pictures of each.

The sender reports pair a wall-clock time with the media time of the same
instant (the instant the last key picture was taken, not the moment it was
sent): between two reports both clocks advance alike, so a receiver's
timeline does not jump at each report however long an encode took.

Held up (the whole process stopped for a moment), the sensor loses the
frames of that time and goes on with the frame now due: no picture is ever
stamped ahead of the monotonic clock (the client reads the same clock), which
would move every later picture and the sender reports with it.
"""
import os
import shutil
import signal
import sys
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import App  # noqa: E402
from rtsp_client import Client, check, rtp_fields, run, setup_tcp, summary  # noqa: E402
from run_app import make_root  # noqa: E402

# The default model (1080p visible sensor at 30 frames/s and the thermal core),
# the 5 MP visible model (30 frames/s as well), the thermal-only RNV4410-PD-71
# (both streams come from the thermal path) and the RN4450-PD (visible and
# thermal; its secondary stream comes from the thermal path).
MODELS = [("00:1C:63:D6:00:01", "default model"), ("00:1C:63:00:00:01", "5 MP model"),
          ("00:1C:63:4A:00:01", "RNV4410-PD-71"), ("00:1C:63:D4:00:01", "RN4450-PD")]
TICKS_PER_FRAME = 90000 // 30
PICTURES = 90


def picture_stamps(port, path, count, seconds=240):
    """RTP time stamps of `count` consecutive pictures of path, or fewer when
    the stream gave no more within `seconds`. Stream control starts a stream
    anew at its first key picture after start-up (closing the sessions
    opened before it): a session closed before its first picture is opened
    again."""
    end = time.time() + seconds
    while True:
        stamps, err = session_stamps(port, path, count, end)
        if stamps or time.time() >= end:
            return stamps, err
        time.sleep(0.1)


def play(c, path):
    """DESCRIBE, SETUP over TCP and PLAY of path: "" once it plays, else what
    failed."""
    d, s = setup_tcp(c, path)
    if not d or d[0] != 200 or not s or s[0] != 200:
        return "DESCRIBE/SETUP: %r %r" % (d and d[3], s and s[3])
    session = s[1].get("session", "").split(";")[0]
    c.request("PLAY", path, ["Session: " + session, "Range: npt=0.000-"])
    r = c.response()
    if not r or r[0] != 200:
        return "PLAY: %r" % (r and r[3])
    return ""


def packets(c, end):
    """The interleaved packets (channel, payload) that come before end; stops
    when none comes, raises EOFError when the server closes."""
    while time.time() < end:
        p = c.packet(timeout=max(0.1, end - time.time()))
        if p is None:
            return
        yield p


def pictures(c, end):
    """RTP time stamps of the pictures of channel 0, one per picture."""
    last = None
    for ch, pkt in packets(c, end):
        if ch != 0 or len(pkt) < 12:
            continue  # RTCP, or another track
        ts = rtp_fields(pkt)[3]
        if ts != last:
            last = ts
            yield ts


def session_stamps(port, path, count, end):
    c = Client(port)
    try:
        err = play(c, path)
        if err:
            return None, err
        stamps = []
        try:
            for ts in pictures(c, end):
                stamps.append(ts)
                if len(stamps) == count:
                    break
        except EOFError:
            return stamps, "the server closed the connection after %d pictures" % len(stamps)
        return stamps, ""
    finally:
        c.close()


def collect(port, path, items, count, seconds=120):
    """The first `count` things items(c) yields once path plays on a new
    connection c (fewer when the stream ends first). A session closed before
    it gave anything (stream control starting the stream anew) is opened
    again."""
    end = time.time() + seconds
    while True:
        out, closed = collect_once(port, path, items, count)
        if out or not closed or time.time() >= end:
            return out
        time.sleep(0.1)


def collect_once(port, path, items, count):
    c = Client(port)
    out = []
    try:
        if play(c, path):
            return out, False
        try:
            for x in items(c):
                out.append(x)
                if len(out) == count:
                    break
        except EOFError:
            return out, True
        return out, False
    finally:
        c.close()


def stamps_after_pause(app, port, path, pause=1.5, before=10, after=60, seconds=120):
    """[(RTP time stamp, the 90 kHz monotonic clock when it was read)] of
    `after` pictures of path, received after ipcam_app was stopped for `pause`
    seconds once `before` pictures had come."""
    def items(c):
        for seen, ts in enumerate(pictures(c, time.time() + seconds), 1):
            if seen == before:
                os.kill(app.proc.pid, signal.SIGSTOP)
                try:
                    time.sleep(pause)
                finally:
                    os.kill(app.proc.pid, signal.SIGCONT)
            elif seen > before:
                yield ts, int(time.monotonic() * 90000) & 0xFFFFFFFF
    return collect(port, path, items, after)


def check_pause(name, app, rtsp):
    got = stamps_after_pause(app, rtsp, "/Primary")
    check("%s: 60 pictures received after the process was held up" % name, len(got) == 60, str(len(got)))
    ahead = [((ts - now) & 0xFFFFFFFF) for ts, now in got]
    ahead = [a for a in ahead if 90 < a < 0x80000000]  # more than 1 ms ahead of the clock
    check("%s: no picture is stamped ahead of the clock after a hold-up" % name, got and not ahead,
          "ahead by %s ticks" % ahead[:10])


def sender_reports(port, path, count, seconds=120):
    """(NTP seconds, RTP time) of the first `count` sender reports of path."""
    def items(c):
        for ch, pkt in packets(c, time.time() + seconds):
            if ch == 1 and len(pkt) >= 28 and pkt[1] == 200:
                ntp = int.from_bytes(pkt[8:12], "big") + int.from_bytes(pkt[12:16], "big") / 2 ** 32
                yield ntp, int.from_bytes(pkt[16:20], "big")
    return collect(port, path, items, count)


def check_reports(name, reports):
    check("%s: three sender reports received" % name, len(reports) == 3, str(reports))
    drift = [abs((n2 - n1) - ((r2 - r1) & 0xFFFFFFFF) / 90000.0) for (n1, r1), (n2, r2) in zip(reports, reports[1:])]
    check("%s: between sender reports wall clock and media time advance alike (within 10 ms)" % name,
          len(drift) == 2 and max(drift) < 0.010, " ".join("%.4f" % d for d in drift))


def main():
    # The next model's device root is made while the current one plays.
    with ThreadPoolExecutor(1) as maker:
        made = maker.submit(make_root, MODELS[0][0], "NET_USERTSPAUTH=0")
        try:
            for k, (_, name) in enumerate(MODELS):
                current, made = made.result(), None
                if k + 1 < len(MODELS):
                    made = maker.submit(make_root, MODELS[k + 1][0], "NET_USERTSPAUTH=0")
                check_model(name, current)
        finally:
            if made:  # made for a model that was not reached
                shutil.rmtree(made.result()[0], ignore_errors=True)
    return summary()


def check_model(name, made):
    root, _http, _https, rtsp = made
    app = App(root, rtsp)
    try:
        app.start()
        # Both streams and the sender reports are read at the same time:
        # each only waits for the camera's frames.
        with ThreadPoolExecutor(3) as pool:
            reports = pool.submit(sender_reports, rtsp, "/Primary", 3)
            stamps_of = {path: pool.submit(picture_stamps, rtsp, path, PICTURES)
                         for path in ("/Primary", "/Secondary")}
        for path in ("/Primary", "/Secondary"):
            stamps, err = stamps_of[path].result()
            check("%s %s: %d pictures received" % (name, path, PICTURES),
                  stamps is not None and len(stamps) == PICTURES, err or (stamps and len(stamps)))
            if not stamps or len(stamps) < 2:
                continue
            steps = [(b - a) & 0xFFFFFFFF for a, b in zip(stamps, stamps[1:])]
            odd = [s for s in steps if s == 0 or s % TICKS_PER_FRAME or s > 0x7FFFFFFF]
            check("%s %s: every step is a whole number of frame periods" % (name, path), not odd,
                  "steps off the grid: %s of %s" % (odd[:10], steps))
        check_reports(name, reports.result())
        check_pause(name, app, rtsp)
    finally:
        app.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    run(main)
