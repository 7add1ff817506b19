#!/usr/bin/env python3
"""RTSP protocol behaviour of librtspsrv, spoken to the feeder over plain
sockets on 127.0.0.1: method/state rules, answers and their headers, bounded
handling of over-long input, interleaved and UDP delivery, the connection
limit, Basic authentication, the idle rule and parameter-set changes."""
import base64
import os
import re
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from rtsp_client import WORK, Client, Feeder, check, make_stream, rtp_fields, run, setup_tcp, setup_udp, summary  # noqa: E402


def main():
    src = os.path.join(WORK, "a.h264")
    small = os.path.join(WORK, "b.h264")
    make_stream(src, "320x240", 4)
    make_stream(small, "176x144", 2)

    f = Feeder("--file", src)
    port = f.port
    c = Client(port)

    # --- OPTIONS, CSeq
    n = c.request("OPTIONS", "*")
    r = c.response()
    check("OPTIONS lists the methods", r and r[0] == 200 and r[1].get("cseq") == str(n) and
          r[1].get("public") == "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, GET_PARAMETER, SET_PARAMETER", str(r))
    # A request without a usable CSeq is answered 400 (its value echoed when
    # it has one), not left hanging; the connection stays usable.
    for label, header, echo in [("missing", "", None), ("in other letter case (counts as missing)", "cseq: 5", None),
                                ("negative", "CSeq: -1", "-1"), ("overflowing", "CSeq: 99999999999", "99999999999"),
                                ("not a number", "CSeq: abc", None)]:
        c.send("OPTIONS * RTSP/1.0\r\n" + (header + "\r\n" if header else "") + "\r\n")
        r = c.response(3)
        check("CSeq %s: 400" % label, r and r[0] == 400 and r[1].get("cseq") == echo, str(r))
    check("the connection stays usable", c.alive())
    c.send("RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n")
    check("a response from the client is ignored", c.response(1.0) is None)

    # --- method and state rules
    cases = [("PLAY", "DESCRIBE, TEARDOWN"), ("SETUP", "DESCRIBE, TEARDOWN")]
    for method, allow in cases:
        c.request(method)
        r = c.response()
        check("%s in idle: 455, Allow: %s" % (method, allow), r and r[0] == 455 and r[1].get("allow") == allow,
              str(r))
    c.request("FROBNICATE")
    r = c.response()
    check("unknown method: 501 with Session", r and r[0] == 501 and "session" in r[1], str(r))

    c.request("DESCRIBE", "/Primary", ["Accept: application/sdp"])
    r = c.response()
    ok = r and r[0] == 200 and r[1].get("content-type") == "application/sdp"
    check("DESCRIBE: 200 with SDP", ok, str(r))
    if ok:
        sdp = r[2]
        check("SDP: one H.264 video block, port 0, control trackID=0",
              "m=video 0 RTP/AVP 96\r\n" in sdp and "a=control:trackID=0\r\n" in sdp and
              sdp.count("m=") == 1 and "packetization-mode=1;profile-level-id=" in sdp, sdp)
        check("DESCRIBE: Content-Base names the channel", r[1].get("content-base") ==
              "rtsp://127.0.0.1:%d/Primary" % port, r[1].get("content-base", ""))
        check("DESCRIBE: Content-Length is the SDP's length", int(r[1]["content-length"]) == len(sdp.encode()))
    c.request("PLAY")
    r = c.response()
    check("PLAY after DESCRIBE: 455, Allow: SETUP, TEARDOWN", r and r[0] == 455 and
          r[1].get("allow") == "SETUP, TEARDOWN", str(r))
    c.request("GET_PARAMETER")
    r = c.response()
    check("GET_PARAMETER with empty body: 200 with Session, no body", r and r[0] == 200 and "session" in r[1] and
          r[2] == "", str(r))
    c.request("SETUP", "/Primary/nothing", ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"])
    r = c.response()
    check("SETUP of no known control in opened: 400", r and r[0] == 400, str(r))
    c.request("SETUP", "/Primary/trackID=0", ["Transport: RTP/AVP/TCP;unicast;interleaved=256-257"])
    r = c.response()
    check("interleaved channels above 255: 400 with Session", r and r[0] == 400 and "session" in r[1], str(r))
    for ports in ["99999-100000", "-1-0", "5000-70000"]:
        c.request("SETUP", "/Primary/trackID=0", ["Transport: RTP/AVP;unicast;client_port=" + ports])
        r = c.response()
        check("client_port=%s does not exist: 400" % ports, r and r[0] == 400, str(r))
    c.request("SETUP", "/Primary/trackID=0", ["Transport: RTP/AVP/TCP;unicast;interleaved=4-5"])
    r = c.response()
    check("SETUP interleaved: 200 naming the channels", r and r[0] == 200 and
          r[1].get("transport") == "RTP/AVP/TCP;unicast;interleaved=4-5", str(r))
    c.request("SETUP", "/Primary/trackID=0", ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"])
    r = c.response()
    check("second SETUP of the track: 455, Allow: PLAY, TEARDOWN", r and r[0] == 455 and
          r[1].get("allow") == "PLAY, TEARDOWN", str(r))
    m = re.match(r"-?\d+", (r and r[1].get("session")) or "")
    own = m.group(0) if m else "0"
    for label, sess in [("another number", str(int(own) + 1)), ("not a number", "abc"), ("a longer number", own + "0")]:
        c.request("PLAY", "/Primary", ["Session: " + sess])
        r = c.response()
        check("PLAY naming a session that is not this connection's (%s): 454" % label, r and r[0] == 454, str(r))
    c.request("PLAY", "/Primary", ["Range: npt=0.000-", "Session: " + own])
    r = c.response()
    check("PLAY: 200 with RTP-Info of the track", r and r[0] == 200 and
          re.fullmatch(r"url=rtsp://127\.0\.0\.1:%d/Primary/trackID=0;seq=\d+" % port, r[1].get("rtp-info", "")),
          str(r))
    pkts, rtcp = [], []
    while len(pkts) < 300:
        p = c.packet(5)
        if p is None:
            break
        (rtcp if p[0] == 5 else pkts).append(p)  # sender reports come on the RTCP channel
    ok = len(pkts) == 300 and all(ch == 4 for ch, _ in pkts)
    check("interleaved RTP arrives on the negotiated channel", ok, "%d packets" % len(pkts))
    if pkts:
        fields = [rtp_fields(p) for _, p in pkts]
        check("RTP header: version 2, type 96, one SSRC", all(x[0] == 2 and x[1] == 96 and x[4] == fields[0][4]
                                                             for x in fields))
        check("sequence numbers contiguous", all((b[2] - a[2]) % 65536 == 1 for a, b in zip(fields, fields[1:])))
        first = pkts[0][1][12:]
        check("the client starts with a key frame: STAP-A with SPS and PPS",
              first[0] & 0x1f == 24 and first[3] & 0x1f == 7, first[:8].hex())
        # marker exactly on the last packet of each time stamp
        ok = True
        for a, b in zip(fields, fields[1:]):
            if a[3] != b[3] and not a[5]:
                ok = False
            if a[3] == b[3] and a[5]:
                ok = False
        check("marker bit on the last packet of each frame only", ok)
    c.request("TEARDOWN")
    r = c.response()
    check("TEARDOWN: 200, then the connection closes", r and r[0] == 200 and c.closed(3))
    c.close()

    # --- TEARDOWN first, Require
    c = Client(port)
    c.request("TEARDOWN")
    r = c.response()
    check("TEARDOWN before DESCRIBE: 200 with Session, connection closes",
          r and r[0] == 200 and r[1].get("session", "").lstrip("-").isdigit() and c.closed(3), str(r))
    c = Client(port)
    c.request("DESCRIBE", headers=["Require: www.onvif.org/ver20/backchannel", "Accept: application/sdp"])
    r = c.response()
    check("Require while the back-channel is off: 551, Unsupported repeats the value",
          r and r[0] == 551 and r[1].get("unsupported") == "www.onvif.org/ver20/backchannel", str(r))
    c.request("DESCRIBE", headers=["Require: " + "x" * 5000])
    r = c.response()
    check("an over-long Require value is answered within bounds", r and r[0] == 551 and
          len(r[1].get("unsupported", "")) < 1024, str(r)[:100])
    check("connection alive after the long Require", c.alive())

    # --- over-long and malformed input
    c.send("OPTIONS * RTSP/1.0\r\nCSeq: 41\r\nX-Pad: " + "a" * 9000 + "\r\n\r\n")
    r = c.response()
    check("a 9,000-byte header: 400 and the connection stays open", r and r[0] == 400 and
          r[1].get("cseq") == "41" and c.alive(), str(r))
    c.send("OPTIONS * RTSP/1.0\r\nCSeq: 42\r\nContent-Length: -5\r\n\r\n")
    check("negative Content-Length: request discarded", c.response(1.0) is None and c.alive())
    inner = b"OPTIONS * RTSP/1.0\r\nCSeq: 99\r\n\r\n" * 300
    c.send(b"SET_PARAMETER rtsp://127.0.0.1/Primary RTSP/1.0\r\nCSeq: 43\r\nContent-Length: %d\r\n\r\n" % len(inner)
           + inner)
    r = c.response()
    extra = c.response(1.0)
    check("an over-long body is refused (400) and never read as requests", r and r[0] == 400 and
          r[1].get("cseq") == "43" and extra is None, "%s / %s" % (r, extra))
    payload = b"OPTIONS * RTSP/1.0\r\nCSeq: 77\r\n\r\n" * 300
    c.send(b"$\x01" + struct.pack(">H", len(payload)) + payload)
    check("an over-long interleaved packet is dropped whole", c.response(1.0) is None and c.alive())
    c.close()

    # --- UDP transport
    c = Client(port)
    c.request("DESCRIBE", "/Secondary")
    c.response()
    u1, u2 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM), socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u1.bind(("127.0.0.1", 0))
    p1 = u1.getsockname()[1]
    c.request("SETUP", "/Secondary/trackID=0", ["Transport: RTP/AVP;unicast;client_port=%d-%d" % (p1, p1 + 1)])
    r = c.response()
    m = re.fullmatch(r"RTP/AVP;unicast;server_port=(\d+)-(\d+);client_port=(\d+)-(\d+);ssrc=([0-9a-f]{8})",
                     (r and r[1].get("transport")) or "")
    check("SETUP UDP: server port pair, client ports and SSRC", m and int(m.group(1)) % 2 == 0 and
          64702 <= int(m.group(1)) <= 64800 and int(m.group(2)) == int(m.group(1)) + 1 and
          int(m.group(3)) == p1, str(r))
    c.request("PLAY", "/Secondary")
    c.response()
    u1.settimeout(5)
    try:
        d, a = u1.recvfrom(2048)
        ok = m is not None and a[1] == int(m.group(1)) and rtp_fields(d)[4] == int(m.group(5), 16)
    except socket.timeout:
        ok = False
    check("RTP over UDP from the server port with the announced SSRC", ok)

    c.close()
    u1.close()
    u2.close()

    # the client's RTP port closed for a moment: what the network answers
    # (port unreachable) is no send error, and once the port is open again
    # the datagrams go on (a server that logs its errors)
    def udp_no_ports():
        with open("/proc/net/snmp") as fh:
            rows = [line.split() for line in fh if line.startswith("Udp:")]
        return int(rows[1][rows[0].index("NoPorts")])

    fv = Feeder("--file", src, "--verbose")
    c = Client(fv.port)
    u1, u2, _ = setup_udp(c, "/Secondary")
    p1 = u1.getsockname()[1]
    c.request("PLAY", "/Secondary")
    c.response()
    u1.settimeout(20)
    try:
        u1.recvfrom(2048)
        first = True
    except socket.timeout:
        first = False
    u1.close()
    base = udp_no_ports()
    deadline = time.time() + 60
    while udp_no_ports() < base + 20 and time.time() < deadline:
        time.sleep(0.05)
    u1 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u1.bind(("127.0.0.1", p1))
    u1.settimeout(20)
    got = 0
    try:
        while got < 50:
            u1.recvfrom(2048)
            got += 1
    except socket.timeout:
        pass
    logged = fv.log().decode("latin-1") + fv.output()
    check("RTP over UDP goes on once the client's closed port opens again, no send error",
          first and got == 50 and "rtp_session_send" not in logged,
          "%d datagrams; %s" % (got, logged[logged.find("rtp_session_send") - 100:][:300]))
    c.close()
    u1.close()
    u2.close()
    check("feeder stops the server cleanly", fv.stop() == 0)

    # --- GET_PARAMETER / SET_PARAMETER before DESCRIBE
    c = Client(port)
    c.request("GET_PARAMETER")
    r = c.response()
    check("GET_PARAMETER before DESCRIBE: 455, Allow: DESCRIBE, TEARDOWN", r and r[0] == 455 and
          r[1].get("allow") == "DESCRIBE, TEARDOWN", str(r))
    c.close()

    check("feeder stops the server cleanly with clients connected", f.stop() == 0)

    # --- connection limit
    f = Feeder("--file", src, "--max-conn", "2")
    a, b = Client(f.port), Client(f.port)
    taken = a.alive() and b.alive()  # both places are taken once both are answered
    third = Client(f.port)
    check("connection above the limit is closed at once", taken and third.closed() and a.alive() and b.alive())
    a.close()
    # The server sees the freed place when it reads the close: until then a
    # newcomer is still refused, so newcomers come until one is taken.
    deadline = time.time() + 60
    while True:
        fourth = Client(f.port)
        try:
            freed = fourth.alive()
        except (EOFError, ConnectionResetError, BrokenPipeError):
            freed = False
        if freed or time.time() > deadline:
            break
        fourth.close()
        time.sleep(0.2)
    check("a place freed by a client is taken by the next", freed)
    for x in (b, third, fourth):
        x.close()
    check("feeder stops the server cleanly", f.stop() == 0)

    # --- idle rule
    f = Feeder("--file", src, "--max-conn", "8")
    idle = Client(f.port)
    described = Client(f.port)
    described.request("DESCRIBE")
    described.response()
    t0 = time.time()
    closed = idle.closed(90)
    check("a connection that completes no request is closed after 5 s", closed and 4 <= time.time() - t0,
          "%.1f s" % (time.time() - t0))
    check("a connection that described a URL stays open", described.alive())
    idle.close()
    described.close()
    check("feeder stops the server cleanly", f.stop() == 0)

    # --- Basic authentication
    f = Feeder("--file", src, "--user", "viewer", "--pass", "s3cret")
    c = Client(f.port)
    c.request("DESCRIBE")
    r = c.response()
    check("no credentials: 401 with a Basic challenge for the channel path", r and r[0] == 401 and
          r[1].get("www-authenticate") == 'Basic realm="/Primary"' and "session" not in r[1], str(r))
    for label, cred, code in [("wrong password", b"viewer:nope", 401), ("right password", b"viewer:s3cret", 200),
                              ("credentials without colon", b"viewers3cret", 400)]:
        c.request("DESCRIBE", headers=["Authorization: Basic " + base64.b64encode(cred).decode()])
        r = c.response()
        check("Basic, %s: %d" % (label, code), r and r[0] == code, str(r))
    for label, value in [("foreign characters", "dmlld2VyOnMzY3JldA$$"), ("blanks inside", "dmll d2Vy"),
                         ("a Digest-like text", 'username="viewer"')]:
        c.request("DESCRIBE", headers=["Authorization: Basic " + value])
        r = c.response()
        check("Basic credentials that are not Base64 (%s): 401 with the challenge" % label,
              r and r[0] == 401 and r[1].get("www-authenticate") == 'Basic realm="/Primary"', str(r))
    c.request("DESCRIBE", headers=["Authorization: Basic " + "QUFB" * 200])
    r = c.response()
    check("Basic credentials longer than 255 bytes: 500", r and r[0] == 500, str(r))
    c.close()
    check("feeder stops the server cleanly", f.stop() == 0)

    # --- parameter-set change: playing clients are closed, the new
    # description is served, and the change does not wait out its time-out
    f = Feeder("--file", src, "--file", small)
    c = Client(f.port)
    d, s = setup_tcp(c)
    old_sprop = re.search(r"sprop-parameter-sets=(\S+)", d[2]).group(1)
    c.request("PLAY")
    c.response()
    check("a playing client is closed when the parameter sets change", c.closed(12))
    for _ in range(600):
        out = f.output()
        m = re.search(r"CHANGED (\S+) timeouts=(\d+)", out)
        if m:
            break
        time.sleep(0.1)
    check("the description change is signalled, not timed out", m and m.group(2) == "0", out[-200:])
    c2 = Client(f.port)
    c2.request("DESCRIBE")
    r = c2.response()
    new_sprop = re.search(r"sprop-parameter-sets=(\S+)", r[2]).group(1) if r else None
    check("the new description carries the new parameter sets", new_sprop and new_sprop != old_sprop)
    c2.close()
    check("feeder stops the server cleanly", f.stop() == 0)

    return summary()


if __name__ == "__main__":
    run(main)
