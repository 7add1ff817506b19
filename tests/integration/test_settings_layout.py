"""Reads the settings file that the application code writes on a first start,
with a reader of its own (offsets and values taken from the documented record
layout, not from the C++ headers), for several models; checks block-wise saving
with strace and the needInit reset."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ.get("IPCAM_BUILD", "build")
TOOL = os.path.join(BUILD, "tools", "settings_tool")
REC = 0x4000          # record offset in the file
FILE_SIZE = 0x20000
RECORD_SIZE = 37208


def run_tool(root, *args, check_rc=None):
    p = subprocess.run([TOOL, "--root", root, "--no-pause", *args], capture_output=True, text=True, timeout=120)
    if check_rc is not None and p.returncode != check_rc:
        raise AssertionError("settings_tool rc=%d\n%s\n%s" % (p.returncode, p.stdout, p.stderr[-3000:]))
    return p


class Record:
    def __init__(self, data):
        self.file = data
        self.r = data[REC:REC + RECORD_SIZE]

    def u8(self, off): return self.r[off]
    def u16(self, off): return struct.unpack_from("<H", self.r, off)[0]
    def i16(self, off): return struct.unpack_from("<h", self.r, off)[0]
    def u32(self, off): return struct.unpack_from("<I", self.r, off)[0]
    def i32(self, off): return struct.unpack_from("<i", self.r, off)[0]
    def dbl(self, off): return struct.unpack_from("<d", self.r, off)[0]
    def text(self, off, n): return self.r[off:off + n].split(b"\0")[0].decode("latin-1")


def ip(a, b, c, d): return a << 24 | b << 16 | c << 8 | d


# Per model: MAC byte 3, thermal sensor, default resolution codes, default video
# modes, model id, image sensor id.
MODELS = {
    "KT5503-VL": dict(mac=0xF5, sensor=0x21000002, res=(8, 8), modes=(4, 3), model_id=0x1001, image=0x10001002),
    "KT5501-VL": dict(mac=0x1A, sensor=0x24000001, res=(8, 8), modes=(4, 3), model_id=0x100E, image=0x10001002),
    "RNV4410-PD-71": dict(mac=0x4A, sensor=0x22000002, res=(8, 8), modes=(3, 3), model_id=0x1005, image=0x10001002),
    "QS5503-TR": dict(mac=0xD6, sensor=0x21000002, res=(8, 8), modes=(4, 1), model_id=0x100F, image=0x10001002),
}


class SettingsFile(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="ipcam-settings-")
        os.makedirs(os.path.join(self.root, "boot"))
        self.cfg = os.path.join(self.root, "config", "config.cfg")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def set_mac(self, byte3):
        with open(os.path.join(self.root, "boot", "env"), "w") as f:
            f.write("ethaddr=00:1c:23:%02x:10:20\n" % byte3)

    def read(self):
        with open(self.cfg, "rb") as f:
            return Record(f.read())

    def first_start(self):
        p = run_tool(self.root, check_rc=0)
        self.assertNotIn("INI_Init=", p.stdout, "the first start must end the process after the reset")
        self.assertEqual(os.path.getsize(self.cfg), FILE_SIZE)
        p = run_tool(self.root, check_rc=0)
        self.assertIn("INI_Init=1", p.stdout)

    def check_common(self, r, m):
        self.assertEqual(len(r.file), 131072)
        self.assertEqual(r.file[:0x1000], bytes(0x1000))
        self.assertEqual(r.file[0xD158:], bytes(FILE_SIZE - 0xD158))
        self.assertEqual(r.file[0x1000:0x1040], bytes(64), "no user table written by the settings code")
        # header
        self.assertEqual(r.r[0:2], b"\x5a\xa5")
        key = b"\x21\x11" if m["sensor"] == 0x24000001 else b"\x20\x01"
        self.assertEqual(r.r[2:4], key)
        # system page
        self.assertEqual(r.u8(4), 0)
        self.assertEqual(r.u8(5), 0)  # kept by the reset from the new (zero) file
        self.assertEqual(r.u8(7), m["model_id"] & 0xFF)
        self.assertEqual(r.u8(56), 1)
        self.assertEqual(r.u8(57), 69)
        self.assertEqual(r.u8(59), 1)
        self.assertNotEqual(r.text(60, 64), "")
        self.assertEqual(r.r[145:192], bytes(47))
        # video page
        self.assertEqual(r.r[288:300], bytes([0, 0, 255, 255]) * 3)
        self.assertEqual((r.u8(312), r.u8(313), r.u8(314), r.u8(315)), (1, m["res"][0], 0, 5))
        self.assertEqual(r.u16(316), 2048 if m["mac"] == 0xD6 else 6144)
        self.assertEqual((r.u8(318), r.u8(319)), (30, 5))
        self.assertEqual(r.r[320:374], b"\xff" * 54)
        self.assertEqual(r.u16(374), 8000)
        self.assertEqual(r.r[376:380], bytes([50, 50, 50, 50]))
        self.assertEqual((r.u16(384), r.u16(386), r.u8(389)), (5, 1, 2))
        self.assertEqual((r.u8(394), r.u8(396), r.u8(397), r.u8(399), r.u16(400), r.u8(402)),
                         (1, 1, m["res"][1], 5, 1024, 30))
        self.assertEqual((r.u16(404), r.u8(408), r.u8(409), r.u16(412)), (608, 1, 1, 32))
        self.assertEqual((r.u8(414), r.u8(415)), (1, 1))  # both profiles load as 1
        self.assertEqual(r.u8(419), 1)
        self.assertEqual((r.u8(459), r.u8(460), r.u8(465), r.u16(468), r.u16(470), r.u8(472), r.u8(474)),
                         (1, 1, 5, 512, 512, 30, 1))
        # audio page
        self.assertEqual((r.u8(483), r.u16(484), r.u16(486), r.u8(497), r.u16(498)), (25, 1, 2280, 3, 30))
        # network page
        self.assertEqual(r.u8(522), 1)
        self.assertEqual((r.u32(524), r.u32(528), r.u32(532)),
                         (ip(192, 168, 0, 100), ip(192, 168, 0, 1), ip(255, 255, 255, 0)))
        self.assertEqual(r.u8(537), 255)
        self.assertEqual((r.u16(538), r.u8(542), r.u16(544)), (1500, 1, 8022))
        self.assertEqual(r.u32(572), ip(192, 168, 10, 48))
        self.assertEqual((r.u32(640), r.u32(644)), (ip(224, 10, 0, 0), ip(224, 10, 0, 1)))
        self.assertEqual((r.u8(657), r.u16(658), r.u16(660), r.u8(662)), (6, 100, 2222, 0))
        self.assertEqual(r.r[668:685], b" Not RegisteredA\0")
        self.assertEqual((r.u16(738), r.u16(838), r.u16(1090)), (80, 554, 443))
        self.assertEqual((r.u8(860), r.text(896, 32)), (2, "ch0.sdp"))
        self.assertEqual((r.u16(936), r.u16(938), r.u16(1008), r.u16(1010), r.u8(1012)), (162, 161, 2222, 2222, 1))
        self.assertEqual((r.u8(1086), r.u8(1087), r.u8(1088)), (1, 1, 1))
        self.assertEqual((r.u32(1704), r.u32(1708), r.u8(1712)), (1025, 1026, 64))
        # serial page
        self.assertEqual(r.r[1780:1800], bytes([0, 0, 7, 6, 3, 3, 0, 0, 0, 0, 88, 1, 3, 1, 1, 0, 1, 1, 0, 5]))
        self.assertEqual(r.u16(1800), 0xF619)
        self.assertEqual(r.r[1803:1814], bytes([1] * 9 + [75, 70]))
        self.assertEqual(r.r[1828:2852], b"\x01" * 1024)
        # event page
        self.assertEqual((r.u8(2862), r.u8(2863), r.u8(2865), r.u8(2866)), (1, 1, 0, 2))
        self.assertEqual(r.r[2884:2892], bytes([1, 0, 0, 0, 1, 0, 0, 0]))
        self.assertEqual((r.u16(3158), r.u16(3352), r.u16(3356), r.u16(3358)), (25, 21, 10, 300))
        self.assertEqual((r.u16(3542), r.u8(3544), r.u8(3545), r.u8(3546)), (60, 4, 1, 1))
        self.assertEqual((r.text(3548, 64), r.text(3612, 64), r.text(3676, 64)), ("0.0.0.0", "admin", "wvk70396"))
        self.assertEqual((r.u16(3740), r.text(3742, 32), r.text(3774, 28)), (7001, "ThermalEvent", "area1"))
        self.assertEqual((r.u8(3866), r.u8(3870), r.u8(3875)), (1, 1, 1))
        # display page
        self.assertEqual(r.r[3928:3935], bytes([0, 0, 0, 0, 1, 1, 0]))
        # record page
        self.assertEqual((r.u8(3970), r.u8(4234), r.u8(4303), r.u8(4312), r.u8(4320), r.u8(4327)), (1, 3, 2, 1, 1, 2))
        self.assertEqual(r.r[4416:4800], bytes(384))
        # camera page: the model's image sensor and the image-settings defaults
        self.assertEqual(r.u32(4800), m["image"])
        self.assertEqual(r.u32(4804), 0)
        expect = {4813: 30, 4814: 7, 4820: 1, 4824: 128, 4825: 128, 4826: 128, 4827: 128, 4836: 60, 4840: 30,
                  4925: 105, 4928: 11, 4929: 5, 4934: 1, 4935: 1, 4937: 4, 4938: 3, 4950: 50, 5060: 1, 5065: 7,
                  5066: 40, 5067: 5, 5068: 4, 5069: 8, 5072: 4, 5073: 8, 5076: 4, 5077: 8, 5080: 4, 5081: 8,
                  5084: 15, 5088: 15, 5092: 15, 5096: 15}
        for j in range(4):
            for i in range(4):
                expect[5100 + 8 * j + i] = 128
        expect[5055] = 0
        # The reset keeps the new file's sensor id 0, so the next load puts in the
        # whole image-settings block (manual exposure off, value 0 included).
        for off in range(4808, 5388):
            self.assertEqual(r.u8(off), expect.get(off, 0), "camera byte %d" % off)
        # PTZ page
        self.assertEqual(r.u32(5824), 0x10203040)
        self.assertEqual(r.r[5828:5828 + 256 * 80], bytes(256 * 80))
        self.assertEqual((r.i32(26308), r.i32(26312), r.i32(26316), r.u32(26320)), (0, -1, -1, 0x50607080))
        # ETC page
        self.assertEqual(r.r[26916:26925], bytes([10, 1, 0, 2, 6, 6, 6, 0, 0]))
        self.assertEqual(r.r[26944:26948], bytes([0, 0, 1, 0]))
        for n in range(4):
            b = 27404 + 176 * n
            self.assertEqual((r.i32(b), r.i32(b + 4)), (9000 * n, 9000 * (n + 1)))
            self.assertEqual((r.i32(b + 84), r.i32(b + 168)), (30, 30))
        for d in range(7):
            self.assertEqual(r.r[28108 + 32 * d:28108 + 32 * d + 24], b"\x01" * 24)
            self.assertEqual(r.r[26660 + 32 * d:26660 + 32 * d + 24], bytes(24))
        self.assertEqual(r.r[29372:29382], bytes([1, 0, 1, 0, 0, 2, 1, 0, 0, 0]))
        self.assertEqual(r.r[29396:29396 + 8 * 68], bytes(8 * 68))
        self.assertEqual(r.r[31756:31764], b"\x05" * 8)
        # thermal page: static defaults first, then what the sensor changes
        self.check_thermal(r, m)

    def check_thermal(self, r, m):
        s = m["sensor"]
        rbfo = {0x21000001: (979421.0, 2699.0, -177.791, 299.0),
                0x21000002: (979061.0, 2745.0, -194.755, 102.0)}.get(s, (1923.62279, 89.74771, 306.25, 6271.62721))
        self.assertEqual((r.dbl(36888), r.dbl(36896), r.dbl(36904), r.dbl(36912)), rbfo)
        self.assertEqual((r.dbl(36920), r.dbl(36928)), (1.0, 298.15))
        tatm = 300.0 if s == 0x24000001 else 298.15
        self.assertEqual((r.dbl(36936), r.dbl(36992)), (tatm, tatm))
        self.assertEqual((r.u8(36960), r.u8(36961)), (1, 0))
        self.assertEqual((r.dbl(36968), r.dbl(36976)), (1.0, 1.0))
        self.assertEqual(r.dbl(36984), 0.4 if s >> 24 == 0x22 else 298.15)
        self.assertEqual(struct.unpack_from("<6i", r.r, 37008), (180, 150, 3, 3, 100, 20))
        pts = {0x21000001: (10, 20, 20, 20), 0x22000001: (40, 48, 60, 60), 0x22000002: (64, 64, 100, 100),
               0x24000001: (44, 44, 64, 64)}.get(s)
        for k in range(10):
            x, y = r.u16(37032 + 6 * k), r.u16(37034 + 6 * k)
            if pts:
                self.assertEqual((x, y), (pts[0] * (k % 5) + pts[1], pts[2] * (k // 5) + pts[3]))
            else:
                self.assertEqual((x, y), ([20, 50, 80, 110, 140][k % 5], 30 if k < 5 else 80))
            self.assertEqual(r.u8(37037 + 6 * k), 0)
        ov = {0x21000001: (157, 543, 1260, 298, 273, 53, 70, 113), 0x21000002: (60, 442, 1260, 298, 444, 166, 70, 113),
              0x22000001: (0, 305, 1260, 298, 619, 242, 70, 113), 0x22000002: (67, 256, 480, 360, 19, 234, 30, 120),
              0x24000001: (124, 381, 1260, 298, 444, 166, 70, 113)}[s]
        self.assertEqual((r.u16(37094), r.u16(37098)), ov[0:2])  # MV, MH
        self.assertEqual((r.u16(37092), r.u16(37096)), (0, 0))
        self.assertEqual((r.i16(37190), r.i16(37192), r.i16(37194), r.i16(37196)), ov[2:6])
        self.assertEqual((r.u32(37176), r.u32(37180)), ov[6:8])
        self.assertEqual((r.i32(37104), r.i32(37108), r.dbl(37112)), (34, 17, 0.0))
        self.assertEqual((r.dbl(37128), r.dbl(37136), r.dbl(37144), r.dbl(37152)), (50.0, 0.0, -10.0, 140.0))
        self.assertEqual((r.u8(37162), r.u8(37163), r.u8(37168)), (1, 2, 1))
        self.assertEqual((r.u8(37169), r.u8(37170)), m["modes"])
        self.assertEqual((r.u8(37172), r.u8(37173), r.u8(37174)), (1, 50, 50))
        self.assertEqual((r.u8(37186), r.u8(37187), r.u8(37188)), (1, 0, 0))
        self.assertEqual(r.u16(37198), 2 if m["mac"] == 0xD6 else 9)
        if s >> 24 == 0x22:
            self.assertEqual((r.u8(520), r.u8(1012)), (1, 1))

    def test_default_files_of_several_models(self):
        for name, m in MODELS.items():
            with self.subTest(model=name):
                shutil.rmtree(os.path.join(self.root, "config"), ignore_errors=True)
                self.set_mac(m["mac"])
                self.first_start()
                self.check_common(self.read(), m)

    def writes_to_settings(self, *assignments):
        """Runs the tool under strace; returns (offset, length) of every write to the settings file."""
        log = os.path.join(self.root, "strace.txt")
        # The leak checker stops the world with ptrace, which a traced process cannot.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        subprocess.run(["strace", "-f", "-o", log, "-e", "trace=openat,close,write,pwrite64,pwritev,writev",
                        TOOL, "--root", self.root, "--no-pause", *assignments], check=True, capture_output=True,
                       timeout=120, env=env)
        fds, writes = set(), []
        with open(log) as f:
            lines = f.readlines()
        for line in lines:
            parts = line.split(None, 1)
            if len(parts) < 2:
                continue
            call = parts[1]
            if call.startswith("openat(") and "config.cfg" in call and "= " in call:
                fd = int(call.rsplit("= ", 1)[1].split()[0])
                if fd >= 0:
                    fds.add(fd)
            elif call.startswith("close("):
                fds.discard(int(call[6:].split(")")[0]))
            elif call.startswith(("write(", "pwrite64(", "pwritev(", "writev(")):
                fd = int(call.split("(", 1)[1].split(",")[0])
                if fd in fds:
                    args = call.rsplit(")", 1)[0].split(", ")
                    writes.append((int(args[-1]), int(args[-2])) if call.startswith("pwrite64") else (None, None))
        return writes

    def test_tool_prints_and_sets_fields_of_a_file(self):
        self.set_mac(MODELS["KT5503-VL"]["mac"])
        self.first_start()
        out = subprocess.run([TOOL, self.cfg], capture_output=True, text=True, check=True).stdout
        lines = dict(l.split("=", 1) for l in out.splitlines())
        self.assertEqual((lines["NET_LOCALIP"], lines["NET_RTSPPORT"], lines["SYS_TIMEZONE"]),
                         ("192.168.0.100", "554", "69"))
        self.assertEqual(lines["EVT_RQVMSPASS"], "***", "passwords are masked unless asked for")
        subprocess.run([TOOL, self.cfg, "NET_RTSPPORT=8554", "SYS_SYSTEMID=cam 1"], check=True)
        r = self.read()
        self.assertEqual((r.u16(838), r.text(8, 16)), (8554, "cam 1"))
        before = self.read().file
        for bad in ("NO_SUCH=1", "NET_RTSPPORT=70000", "SYS_SYSTEMID=" + "x" * 16):
            p = subprocess.run([TOOL, self.cfg, bad], capture_output=True, text=True)
            self.assertEqual(p.returncode, 2, bad)
        self.assertEqual(self.read().file, before, "a refused value changes nothing")

    @unittest.skipUnless(shutil.which("strace"), "strace missing")
    def test_one_byte_change_writes_one_block(self):
        self.set_mac(MODELS["KT5503-VL"]["mac"])
        self.first_start()
        # VID_QUALITY at 315: block 256-319 of the record
        self.assertEqual(self.writes_to_settings("VID_QUALITY=3"), [(0x4000 + 256, 64)])
        self.assertEqual(self.read().u8(315), 3)
        self.assertEqual(self.writes_to_settings("VID_QUALITY=3"), [], "a save without a change writes nothing")
        # a two-byte field in the last, 24-byte block
        self.assertEqual(self.writes_to_settings("NET_THERMAL_IRAY_YUV_MODE=7"), [(0x4000 + 37184, 24)])
        self.assertEqual(self.read().u16(37200), 7)

    def test_need_init_keeps_network_and_users(self):
        self.set_mac(MODELS["KT5503-VL"]["mac"])
        self.first_start()
        run_tool(self.root, "NET_LOCALIP=10.1.2.3", "NET_LOCALGATEWAY=10.1.2.1", "NET_LOCALSUBNET=255.255.0.0",
                 "NET_RTSPPORT=8554", "NET_TTL=9", "NET_RTSP_PORT_FORWARD=77", "SYS_TIMEZONE=10",
                 "VID_QUALITY=2", "SYS_MODELNAME2=custom", check_rc=0)
        with open(self.cfg, "r+b") as f:  # a user table as the user accounts store it
            f.seek(0x1000)
            f.write(struct.pack("<I", 0x20100729))
            f.seek(0x1040)
            f.write(b"admin".ljust(16, b"\0") + b"secret".ljust(16, b"\0") + b"\x01\x00")
        before = self.read()
        marker = os.path.join(self.root, "config", "needInit")
        open(marker, "w").close()
        p = run_tool(self.root, check_rc=0)
        self.assertNotIn("INI_Init=", p.stdout, "the reset ends the process")
        self.assertFalse(os.path.exists(marker))
        after = self.read()
        self.assertEqual(after.r[520:1700], before.r[520:1700], "network bytes 520-1699 kept")
        self.assertEqual((after.u8(1712), after.u32(1708)), (64, 1026), "bytes 1700-1779 back to defaults")
        self.assertEqual((after.u8(57), after.u8(315)), (69, 5))
        self.assertEqual(after.text(208, 16), "custom")
        self.assertEqual(after.file[0x1000:0x2800], before.file[0x1000:0x2800], "users kept")
        p = run_tool(self.root, check_rc=0)
        self.assertIn("INI_Init=1", p.stdout)

    def test_short_and_empty_files_are_padded_and_reset(self):
        self.set_mac(MODELS["KT5503-VL"]["mac"])
        for size in (0, 1000, 0x4000 + 100, 131070):
            with self.subTest(size=size):
                os.makedirs(os.path.dirname(self.cfg), exist_ok=True)
                with open(self.cfg, "wb") as f:
                    f.write(bytes(size))
                p = run_tool(self.root, check_rc=0)
                self.assertNotIn("INI_Init=", p.stdout)
                self.assertEqual(os.path.getsize(self.cfg), FILE_SIZE)
                self.assertEqual(self.read().r[0:4], b"\x5a\xa5\x20\x01")


if __name__ == "__main__":
    unittest.main(verbosity=2)
