#!/usr/bin/env python3
"""Multicast RTP of librtspsrv between two network namespaces joined by a
veth pair: the feeder serves in one and starts the preconfigured multicast
session of /Primary (video and ONVIF metadata) as the application does; in
the other, listeners of the group see one SSRC per track, sender reports on
the group and the metadata document whole; ffprobe plays the session's SDP;
RTSP clients that SETUP multicast get the running session's group, ports
and SSRC; a session that SETUP makes is shared, sends only while someone
plays it and ends with its last holder; ffprobe plays it over RTSP."""
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER, CLIENT = "10.88.0.1", "10.88.0.2"
GROUP, BASE, TTL, RTSP_PORT = "239.255.42.1", 50000, 3, 8554


def sh(*args):
    return subprocess.run(list(args), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE).returncode == 0


def outside():
    pid = os.getpid()
    ns_srv, ns_cli = "qxmcs%d" % pid, "qxmcc%d" % pid
    if not sh("ip", "netns", "add", ns_srv):
        print("skipped: network namespaces cannot be created here (needs root)")
        return 0
    work = tempfile.mkdtemp(prefix="rtsp_mcast.")

    def cleanup():
        for ns in (ns_srv, ns_cli):
            pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split()
            for p in pids:
                try:
                    os.kill(int(p), 9)
                except OSError:
                    pass
            sh("ip", "netns", "del", ns)
        shutil.rmtree(work, ignore_errors=True)

    try:
        ok = sh("ip", "netns", "add", ns_cli)
        ok = ok and sh("ip", "-n", ns_srv, "link", "add", "qmS%d" % pid, "type", "veth", "peer", "name",
                       "qmC%d" % pid, "netns", ns_cli)
        for ns, dev, addr in ((ns_srv, "qmS%d" % pid, SERVER), (ns_cli, "qmC%d" % pid, CLIENT)):
            ok = ok and sh("ip", "-n", ns, "link", "set", "lo", "up")
            ok = ok and sh("ip", "-n", ns, "addr", "add", addr + "/24", "dev", dev)
            ok = ok and sh("ip", "-n", ns, "link", "set", dev, "up")
            # the group is reached over the veth: the only route there is
            ok = ok and sh("ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", dev)
        if not ok:
            print("FAILED: namespace set-up")
            return 1
        return subprocess.run(["ip", "netns", "exec", ns_cli, "/usr/bin/python3", os.path.abspath(__file__),
                               "--inside", ns_srv, work]).returncode
    finally:
        cleanup()


# ----------------------------------------------------------------- client side

sys.path.insert(0, os.path.join(HERE, "lib"))
from itest_common import rtp  # noqa: E402


