"""Helpers of the tests that kill settings_tool with SIGKILL in the middle of a
save and check what the next load sees: all of the old settings or all of the
new ones, never a mix."""
import concurrent.futures
import os
import shutil
import signal
import subprocess
import tempfile
import time

BUILD = os.environ.get("IPCAM_BUILD", "build")
TOOL = os.path.join(BUILD, "tools", "settings_tool")


def run_tool(root, *args):
    p = subprocess.run([TOOL, "--root", root, "--no-pause", *args], capture_output=True, text=True, timeout=120)
    if p.returncode != 0:
        raise AssertionError("settings_tool %s rc=%d\n%s\n%s" % (" ".join(args)[:200], p.returncode,
                                                                 p.stdout[-2000:], p.stderr[-3000:]))
    return p.stdout


def load(root):
    """The record as the next start sees it, NAME -> value."""
    out = run_tool(root, "--print", "--secrets")
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line and not line.startswith("INI_Init="))


def first_start(work, name, mac="00:1c:23:f5:10:20"):
    """A device root whose settings file holds the factory defaults."""
    root = os.path.join(work, name)
    os.makedirs(os.path.join(root, "boot"))
    with open(os.path.join(root, "boot", "env"), "w") as f:
        f.write("ethaddr=%s\n" % mac)
    subprocess.run([TOOL, "--root", root], capture_output=True, timeout=120)  # first start: reset, exit
    run_tool(root)
    return root


def kill_during(work, base, args, trigger, count, delay, pause_ms):
    """Copies base, runs the tool with args, kills it delay seconds after the
    count-th log line holding trigger; returns the folder and whether the tool
    was still running when killed."""
    root = tempfile.mkdtemp(prefix="run-", dir=work)
    shutil.rmtree(root)
    shutil.copytree(base, root)
    p = subprocess.Popen([TOOL, "--root", root, "--pause-ms", str(pause_ms), *args],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
    seen = 0
    for line in p.stderr:
        if trigger in line:
            seen += 1
            if seen == count:
                break
    time.sleep(delay)
    alive = p.poll() is None
    p.send_signal(signal.SIGKILL)
    p.wait(timeout=60)
    p.stderr.close()
    return root, alive


def check_kills(test, work, base, args, trigger, count, old, new, delays, pause_ms, reader=load):
    """Kills the tool once per delay; each time the next load (reader) must see
    old or new whole, and no journal or reset marker may stay behind."""
    outcomes = {"old": 0, "new": 0, "still running when killed": 0}

    def one(delay):
        root, alive = kill_during(work, base, args, trigger, count, delay, pause_ms)
        return root, alive, reader(root)

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        runs = list(pool.map(one, delays))
    for i, (root, alive, got) in enumerate(runs):
        if got == old:
            outcomes["old"] += 1
        elif got == new:
            outcomes["new"] += 1
        else:
            mixed = sorted(k for k in old if got.get(k) != old[k] and got.get(k) != new.get(k))
            from_old = sum(1 for k in old if old[k] != new.get(k) and got.get(k) == old[k])
            from_new = sum(1 for k in old if old[k] != new.get(k) and got.get(k) == new.get(k))
            test.fail("kill %d left a mix: %d fields old, %d new, neither: %s" % (i, from_old, from_new, mixed[:10]))
        outcomes["still running when killed"] += alive
        test.assertFalse(os.path.exists(os.path.join(root, "config", "config.journal")))
        test.assertFalse(os.path.exists(os.path.join(root, "config", "factory_reset.pending")))
        test.assertEqual(os.path.getsize(os.path.join(root, "config", "config.cfg")), 0x20000)
        shutil.rmtree(root)
    print("%s: %s" % (" ".join(args)[:40], outcomes))
    test.assertGreater(outcomes["still running when killed"], 0, "no kill landed while the tool was saving")
    return outcomes
