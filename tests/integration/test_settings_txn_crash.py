"""One request is one save: settings_tool runs the parameter API's SetParam
for the network selection (which applies the thermal and the network pages)
and a configuration restore (settings and user table), and is killed with
SIGKILL at random points of the save. After each kill the next load sees all
of the request or none of it: the settings (and the stored user table) are the
old ones or the new ones, never a mix."""
import os
import random
import shutil
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from settings_kill import check_kills, first_start, load, run_tool  # noqa: E402

PAUSE_MS = 2  # stretches every block write, so that kills land inside the save
RECORD, RECORD_SIZE, USERS_AT, USERS_SIZE = 0x4000, 37208, 0x1000, 0x440

# Fields of both pages the network selection applies, spread over many blocks.
NETWORK = ("action=writeparam&page=network&NET_THERMAL_TMAX=71&NET_THERMAL_E=0.9&NET_THERMAL_DRU=5"
           "&NET_THERMAL_ALARM_TIMEA=3&NET_THERMAL_TEMP_X03=7&NET_TTL=12&NET_DSCP=5&NET_DOMAINNAME=cam.example"
           "&NET_SNMPTRAPPORT=99&NET_REMOTETYPE=2&NET_KEEPALIVETIME=7&NET_RTPSESSIONIP=239.1.2.3"
           "&NET_DYNDNSID=someone&NET_SNMPPORT=1161")
PRESETS = ["ptz_preset%d_zoom=%d" % (n, n + 1) for n in range(256)] + ["SYS_TIMEZONE=3", "NET_TTL=9"]


def user(name, password, priority):
    return struct.pack("16s16sBB30s", name.encode(), password.encode(), 1, priority, b"")


def load_with_users(root):
    """The record as the next start sees it, and the stored user table."""
    got = load(root)  # the load completes an interrupted save first
    with open(os.path.join(root, "config", "config.cfg"), "rb") as f:
        f.seek(USERS_AT)
        got["stored user table"] = f.read(USERS_SIZE).hex()
    return got


class RequestInterrupted(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="ipcam-txn-crash-")
        cls.plain = first_start(cls.work, "plain")
        cls.rng = random.Random(23)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_network_selection_killed(self):
        done = os.path.join(self.work, "network")
        shutil.copytree(self.plain, done)
        self.assertIn("setparam=0", run_tool(done, "--setparam", NETWORK))
        old, new = load(self.plain), load(done)
        differ = {k for k in old if old[k] != new.get(k)}
        self.assertTrue({"NET_THERMAL_TMAX", "NET_THERMAL_E", "NET_TTL", "NET_DSCP"} <= differ, differ)
        # The load saves twice, the request's save is the third. The kill comes
        # while its journal or blocks are written, or shortly after.
        delays = [self.rng.uniform(0, 0.004 if i % 4 == 0 else 0.15) for i in range(16)]
        check_kills(self, self.work, self.plain, ["--setparam", NETWORK], "===> SAVE START", 3, old, new, delays,
                    PAUSE_MS)

    def test_restore_killed(self):
        # The image: every preset changed, and a user table with a new
        # administrator password and two more accounts.
        source = os.path.join(self.work, "source")
        shutil.copytree(self.plain, source)
        run_tool(source, *PRESETS)
        with open(os.path.join(source, "config", "config.cfg"), "rb") as f:
            f.seek(RECORD)
            record = f.read(RECORD_SIZE)
        table = user("admin", "N3w-admin", 0) + user("op", "op-pw", 2) + user("guest", "guest-pw", 3)
        image = os.path.join(self.work, "Config.img")
        with open(image, "wb") as f:
            f.write(record + table.ljust(1024, b"\0"))
        # The device before: its user table as the first start of the user
        # manager stores it (a request without a change starts the manager).
        base = os.path.join(self.work, "users")
        shutil.copytree(self.plain, base)
        self.assertIn("setparam=0", run_tool(base, "--setparam", "action=writeparam&page=user"))
        done = os.path.join(self.work, "restored")
        shutil.copytree(base, done)
        self.assertIn("restore=0", run_tool(done, "--restore", image))
        old, new = load_with_users(base), load_with_users(done)
        self.assertNotEqual(old["stored user table"], new["stored user table"])
        self.assertGreaterEqual(sum(1 for k in old if old[k] != new.get(k)), 250)
        # ~260 blocks and the user table, with a pause before each block write.
        delays = [self.rng.uniform(0, 0.004 if i % 4 == 0 else 270 * PAUSE_MS / 1000.0 * 1.3) for i in range(12)]
        check_kills(self, self.work, base, ["--restore", image], "===> SAVE START", 3, old, new, delays,
                    PAUSE_MS, reader=load_with_users)


if __name__ == "__main__":
    unittest.main(verbosity=2)
