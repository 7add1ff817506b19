"""A save of the settings file is all or nothing: settings_tool runs the real
save path (a factory reset, and a change of fields on every page) and is killed
with SIGKILL at random points of the save, 50 times. After each kill the next
load sees either the old record or the new one, field for field, never a mix,
and leaves neither the journal nor the reset marker behind."""
import os
import random
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from settings_kill import check_kills, first_start, load, run_tool  # noqa: E402

KILLS = 50
PAUSE_MS = 1  # stretches every block write, so that kills land inside the save

# A change on every page: one field in each PTZ preset (a block each) and
# fields of the system, video, audio, network, ETC and thermal pages.
CHANGE = ["ptz_preset%d_zoom=%d" % (n, n + 1) for n in range(256)] + [
    "SYS_TIMEZONE=3", "VID_QUALITY=2", "AUD_GAIN=10", "NET_RTSPPORT=8554", "NET_HTTPPORT=8080",
    "NET_SSH_PORT=2022", "NET_MTUSIZE=1400", "NET_TTL=9", "ETC_PANASG_IRISLEVEL=300", "NET_THERMAL_TMAX=50"]


class SaveInterrupted(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="ipcam-crash-")
        # Device root with the factory defaults, and one with the change saved.
        cls.plain = first_start(cls.work, "plain")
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

    def check_kills(self, base, args, trigger, count, old, new, kills):
        # The save writes ~270 blocks with a pause of PAUSE_MS before each; the
        # kill comes at a random moment of it (or just after it); every fifth
        # one within the first milliseconds, while the journal is written.
        delays = [self.rng.uniform(0, 0.003 if i % 5 == 0 else 270 * PAUSE_MS / 1000.0 * 1.3) for i in range(kills)]
        check_kills(self, self.work, base, args, trigger, count, old, new, delays, PAUSE_MS)

    def test_factory_reset_killed(self):
        # SysFactoryReset logs this line just before the reset writes anything.
        self.check_kills(self.changed, ["--factory-reset", "0"], "SysFactory Reset", 1, self.custom,
                         self.after_reset, KILLS * 3 // 5)

    def test_page_change_killed(self):
        # The load and the tool's first save come first; the change is the third save.
        self.check_kills(self.plain, CHANGE, "===> SAVE DONE", 2, self.defaults, self.custom, KILLS * 2 // 5)


if __name__ == "__main__":
    unittest.main(verbosity=2)
