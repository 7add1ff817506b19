"""ICMP echo on a raw socket (readloop, through 'qx_netcfg echo') inside a pair
of network namespaces of this test: the peer 10.77.0.2 answers (1), the camera
answers itself (1), an address on the link that nobody holds gets no answer
(-2), and so does the peer once it ignores echo requests (-2, the one-second
deadline ends the wait). The addresses are asked at the same time from threads
of one process, so each call must take only its own reply and no call may
disturb the others (there is no process alarm). Needs root; skipped otherwise."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import check, failures  # noqa: E402
from netns_pair import NetnsPair, wait_for  # noqa: E402

BUILD = os.environ["IPCAM_BUILD"]
TOOL = os.path.join(BUILD, "tools", "qx_netcfg")


def main():
    if os.geteuid() != 0:
        print("skipped: network namespaces need root")
        return 0
    pair = NetnsPair.make("ec")
    if pair is None:
        print("skipped: network namespaces cannot be created here")
        return 0
    try:
        def echo(*addrs):
            r = pair.run(pair.cam, [TOOL, "echo"] + list(addrs), timeout=120)
            got = {}
            for line in r.stdout.splitlines():
                w = line.split()
                if len(w) == 3 and w[0] == "echo":
                    got[w[1]] = int(w[2])
            return r, got

        # The link is usable once the peer answers at all.
        up = wait_for(lambda: echo("10.77.0.2")[1].get("10.77.0.2") == 1, 60, step=0.5)
        check("the peer answers an echo request", up, echo("10.77.0.2"))

        cases = {"10.77.0.2": 1, "10.77.0.1": 1, "10.77.0.9": -2, "10.77.0.3": -2}
        t0 = time.monotonic()
        r, got = echo(*cases)
        took = time.monotonic() - t0
        check("tool exits 0", r.returncode == 0, (r.returncode, r.stderr[-2000:]))
        for addr, want in cases.items():
            check("echo %s gives %d" % (addr, want), got.get(addr) == want, (got, r.stderr[-2000:]))
        check("unanswered requests end by their deadline (generous bound)", took < 30, took)

        # A host that is there but ignores echo requests.
        pair.run(pair.peer, ["sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"])
        r, got = echo("10.77.0.2", "10.77.0.1")
        check("a peer ignoring echo requests gives -2", got.get("10.77.0.2") == -2, (got, r.stderr[-2000:]))
        check("the camera itself still answers", got.get("10.77.0.1") == 1, got)
    finally:
        pair.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
