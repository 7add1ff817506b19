"""A save of the settings file is all or nothing: settings_tool runs the real
save path (a factory reset, and a change of fields on every page) and is killed
with SIGKILL at random points of the save, 50 times. After each kill the next
load sees either the old record or the new one, field for field, never a mix,
and leaves neither the journal nor the reset marker behind."""
import concurrent.futures
import os
import random
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ.get("IPCAM_BUILD", "build")
TOOL = os.path.join(BUILD, "tools", "settings_tool")
KILLS = 50
PAUSE_MS = 1  # stretches every block write, so that kills land inside the save

# A change on every page: one field in each PTZ preset (a block each) and
# fields of the system, video, audio, network, ETC and thermal pages.
CHANGE = ["ptz_preset%d_zoom=%d" % (n, n + 1) for n in range(256)] + [
    "SYS_TIMEZONE=3", "VID_QUALITY=2", "AUD_GAIN=10", "NET_RTSPPORT=8554", "NET_HTTPPORT=8080",
    "NET_SSH_PORT=2022", "NET_MTUSIZE=1400", "NET_TTL=9", "ETC_PANASG_IRISLEVEL=300", "NET_THERMAL_TMAX=50"]


def run_tool(root, *args):
    p = subprocess.run([TOOL, "--root", root, "--no-pause", *args], capture_output=True, text=True, timeout=120)
    if p.returncode != 0:
        raise AssertionError("settings_tool %s rc=%d\n%s" % (" ".join(args)[:200], p.returncode, p.stderr[-3000:]))
    return p.stdout


def load(root):
    """The record as the next start sees it, NAME -> value."""
    out = run_tool(root, "--print", "--secrets")
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line and not line.startswith("INI_Init="))


class SaveInterrupted(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="ipcam-crash-")
        # Device root with the factory defaults, and one with the change saved.
        cls.plain = os.path.join(cls.work, "plain")
        os.makedirs(os.path.join(cls.plain, "boot"))
        with open(os.path.join(cls.plain, "boot", "env"), "w") as f:
            f.write("ethaddr=00:1c:23:f5:10:20\n")
        subprocess.run([TOOL, "--root", cls.plain], capture_output=True, timeout=120)  # first start: reset, exit
        run_tool(cls.plain)
        cls.changed = os.path.join(cls.work, "changed")
        shutil.copytree(cls.plain, cls.changed)
        run_tool(cls.changed, *CHANGE)
        cls.reset = os.path.join(cls.work, "reset")
        shutil.copytree(cls.changed, cls.reset)
        run_tool(cls.reset, "--factory-reset", "0")
        cls.defaults = load(cls.plain)
        cls.custom = load(cls.changed)
        cls.after_reset = load(cls.reset)
        differ = [k for k in cls.defaults if cls.defaults[k] != cls.custom.get(k)]
        assert len(differ) >= 260, "the change must touch most presets and every page (%d fields)" % len(differ)
        cls.rng = random.Random(18)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def kill_during(self, base, args, trigger, count, delay):
        """Copies base, runs the tool with args, kills it at a random moment after the
        count-th log line holding trigger (the start of the large save); returns
        the folder and whether the tool was still running when killed."""
        root = tempfile.mkdtemp(prefix="run-", dir=self.work)
        shutil.rmtree(root)
        shutil.copytree(base, root)
        p = subprocess.Popen([TOOL, "--root", root, "--pause-ms", str(PAUSE_MS), *args],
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

    def check_kills(self, base, args, trigger, count, old, new, kills):
        outcomes = {"old": 0, "new": 0, "still running when killed": 0}
        # The save writes ~270 blocks with a pause of PAUSE_MS before each; the
        # kill comes at a random moment of it (or just after it); every fifth
        # one within the first milliseconds, while the journal is written.
        delays = [self.rng.uniform(0, 0.003 if i % 5 == 0 else 270 * PAUSE_MS / 1000.0 * 1.3) for i in range(kills)]
        def one(delay):
            root, alive = self.kill_during(base, args, trigger, count, delay)
            return root, alive, load(root)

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
                self.fail("kill %d left a mix: %d fields old, %d new, neither: %s" % (i, from_old, from_new, mixed[:10]))
            outcomes["still running when killed"] += alive
            self.assertFalse(os.path.exists(os.path.join(root, "config", "config.journal")))
            self.assertFalse(os.path.exists(os.path.join(root, "config", "factory_reset.pending")))
            self.assertEqual(os.path.getsize(os.path.join(root, "config", "config.cfg")), 0x20000)
            shutil.rmtree(root)
        print("%s: %s" % (" ".join(args)[:40], outcomes))

    def test_factory_reset_killed(self):
        # SysFactoryReset logs this line just before the reset writes anything.
        self.check_kills(self.changed, ["--factory-reset", "0"], "SysFactory Reset", 1, self.custom,
                         self.after_reset, KILLS * 3 // 5)

    def test_page_change_killed(self):
        # The load and the tool's first save come first; the change is the third save.
        self.check_kills(self.plain, CHANGE, "===> SAVE DONE", 2, self.defaults, self.custom, KILLS * 2 // 5)


if __name__ == "__main__":
    unittest.main(verbosity=2)
