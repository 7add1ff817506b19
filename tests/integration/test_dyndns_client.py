"""The stand-alone dynamic-DNS client (tools/dyndns_client) against the fake
servers of the DDNS test (lib/ddns_fake.py) on free loopback ports: options on
the command line, from an input file and from the default input file give the
same check-IP request and the same update with Basic credentials; a refused
update ends the loop with 72; bad options, missing arguments, overlong
input-file lines and missing settings end with their codes before any request;
SIGTERM and SIGINT end the waiting loop; --background returns the pid of a
process that makes the update and ends; --change_persona runs the passes as
another user (root only)."""
import base64
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import ddns_fake  # noqa: E402
from itest_common import check, failures  # noqa: E402
from netns_pair import wait_for  # noqa: E402

BUILD = os.environ["IPCAM_BUILD"]
CLIENT = os.path.join(BUILD, "tools", "dyndns_client")
FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib", "ddns_fake.py")
PUBLIC = "198.51.100.7"
PASSWORD = "pa:ss w"


def main():
    work = tempfile.mkdtemp(prefix="qxdyncli-")
    log, mode_path = os.path.join(work, "requests.log"), os.path.join(work, "mode.json")
    fake = None
    procs = []
    try:
        def mode(**kw):
            ddns_fake.set_mode(mode_path, **{**{"checkip": "ok", "public": PUBLIC, "dyndns": "good %s" % PUBLIC}, **kw})

        def requests():

            return ddns_fake.recorded(log)

        def fresh():
            if os.path.exists(log):
                os.unlink(log)

        mode()
        fake = subprocess.Popen([sys.executable, FAKE, log, mode_path, "checkip:0", "dyndns:0"],
                                stdout=subprocess.PIPE, text=True)
        first = fake.stdout.readline().split()
        ports = dict(w.split("=") for w in first[1:])
        check("fake servers up", first[:1] == ["serving"] and set(ports) == {"checkip", "dyndns"}, first)
        cp, dp = ports["checkip"], ports["dyndns"]
        base = ["--ip_server_name", "127.0.0.1:%s" % cp, "/", "--dyndns_server_name", "127.0.0.1:%s" % dp,
                "--username", "user", "--password", PASSWORD, "--alias", "cam.example.org"]
        update_line = ("GET http://127.0.0.1:%s/nic/update?system=dyndns&hostname=cam.example.org&myip=%s"
                       "&wildcard=ON&mx=cam.example.org&backmx=NO&offline=NO HTTP/1.0" % (dp, PUBLIC))
        auth = "Basic " + base64.b64encode(("user:" + PASSWORD).encode()).decode()

        def run(args, env=None, timeout=120):
            return subprocess.run([CLIENT] + args, capture_output=True, text=True, timeout=timeout,
                                  env=dict(os.environ, **(env or {})))

        def check_exchange(label, reqs):
            ci = [r for r in reqs if r["role"] == "checkip"]
            up = [r for r in reqs if r["role"] == "dyndns"]
            check("%s: check-IP request" % label,
                  len(ci) == 1 and ci[0]["line"] == "GET http://127.0.0.1:%s/ HTTP/1.0" % cp, ci)
            check("%s: one update with Basic credentials" % label,
                  len(up) == 1 and up[0]["line"] == update_line and
                  ["Authorization", auth] in up[0]["headers"] and ["Host", "127.0.0.1"] in up[0]["headers"], up)
            check("%s: check-IP before the update" % label, [r["role"] for r in reqs] == ["checkip", "dyndns"],
                  reqs)

        def check_quiet(label, r):
            out = r.stdout + r.stderr
            check("%s: the password is never printed" % label,
                  PASSWORD not in out and auth.split()[1] not in out, out)

        # Options on the command line; one pass.
        fresh()
        r = run(base + ["--iterations", "1", "--verbose", "2"])
        check("command line: exit 0", r.returncode == 0, (r.returncode, r.stderr))
        check_exchange("command line", requests())
        check_quiet("command line", r)

        # The same from an input file: comments, a backslash before the blank,
        # option words without dashes, and a file named by a file.
        inner = os.path.join(work, "inner.conf")
        with open(inner, "w") as f:
            f.write("iterations 1   # one pass\n")
        conf = os.path.join(work, "client.conf")
        with open(conf, "w") as f:
            f.write("# dynamic DNS\n"
                    "ip_server_name 127.0.0.1:%s /\n"
                    "--dyndns_server_name 127.0.0.1:%s\n"
                    "username user\n"
                    "password pa:ss\\ w\n"
                    "\n"
                    "alias cam.example.org # the camera\n"
                    "input_file %s\n" % (cp, dp, inner))
        fresh()
        r = run(["--input_file", conf])
        check("input file: exit 0", r.returncode == 0, (r.returncode, r.stderr))
        check_exchange("input file", requests())

        # Without options: the default input file under the device root.
        root = os.path.join(work, "root")
        os.makedirs(os.path.join(root, "etc"))
        shutil.copy(conf, os.path.join(root, "etc", "dyndns_client.conf"))
        fresh()
        r = run([], env={"IPCAM_ROOT": root})
        check("default input file: exit 0", r.returncode == 0, (r.returncode, r.stderr))
        check_exchange("default input file", requests())

        # A refused update ends an unlimited loop with 72.
        mode(dyndns="badauth")
        fresh()
        r = run(base + ["--iterations", "0"])
        check("refused update: exit 72", r.returncode == 72, (r.returncode, r.stderr))
        check("refused update: one attempt", [q["role"] for q in requests()] == ["checkip", "dyndns"], requests())
        mode()

        # Errors before any request.
        long_line = os.path.join(work, "long.conf")
        with open(long_line, "w") as f:
            f.write("alias cam.example.org\nusername " + "u" * 247 + "\n")   # 256 characters
        fits = os.path.join(work, "fits.conf")
        with open(fits, "w") as f:
            f.write("dyndns_system " + "k" * 241 + "\n")                     # 255 characters: read, bad value
        cases = [
            ("unknown option", base + ["--frobnicate"], 80),
            ("missing argument", base + ["--iterations"], 81),
            ("one of two arguments", ["--ip_server_name", "127.0.0.1:1"], 81),
            ("line over 255 characters", base + ["--input_file", long_line], 114),
            ("line of 255 characters is read", base + ["--input_file", fits], 68),
            ("missing input file", base + ["--input_file", os.path.join(work, "none.conf")], 112),
            ("no host name", base[:-2] + ["--iterations", "1"], 69),
            ("port out of range", ["--dyndns_server_name", "127.0.0.1:70000"] + base[5:], 68),
            ("user name over 50 characters", base + ["--username", "u" * 51], 64),
        ]
        for label, args, code in cases:
            fresh()
            r = run(args)
            check("%s: exit %d" % (label, code), r.returncode == code, (r.returncode, r.stderr))
            check("%s: no request" % label, requests() == [], requests())
        r = run(["--help"])
        check("help: exit 0 with the option table", r.returncode == 0 and "--ip_server_name" in r.stdout,
              (r.returncode, r.stdout[:200]))

        # A stop signal ends the loop while it waits for the next pass.
        for sig in (signal.SIGTERM, signal.SIGINT):
            fresh()
            p = subprocess.Popen([CLIENT] + base + ["--iterations", "0", "--update_period_sec", "600"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            procs.append(p)
            updated = wait_for(lambda: any(q["role"] == "dyndns" for q in requests()), 60)
            check("%s: first update made" % sig.name, updated, requests())
            p.send_signal(sig)
            try:
                out, err = p.communicate(timeout=60)
                check("%s ends the loop with exit 0" % sig.name, p.returncode == 0, (p.returncode, err))
            except subprocess.TimeoutExpired:
                check("%s ends the loop" % sig.name, False)

        # Background start: the parent prints the pid and ends; the process it
        # left makes one pass and ends. This test adopts it to wait for it.
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(36, 1, 0, 0, 0) == 0:   # PR_SET_CHILD_SUBREAPER
            fresh()
            blog = os.path.join(work, "background.log")
            r = run(base + ["--iterations", "1", "--background", "--verbose", "1", "--log_file", blog])
            words = r.stdout.split()
            check("background: parent exits 0 with the pid", r.returncode == 0 and words[:1] == ["pid"],
                  (r.returncode, r.stdout, r.stderr))
            if words[:1] == ["pid"]:
                pid = int(words[1])
                end = time.monotonic() + 120
                status = None
                while time.monotonic() < end:
                    got, st = os.waitpid(pid, os.WNOHANG)
                    if got == pid:
                        status = st
                        break
                    time.sleep(0.1)
                check("background: the process ends after its pass with 0",
                      status is not None and os.waitstatus_to_exitcode(status) == 0, status)
                check_exchange("background", requests())
                text = open(blog).read() if os.path.exists(blog) else ""
                check("background: debug output in the log file", "pass 1 done" in text, text)
        else:
            print("skipped: background start (no subreaper)")

        # User switch: as root to nobody; as nobody back to root fails with 99.
        if os.geteuid() == 0:
            fresh()
            plog = os.path.join(work, "persona.log")
            r = run(base + ["--iterations", "1", "--change_persona", "65534:65534", "--verbose", "1",
                            "--log_file", plog])
            text = open(plog).read() if os.path.exists(plog) else ""
            check("persona: exit 0", r.returncode == 0, (r.returncode, r.stderr))
            check("persona: passes run as 65534:65534", "running as uid 65534 gid 65534" in text, text)
            check_exchange("persona", requests())
            setpriv = shutil.which("setpriv")
            if setpriv:
                fresh()
                r = subprocess.run([setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", CLIENT] + base +
                                   ["--iterations", "1", "--change_persona", "0:0"],
                                   capture_output=True, text=True, timeout=120)
                check("persona refused: exit 99", r.returncode == 99, (r.returncode, r.stderr))
                check("persona refused: no request", requests() == [], requests())
        else:
            print("skipped: user switch (needs root)")
    finally:
        for p in procs + [fake]:
            if p and p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
