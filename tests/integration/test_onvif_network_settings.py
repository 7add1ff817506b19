"""The device service's network settings with a camera that applies them: a
change that the camera takes is saved, resets the camera (its command log shows
the reboot) and is answered as success with RebootNeeded; a fault is answered
only when nothing changed.

- The ONVIF client (the npm package "onvif") switches DHCP on (it sends the
  current address as a Manual entry beside it, which DHCP overrides), then sets
  a static address.
- Raw SOAP: an address whose subnet leaves the gateway out is refused and
  changes nothing; a new gateway is taken.
On the loopback: the command runner only records the network commands."""
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import check  # noqa: E402
from onvif_common import (ADMIN_PASSWORD, App, envelope, faulted, post, run_app_test, sync_clock,  # noqa: E402
                          token)

HERE = os.path.dirname(os.path.abspath(__file__))
STATIC = ("NET_LOCALIPMODE=0", "NET_LOCALIP=192.168.0.100", "NET_LOCALSUBNET=255.255.255.0",
          "NET_LOCALGATEWAY=192.168.0.1")


def npm_dir():
    """The npm package "onvif" in the build folder (installed once for all tests), or None without node."""
    p = subprocess.run(["bash", "-c", 'source "$0/lib_app.sh"; need_npm_onvif; echo "NPM=$NPM_DIR"', HERE],
                       capture_output=True, text=True, timeout=600)
    m = re.search(r"^NPM=(.+)$", p.stdout, re.M)
    return m.group(1) if m and p.returncode == 0 else None


def stored(app):
    """The stored network settings, read from the settings file without
    loading it: {name: value} of the NET_LOCAL* fields."""
    p = subprocess.run([os.path.join(os.environ["IPCAM_BUILD"], "tools", "settings_tool"),
                        os.path.join(app.root, "config", "config.cfg")], capture_output=True, text=True, timeout=120)
    return dict(re.findall(r"^(NET_LOCAL(?:IPMODE|IP|SUBNET|GATEWAY))=(.*)$", p.stdout, re.M))


def rebooted(app, deadline=60):
    """Waits for the reset the applier arms (one second after the answer): the
    reboot in the command log, and the application's end."""
    log = os.path.join(app.root, "var", "log", "commands.log")
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            with open(log) as f:
                if any(json.loads(line)[:1] == ["/sbin/reboot"] for line in f if line.strip()):
                    break
        except (OSError, ValueError):
            pass
        time.sleep(0.1)
    else:
        return False
    try:
        app.proc.wait(max(1, end - time.monotonic()))
    except subprocess.TimeoutExpired:
        return False
    os.unlink(log)
    return True


def npm_set(app, npm, dhcp, address, prefix):
    env = dict(os.environ, ONVIF_NPM=npm, CAM_IP="127.0.0.1", CAM_PORT=str(app.http), ADMIN_PASSWORD=ADMIN_PASSWORD,
               DHCP="true" if dhcp else "false", ADDRESS=address, PREFIX=str(prefix))
    p = subprocess.run(["node", os.path.join(HERE, "onvif_network_settings.js")], env=env, capture_output=True,
                       text=True, timeout=120)
    try:
        return json.loads(p.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {"err": "no answer: " + (p.stdout + p.stderr)[-800:], "rebootNeeded": None}


def soap(app, body):
    return post(app.url(), envelope(12, body, token("admin", ADMIN_PASSWORD)))


def start(app, what):
    app.stop()  # one that did not reset as it should
    ok = app.start()
    check("ipcam_app answers ONVIF (%s)" % what, ok, open(app.log).read()[-3000:])
    if ok:
        sync_clock(app.url())
    return ok


def settings_answers(app):
    npm = npm_dir()
    if npm:
        r = npm_set(app, npm, True, "192.168.0.100", 24)
        check("the client switches DHCP on: success with RebootNeeded", r["err"] is None and
              r["rebootNeeded"] is True, r)
        check("the camera resets for it", rebooted(app), open(app.log).read()[-2000:])
        s = stored(app)
        check("DHCP is stored", s.get("NET_LOCALIPMODE") == "1", s)
        if not start(app, "DHCP"):
            return
        r = npm_set(app, npm, False, "192.168.0.77", 24)
        check("the client sets a static address: success with RebootNeeded", r["err"] is None and
              r["rebootNeeded"] is True, r)
        check("the camera resets for it", rebooted(app), open(app.log).read()[-2000:])
        s = stored(app)
        check("the static address is stored", (s.get("NET_LOCALIPMODE"), s.get("NET_LOCALIP")) ==
              ("0", "192.168.0.77"), s)
        if not start(app, "new static address"):
            return
    else:
        print("npm client skipped: node or npm is not installed")

    before = stored(app)
    code, text = soap(app, "<tds:SetNetworkInterfaces><tds:InterfaceToken>eth0</tds:InterfaceToken>"
                      "<tds:NetworkInterface><tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Manual><tt:Address>10.9.9.9"
                      "</tt:Address><tt:PrefixLength>24</tt:PrefixLength></tt:Manual><tt:DHCP>false</tt:DHCP>"
                      "</tt:IPv4></tds:NetworkInterface></tds:SetNetworkInterfaces>")
    check("an address whose subnet leaves the gateway out is refused",
          faulted(code, text, "ter:ConfigurationConflict"), text[-600:])
    after = stored(app)
    check("and nothing changed", after == before, (before, after))
    code, text = soap(app, "<tds:GetNetworkInterfaces/>")
    check("GetNetworkInterfaces still names the stored address", code == 200 and
          before.get("NET_LOCALIP", "?") in text and "10.9.9.9" not in text, text[-800:])

    gateway = before.get("NET_LOCALIP", "").rsplit(".", 1)[0] + ".254"
    code, text = soap(app, "<tds:SetNetworkDefaultGateway><tds:IPv4Address>%s</tds:IPv4Address>"
                      "</tds:SetNetworkDefaultGateway>" % gateway)
    check("a new gateway in the subnet is taken: success", code == 200 and "Fault" not in text, text[-600:])
    check("the camera resets for it", rebooted(app), open(app.log).read()[-2000:])
    s = stored(app)
    check("the gateway is stored", s.get("NET_LOCALGATEWAY") == gateway, s)


if __name__ == "__main__":
    sys.exit(run_app_test(settings_answers, App(extra=STATIC)))
