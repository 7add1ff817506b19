#!/usr/bin/python3
"""Benchmark of the camera at idle: ipcam_app runs under a fresh device root
on loopback ports of its own with nobody watching; the CPU time it takes
(user + system, in cores), its resident memory and the busiest threads are
measured over a window. Afterwards ffprobe reads each live stream to show
that its picture size, frame rate and bit rate are what the settings ask.
Prints figures only, with what explains them: the machine (CPU model, cores,
load), and for each H.264 encoder x264's threads and CPU code paths and the
share of macroblocks that were marked constant and that x264 skipped without
analysis over the window (from <root>/tmp/venc<N>.stats).

  /usr/bin/python3 tests/bench/bench_idle.py [--build DIR] [--seconds 20] [--settle 10]
                                            [--models default,5mp]

Use an optimised build (cmake -B build-rel -DCMAKE_BUILD_TYPE=Release); a
sanitizer build measures the sanitizer. The figures of a busy machine are
higher than those of an idle one."""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
CLK_TCK = os.sysconf("SC_CLK_TCK")

# name: (MAC of the model, what it is)
MODELS = {
    "default": ("00:1C:63:D6:00:01", "the default model (imx307 visible 1080p + Lepton thermal)"),
    "5mp": ("00:1C:63:00:00:01", "the 5 MP visible model (PX410_EVK, imx335 2592x1944)"),
}


def cpu_ticks(pid):
    """utime + stime of the whole process (all its threads), in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def thread_ticks(pid):
    """{(tid, name): ticks} of every thread of the process."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        out[(tid, name)] = int(fields[11]) + int(fields[12])
    return out


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "?"


def encoder_stats(root):
    """{channel: {name: value}} from the encoders' statistics files."""
    out = {}
    for chn in range(4):
        try:
            with open(os.path.join(root, "tmp", "venc%d.stats" % chn)) as f:
                out[chn] = dict(item.partition("=")[::2] for item in f.read().split())
        except OSError:
            pass
    return out


def print_encoders(before, after):
    for chn in sorted(after):
        a, b = after[chn], before.get(chn, {})
        d = {k: int(a.get(k, 0)) - int(b.get(k, 0)) for k in ("pictures", "mbs", "constant", "skipped")}
        mbs = max(d["mbs"], 1)
        print("  venc%d %s: x264 threads %s (look-ahead %s), cpu %s" % (
            chn, a.get("size", "?"), a.get("threads", "?"), a.get("lookahead_threads", "?"), a.get("cpu", "?")))
        print("    %d pictures in the window: macroblocks marked constant %.1f %%, skipped without analysis %.1f %%"
              % (d["pictures"], 100.0 * d["constant"] / mbs, 100.0 * d["skipped"] / mbs))


def stream_figures(url, seconds):
    """(codec, profile and level, width, height, frames/s, kbit/s) of the
    first video stream of url from ffprobe: the stream's size, then its
    packets over `seconds`."""
    p = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                        "-show_entries", "stream=codec_name,profile,level,width,height", "-of", "default=nw=1",
                        url], capture_output=True, text=True, timeout=120)
    kv = dict(line.partition("=")[::2] for line in p.stdout.splitlines())
    level = kv.get("level", "?")
    level = "%d.%d" % divmod(int(level), 10) if level.isdigit() else level
    head = [kv.get("codec_name", "?"), kv.get("width", "0"), kv.get("height", "0")]
    kind = "%s %s" % (kv.get("profile", "?"), level)
    p = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                        "-read_intervals", "%%+%d" % seconds, "-show_entries", "packet=pts_time,size",
                        "-of", "compact=p=0", url], capture_output=True, text=True, timeout=120 + seconds)
    pts, size = [], 0
    for line in p.stdout.splitlines():
        kv = dict(f.partition("=")[::2] for f in line.split("|"))
        try:
            t, n = float(kv.get("pts_time", "")), int(kv.get("size", ""))
        except ValueError:
            continue
        pts.append(t)
        size += n
    pts.sort()
    span = pts[-1] - pts[0] if len(pts) > 1 else 0.0
    fps = (len(pts) - 1) / span if span > 0 else 0.0
    kbps = size * 8 / span / 1000 if span > 0 else 0.0
    return head[0], kind, int(head[1] or 0), int(head[2] or 0), fps, kbps


def bench(build, key, seconds, settle, probe_seconds):
    os.environ.setdefault("IPCAM_BUILD", build)
    os.environ.setdefault("IPCAM_SOURCE", SOURCE)
    sys.path.insert(0, os.path.join(SOURCE, "tests", "integration", "lib"))
    from itest_common import App  # noqa: E402
    from run_app import make_root  # noqa: E402
    import shutil

    mac, what = MODELS[key]
    os.environ["IPCAM_SNTP"] = "off"
    root, _http, _https, rtsp = make_root(mac, "NET_USERTSPAUTH=0")
    app = App(root, rtsp)
    try:
        app.start()
        pid = app.proc.pid
        time.sleep(settle)  # start-up work (settings, first key pictures) is not idle
        l0, e0 = os.getloadavg()[0], encoder_stats(root)
        w0, c0, t0 = time.monotonic(), cpu_ticks(pid), thread_ticks(pid)
        time.sleep(seconds)
        w1, c1, t1 = time.monotonic(), cpu_ticks(pid), thread_ticks(pid)
        l1, e1 = os.getloadavg()[0], encoder_stats(root)
        cores = (c1 - c0) / CLK_TCK / (w1 - w0)
        print("%s: %s" % (key, what))
        print("  idle: %.3f of a core over %.0f s (CPU time of the process, user + system), RSS %.0f MiB, "
              "%d threads; load %.1f -> %.1f" % (cores, w1 - w0, rss_mib(pid), len(t1), l0, l1))
        busy = sorted(((t1[k] - t0.get(k, 0), k[1]) for k in t1), reverse=True)[:6]
        print("  busiest threads: " + ", ".join("%s %.3f" % (n, d / CLK_TCK / (w1 - w0)) for d, n in busy if d))
        print_encoders(e0, e1)
        for path in ("Primary", "Secondary"):
            codec, kind, w, h, fps, kbps = stream_figures("rtsp://127.0.0.1:%d/%s" % (rtsp, path), probe_seconds)
            print("  %-9s %s (%s) %dx%d, %.2f frames/s, %.0f kbit/s" % (path, codec, kind, w, h, fps, kbps))
        return cores
    finally:
        app.stop()
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SOURCE, "build-rel"))
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--settle", type=int, default=10)
    ap.add_argument("--probe-seconds", type=int, default=8)
    ap.add_argument("--models", default="default,5mp")
    a = ap.parse_args()
    print("bench_idle: %s; %s, %d cores, load %.1f at start"
          % (os.path.abspath(a.build), cpu_model(), os.cpu_count(), os.getloadavg()[0]))
    for key in a.models.split(","):
        bench(os.path.abspath(a.build), key, a.seconds, a.settle, a.probe_seconds)


if __name__ == "__main__":
    main()
