"""Helpers of the parameter API tests: a device root with three users, curl
requests from 127.0.0.2 (so that the web server asks for credentials), the
readings of GetParam and of the settings tool."""
import os
import subprocess
import time

from itest_common import web_root

BUILD = os.environ["IPCAM_BUILD"]
FIXTURES = os.environ["IPCAM_FIXTURES"]
TOOL = os.path.join(BUILD, "tools", "settings_tool")
REC = 37208
USERS = [("admin", "Adm1n-pw", 0), ("mgr", "Mgr-pw", 1), ("bob", "Bob-pw", 3)]
PW = {u: p for u, p, _ in USERS}
# Thermal fields that a Lepton core's radiometry rewrites in the running record
# on every frame (its constants, window temperature and compensation); the
# default model has a Lepton core, so they follow the core, not the writes.
CORE_WRITTEN = {"NET_THERMAL_R", "NET_THERMAL_B", "NET_THERMAL_F", "NET_THERMAL_O", "NET_THERMAL_TWIN",
                "NET_THERMAL_P1", "NET_THERMAL_P2", "NET_THERMAL_TAUWIN"}
# Keys whose writing stores a field and whose reading is a live measurement
# ("x,y,celsius" of the hottest or coldest spot), not that field.
LIVE_READ = {"NET_THERMAL_TEMP_MAX", "NET_THERMAL_TEMP_MIN"}


def has_ipv4():
    out = subprocess.run(["ip", "-4", "addr", "show", "eth0"], capture_output=True, text=True).stdout
    return "inet " in out


def make_root(mac, serial):
    return web_root("ipcam-webapi-", mac, serial, USERS)


def curl(port, path, user=None, *extra):
    cmd = ["curl", "-s", "--max-time", "30", "--interface", "127.0.0.2", "-o", "-", "-w", "\n%{http_code}"]
    if user:
        cmd += ["-u", "%s:%s" % (user, PW[user])]
    cmd += list(extra) + ["http://127.0.0.2:%d%s" % (port, path)]
    out = subprocess.run(cmd, capture_output=True, timeout=60).stdout
    body, _, code = out.rpartition(b"\n")
    return int(code or 0), body


def getparam(port, keys, user="admin"):
    st, body = curl(port, "/httpapx/GetParam?action=readparam&" + "&".join(k + "=" for k in keys), user)
    lines = body.decode("latin-1").replace("\r\n", "\n").split("\n")
    return st, dict(l.split("=", 1) for l in lines if "=" in l)


def stored(root):
    """The stored settings as the settings tool prints them (secrets shown)."""
    out = subprocess.run([TOOL, "--secrets", os.path.join(root, "config", "config.cfg")], capture_output=True,
                         text=True, timeout=60).stdout
    return dict(l.split("=", 1) for l in out.splitlines() if "=" in l)


def same(api, tool):
    """The API's text and the tool's text of one field name the same value."""
    if api == tool or api.lower() == tool.lower():
        return True
    try:
        a, t = float(api), float(tool)
    except ValueError:
        return False
    return abs(a - t) <= 0.0051 * max(1.0, abs(t)) or abs((a + 273.15) - t) < 0.006


def wait_http(port):
    deadline = time.time() + 60
    while time.time() < deadline:
        st, _ = curl(port, "/httpapx/GetParam?action=readparam&SYS_MODE=", "admin")
        if st == 200:
            return
        time.sleep(0.3)
    raise RuntimeError("no parameter API on port %d" % port)
