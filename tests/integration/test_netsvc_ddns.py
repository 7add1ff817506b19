"""Dynamic-DNS client against fake servers (Python http.server) on the
loopback of a network namespace of this test, whose own hosts file (bound over
/etc/hosts by 'ip netns exec') resolves the service names of the build to
127.0.0.1. The fakes record every request: the check-IP, update and domain-name
requests must be exactly the protocol's; error answers give the documented
status texts; a check-IP server that never answers holds neither the monitor
nor a restart; a restart before anything was reported takes the new settings.
Needs root; skipped otherwise."""
import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import ddns_fake  # noqa: E402
from itest_common import check, failures  # noqa: E402
from netns_pair import wait_for  # noqa: E402

BUILD = os.environ["IPCAM_BUILD"]
PUBLIC = "198.51.100.7"

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib", "ddns_fake.py")


def cache_value(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"%s:\w+=(.*)$" % name, line.strip())
            if m:
                return m.group(1)
    return None


class Tool:
    def __init__(self, ns, root, errlog):
        self.p = subprocess.Popen(["ip", "netns", "exec", ns, os.path.join(BUILD, "tools", "netsvc_tool"),
                                   "--root", root, "SYS_MODELNAME=QS5503 TR", "ddns"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errlog, text=True, bufsize=1)
        first = self.p.stdout.readline().split()
        if not first or first[0] != "ready":
            raise RuntimeError("tool did not start: %r" % first)
        self.version = first[1] if len(first) > 1 else ""

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().strip()

    def status(self):
        text, _, bit = self.ask("status")[len("status "):].rpartition("|")
        return text, bit


def main():
    if os.geteuid() != 0:
        print("skipped: needs root")
        return 0
    ns = "qxdd%d" % os.getpid()
    if subprocess.run(["ip", "netns", "add", ns], capture_output=True).returncode != 0:
        print("skipped: network namespaces cannot be created here")
        return 0
    names = [cache_value(n) for n in ("IPCAM_DDNS_SERVER", "IPCAM_DDNS_PARTNER_SERVER", "IPCAM_DYNDNS_SERVER",
                                      "IPCAM_DYNDNS_CHECKIP_SERVER")]
    work = tempfile.mkdtemp(prefix="qxddns-")
    etc = "/etc/netns/%s" % ns
    fake = tool = None
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        os.makedirs(etc)
        with open(os.path.join(etc, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost %s\n" % " ".join(names))
        with open(os.path.join(etc, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\n")
        root = os.path.join(work, "root")
        os.makedirs(os.path.join(root, "boot"))
        with open(os.path.join(root, "boot", "env"), "w") as f:
            f.write("ethaddr=00:1C:63:D6:00:01\n")
        log, mode_path = (os.path.join(work, n) for n in ("requests.log", "mode.json"))

        def mode(**kw):

            ddns_fake.set_mode(mode_path, **{**{"checkip": "ok", "public": PUBLIC, "kelto": "Respond=1\r\n", "dname": "cam01.ddns.example.com",
                 "dyndns": "good %s" % PUBLIC}, **kw})

        def requests():

            return ddns_fake.recorded(log)

        mode()
        fake = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, FAKE, log, mode_path],
                                stdout=subprocess.PIPE, text=True)
        check("fake servers up", fake.stdout.readline().strip() == "serving")
        errlog = open(os.path.join(work, "tool.err"), "w")
        tool = Tool(ns, root, errlog)

        def run_case(label, settings, expect_text, expect_bit, **m):
            mode(**m)
            if os.path.exists(log):
                os.unlink(log)
            for s in settings:
                tool.ask("set " + s)
            tool.ask("init")
            got = wait_for(lambda: tool.status() == (expect_text, expect_bit), 60, step=0.2)
            check("%s: status %r bit %s" % (label, expect_text, expect_bit), got, tool.status())
            return requests()

        def find(reqs, port, prefix=""):
            return [r for r in reqs if r["port"] == port and r["body"].startswith(prefix)]

        mac = "0:1c:63:d6:0:1"
        checkip_line = "GET http://%s:8245/ HTTP/1.0" % names[3]
        kelto_headers = [["Accept", "*/*"], None, ["Accept-Language", "en-us"], ["Connection", "Keep-Alive"],
                         ["Content-Type", "application/x-www-form-urlencoded"]]

        # The maker's service: check-IP, update, then the domain name into the status text.
        reqs = run_case("maker's service", ["NET_DDNSREGISTER=1", "NET_DISABLECHECKIP=0"],
                        "cam01.ddns.example.com", "0")
        ci = [r for r in reqs if r["port"] == 8245]
        check("check-IP request line", ci and ci[0]["line"] == checkip_line and ci[0]["headers"] == [],
              ci[:1])
        up = find(reqs, 90, "command=updateInfo")
        body = "command=updateInfo&mac=%s&ip=%s&model=QS5503%%20TR&version=%s" % (
            mac, PUBLIC, urllib.parse.quote(tool.version, safe=""))
        check("update request", up and up[0]["line"] == "POST /set HTTP/1.0" and up[0]["body"] == body and
              [h for h in up[0]["headers"] if h[0] != "Content-Length"] == [h for h in kelto_headers if h] and
              ["Content-Length", str(len(body))] in up[0]["headers"], up[:1])
        dn = find(reqs, 90, "command=getDomainName")
        check("domain-name request", dn and dn[0]["body"] == "command=getDomainName&MAC=%s" % mac, dn[:1])

        # (consecutive cases expect different texts, so each waits for its own report)
        run_case("refused update", [], " No Domain Name8", "1", kelto="Respond=0\r\n")
        run_case("check-IP answer without an address", [], " Check IP Fail 1", "1", checkip="none")
        run_case("answer without Respond", [], " No Domain Name8", "1", kelto="Hello\r\n")
        run_case("domain name with control characters is not stored", [], " No Domain Name5", "0",
                 dname="evil\x1b[2Jname")

        reqs = run_case("partner service", ["NET_DDNSREGISTER=3"], "cam01.ddns.example.com", "0")
        up = find(reqs, 8080, "command=updateInfo")
        check("partner update: blanks of the model become '_'",
              up and "&model=QS5503_TR&" in up[0]["body"], up[:1])

        # DynDNS: Basic credentials, host name encoded in the request line.
        reqs = run_case("DynDNS", ["NET_DDNSREGISTER=2", "NET_DYNDNSDOMAIN=cam.example.org", "NET_DYNDNSID=user",
                                   "NET_DYNDNSPASSWD=pa:ss w"], "cam.example.org", "0", dyndns="nochg %s" % PUBLIC)
        dy = [r for r in reqs if r["port"] == 80]
        want = ("GET http://127.0.0.1:80/nic/update?system=dyndns&hostname=cam.example.org&myip=%s&wildcard=ON"
                "&mx=cam.example.org&backmx=NO&offline=NO HTTP/1.0" % PUBLIC)
        auth = "Basic " + base64.b64encode(b"user:pa:ss w").decode()
        check("DynDNS update request", dy and dy[0]["line"] == want and dy[0]["headers"][:2] ==
              [["Host", "127.0.0.1"], ["Authorization", auth]] and
              dy[0]["headers"][2][0] == "User-Agent", dy[:1])
        run_case("DynDNS refused", [], " No Domain NameB", "1", dyndns="badauth")
        reqs = run_case("DynDNS host name with blanks", ["NET_DYNDNSDOMAIN=a b&c"], "a b&c", "0")
        dy = [r for r in reqs if r["port"] == 80]
        check("host name is encoded in the request line", dy and "hostname=a%20b%26c&" in dy[0]["line"] and
              "mx=a%20b%26c&" in dy[0]["line"], dy[:1])

        # A check-IP server that never answers: no report within the start's 3 s...
        mode(checkip="stall")
        tool.ask("set NET_DDNSREGISTER=1")
        init = tool.ask("init")
        check("silent check-IP server: nothing reported yet", init == "init 0", init)
        # ...and a restart with other settings neither hangs nor keeps the old ones.
        mode()
        if os.path.exists(log):
            os.unlink(log)
        tool.ask("set NET_DDNSREGISTER=2")
        tool.ask("set NET_DYNDNSDOMAIN=cam2.example.org")
        t0 = time.monotonic()
        tool.ask("init")
        took = time.monotonic() - t0
        check("restart while the monitor waits on a silent server returns in the start's time", took < 8, took)
        got = wait_for(lambda: tool.status() == ("cam2.example.org", "0"), 60, step=0.2)
        check("restart before any report applies the new settings", got, (tool.status(), requests()))
        t0 = time.monotonic()
        mode(checkip="stall")
        tool.ask("set NET_DDNSREGISTER=0")
        tool.ask("init")
        check("switching off returns at once", time.monotonic() - t0 < 5, time.monotonic() - t0)

        tool.ask("quit")
        tool.p.wait(30)
        check("tool ends cleanly", tool.p.returncode == 0, tool.p.returncode)
        errlog.close()
        err = open(os.path.join(work, "tool.err"), errors="replace").read()
        check("the password never reaches the log", "pa:ss" not in err and
              base64.b64encode(b"user:pa:ss w").decode() not in err)
    finally:
        for p in (tool.p if tool else None, fake):
            if p and p.poll() is None:
                p.kill()
                p.wait()
        for pid in subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split():
            try:
                os.kill(int(pid), 9)
            except OSError:
                pass
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(etc, ignore_errors=True)
        if failures:
            p = os.path.join(work, "tool.err")
            if os.path.exists(p):
                print("--- tool.err\n" + open(p, errors="replace").read()[-6000:])
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