def joined(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((GROUP, port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(GROUP) + socket.inet_aton(CLIENT))
    return s


TTLS = []  # IP TTL of every datagram listen() received


def listen(ports, seconds):
    """Datagrams per port received on the group for `seconds`: [(port, data, source)]."""
    socks = {joined(p): p for p in ports}
    for s in socks:
        s.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_RECVTTL", 12), 1)  # Linux value
    got = []
    end = time.time() + seconds
    while time.time() < end:
        r, _, _ = select.select(list(socks), [], [], max(0.0, end - time.time()))
        for s in r:
            d, anc, _, src = s.recvmsg(65536, socket.CMSG_SPACE(4))
            for level, kind, data in anc:
                if level == socket.IPPROTO_IP and kind == socket.IP_TTL:
                    TTLS.append(struct.unpack("i", data[:4])[0])
            got.append((socks[s], d, src))
    for s in socks:
        s.close()
    return got


def documents(packets):
    """Whole documents of a metadata track: payloads up to each marker, from
    the first packet that follows a marker."""
    docs, cur, started = [], b"", False
    for p in packets:
        if started:
            cur += p["payload"]
            if p["marker"]:
                docs.append(cur)
                cur = b""
        elif p["marker"]:
            started = True
    return docs


def key_start(payload):
    t = payload[0] & 0x1f
    if t in (5, 7):
        return True
    if t == 24 and len(payload) > 3:
        return payload[3] & 0x1f in (5, 7)
    if t == 28 and len(payload) > 1:
        return payload[1] & 0x1f == 5 and bool(payload[1] & 0x80)
    return False


def inside(ns_srv, work):
    import rtsp_client as rp
    from rtsp_client import check

    class Client(rp.Client):
        def __init__(self):
            self.port = RTSP_PORT
            self.sock = socket.create_connection((SERVER, RTSP_PORT), timeout=5)
            self.buf = b""
            self.cseq = 0

    def url(path):
        return "rtsp://%s:%d%s" % (SERVER, RTSP_PORT, path)

    def transport(resp):
        t = (resp and resp[1].get("transport")) or ""
        m = re.search(r"destination=([0-9.]+);port=(\d+)-(\d+);ttl=(\d+);ssrc=([0-9a-f]{8})", t)
        return (m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4)), int(m.group(5), 16)) if m else None

    def setup(c, path, track):
        c.request("DESCRIBE", url(path), ["Accept: application/sdp"])
        d = c.response()
        c.request("SETUP", url(path + "/" + track), ["Transport: RTP/AVP;multicast"])
        return d, c.response()

    src = os.path.join(work, "src.h264")
    rp.make_stream(src, "320x240", 4)
    meta = os.path.join(work, "meta.xml")
    # more than one packet's worth, so the document is split and joined again
    events = "".join('<tt:Event><wsnt:NotificationMessage><wsnt:Topic>tns1:Device/Trigger/DigitalInput</wsnt:Topic>'
                     '<wsnt:Message><tt:Message UtcTime="2026-12-14T10:00:%02d.0" PropertyOperation="Changed">'
                     '<tt:Source><tt:SimpleItem Name="InputToken" Value="%d"/></tt:Source><tt:Data>'
                     '<tt:SimpleItem Name="LogicalState" Value="true"/></tt:Data></tt:Message></wsnt:Message>'
                     '</wsnt:NotificationMessage></tt:Event>' % (i, i % 4) for i in range(12))
    doc = ('<?xml version="1.0" encoding="UTF-8"?><tt:MetadataStream xmlns:tt="http://www.onvif.org/ver10/schema" '
           'xmlns:wsnt="http://docs.oasis-open.org/wsn/b-2" xmlns:tns1="http://www.onvif.org/ver10/topics">'
           + events + '</tt:MetadataStream>').encode()
    with open(meta, "wb") as f:
        f.write(doc)
    sdp_file = os.path.join(work, "session.sdp")
    out_path = os.path.join(work, "feeder.out")
    out = open(out_path, "w")
    feeder = subprocess.Popen(["ip", "netns", "exec", ns_srv, rp.FEEDER, "--port", str(RTSP_PORT), "--file", src,
                               "--metadata", meta, "--metadata-interval", "400", "--mcast-dest",
                               "%s:%d" % (GROUP, BASE), "--ttl", str(TTL), "--mcast-start", "0", "--sdp-out",
                               sdp_file, "--verbose"], stdout=out, stderr=open(os.path.join(work, "feeder.err"), "w"))

    def output():
        out.flush()
        with open(out_path) as f:
            return f.read()

    deadline = time.time() + 180
    while time.time() < deadline:
        if "MCAST" in output() or feeder.poll() is not None:
            break
        time.sleep(0.1)
    check("preconfigured session started", "MCAST 0 0 0" in output(), output())
    sdp = open(sdp_file, newline="").read() if os.path.exists(sdp_file) else ""
    check("session SDP: group with its TTL", "c=IN IP4 %s/%d\r\n" % (GROUP, TTL) in sdp, sdp)
    check("session SDP: video and metadata ports",
          "m=video %d RTP/AVP 96\r\n" % BASE in sdp and "m=application %d RTP/AVP 107\r\n" % (BASE + 4) in sdp, sdp)

    # --- listeners of the group
    got = listen([BASE, BASE + 1, BASE + 4], 7)
    video = [rtp(d) for p, d, _ in got if p == BASE]
    sr = [d for p, d, _ in got if p == BASE + 1 and len(d) >= 28 and d[1] == 200]
    md = [rtp(d) for p, d, _ in got if p == BASE + 4]
    vssrc = {p["ssrc"] for p in video}
    mssrc = {p["ssrc"] for p in md}
    check("video reaches the group with one SSRC", len(video) > 50 and len(vssrc) == 1 and
          all(p["pt"] == 96 for p in video), "%d packets, ssrc %s" % (len(video), vssrc))
    check("sources are the camera", all(src[0] == SERVER for _, _, src in got))
    check("datagrams leave with the configured TTL", len(TTLS) == len(got) and set(TTLS) == {TTL},
          str(set(TTLS)))
    sr_ssrc = {struct.unpack(">I", d[4:8])[0] for d in sr}
    check("sender reports on the group carry the RTP SSRC", len(sr) >= 1 and sr_ssrc == vssrc,
          "%d reports, %s vs %s" % (len(sr), sr_ssrc, vssrc))
    if sr and video:
        ts = struct.unpack(">I", sr[-1][16:20])[0]
        near = min(abs(((ts - p["ts"] + 2 ** 31) % 2 ** 32) - 2 ** 31) for p in video)
        check("sender report time matches the RTP clock", near < 2 * 90000, "nearest %d" % near)
    # a listener's receiver report, sent to the group, is read by the session
    if vssrc:
        rr = struct.pack(">BBHI", 0x81, 201, 7, 0x5EED1234) + struct.pack(">IIIIII", min(vssrc), 0, 1000, 0, 0, 0)
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(CLIENT))
        tx.sendto(rr, (GROUP, BASE + 1))
        tx.close()
        err = ""
        for _ in range(600):
            time.sleep(0.1)
            with open(os.path.join(work, "feeder.err"), errors="replace") as f:
                err = f.read()
            if "RR from 5EED1234" in err:
                break
        check("a listener's receiver report on the group is read", "RR from 5EED1234" in err)
    docs = documents(md)
    check("metadata arrives whole, as pushed", len(docs) >= 3 and all(x == doc for x in docs),
          "%d documents, sizes %s, doc %d" % (len(docs), [len(x) for x in docs], len(doc)))
    check("metadata packets: payload type 107, several per document, own SSRC",
          bool(md) and all(p["pt"] == 107 for p in md) and len(md) >= 2 * len(docs) and len(mssrc) == 1 and
          mssrc != vssrc)

    # --- ffprobe plays the session description
    probe = subprocess.run(["timeout", "30", "ffprobe", "-v", "error", "-protocol_whitelist", "file,udp,rtp",
                            "-show_entries", "stream=codec_name,codec_type,width,height", "-of", "compact",
                            sdp_file], capture_output=True, text=True)
    check("ffprobe plays the session SDP",
          "codec_name=h264|codec_type=video|width=320|height=240" in probe.stdout, probe.stdout + probe.stderr)

    # --- RTSP clients join the running session
    c1, c2 = Client(), Client()
    d1, s1 = setup(c1, "/Primary", "trackID=0")
    check("DESCRIBE announces the metadata track",
          d1 and "a=rtpmap:107 vnd.onvif.metadata/90000" in d1[2] and "a=control:events" in d1[2])
    t1 = transport(s1)
    check("multicast SETUP answers the running session",
          t1 is not None and t1[:4] == (GROUP, BASE, BASE + 1, TTL) and vssrc == {t1[4]},
          "%s / %s" % (s1 and s1[1].get("transport"), vssrc))
    c1.request("SETUP", url("/Primary/events"), ["Transport: RTP/AVP;multicast", "Session: " +
                                                (s1[1].get("session", "") if s1 else "")])
    te = transport(c1.response())
    check("metadata track joins its own session", te is not None and te[1] == BASE + 4 and mssrc == {te[4]},
          "%s / %s" % (te, mssrc))
    _, s2 = setup(c2, "/Primary", "trackID=0")
    t2 = transport(s2)
    check("a second client gets the same session and SSRC", t2 is not None and t1 is not None and t2 == t1,
          "%s vs %s" % (t2, t1))
    c1.request("PLAY", url("/Primary"))
    check("PLAY of a joined session", (c1.response() or [0])[0] == 200)
    c1.close()
    c2.close()
    time.sleep(1.5)
    got = listen([BASE], 1.5)
    check("the started session outlives the clients that joined it", len(got) > 10 and
          {rtp(d)["ssrc"] for _, d, _ in got} == vssrc)

    # --- a session that SETUP makes: shared, sent while played, ended with its last holder
    chan1 = BASE + 6
    c3, c4 = Client(), Client()
    _, s3 = setup(c3, "/Secondary", "trackID=0")
    _, s4 = setup(c4, "/Secondary", "trackID=0")
    t3, t4 = transport(s3), transport(s4)
    check("SETUP starts a session towards the channel's group",
          t3 is not None and t3[:4] == (GROUP, chan1, chan1 + 1, TTL), str(t3))
    check("a second SETUP shares it (same SSRC)", t3 is not None and t4 == t3, "%s vs %s" % (t4, t3))
    check("nothing is sent before PLAY", listen([chan1], 1.2) == [])
    c3.request("PLAY", url("/Secondary"))
    c3.response()
    got = [rtp(d) for _, d, _ in listen([chan1], 2)]
    check("PLAY starts the shared session", len(got) > 10 and t3 is not None and
          {p["ssrc"] for p in got} == {t3[4]}, "%d packets" % len(got))
    check("its first packet starts a key frame", bool(got) and key_start(got[0]["payload"]))
    c3.request("TEARDOWN", url("/Secondary"))
    c3.response()
    time.sleep(0.3)
    check("nobody plays it after TEARDOWN: nothing is sent", listen([chan1], 1.5) == [])
    c4.request("PLAY", url("/Secondary"))
    c4.response()
    got = [rtp(d) for _, d, _ in listen([chan1], 1.5)]
    check("the remaining holder plays it again, same SSRC",
          len(got) > 5 and t3 is not None and {p["ssrc"] for p in got} == {t3[4]})
    before = output().count("SESSIONS 1 0")
    c3.close()
    c4.close()
    for _ in range(600):
        if output().count("SESSIONS 1 0") > before:
            break
        time.sleep(0.1)
    check("the session ends with its last holder", output().count("SESSIONS 1 0") > before, output()[-300:])
    check("and sends nothing more", listen([chan1], 1.2) == [])

    probe = subprocess.run(["timeout", "30", "ffprobe", "-v", "error", "-rtsp_transport", "udp_multicast",
                            "-show_entries", "stream=codec_name,codec_type,width,height", "-of", "compact",
                            url("/Secondary")], capture_output=True, text=True)
    check("ffprobe plays a channel over RTSP multicast",
          "codec_name=h264|codec_type=video|width=320|height=240" in probe.stdout, probe.stdout + probe.stderr)

    feeder.terminate()
    try:
        rc = feeder.wait(timeout=30)
    except subprocess.TimeoutExpired:
        feeder.kill()
        rc = -1
    check("the feeder stops the session and the server cleanly", rc == 0 and "STOPPED 0" in output(),
          "rc %s" % rc)
    check("the started sessions end with the stop", "SESSIONS 0 0" in output(), output()[-200:])
    shutil.rmtree(rp.WORK, ignore_errors=True)
    return rp.summary()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--inside":
        sys.exit(inside(sys.argv[2], sys.argv[3]))
    sys.exit(outside())
