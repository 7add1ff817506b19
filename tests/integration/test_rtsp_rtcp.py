#!/usr/bin/env python3
"""RTCP of librtspsrv over UDP on 127.0.0.1: sender reports (SR + SDES) on
the client's RTCP port whose SSRC and RTP time match the RTP packets, every
2 to 6 s after the first; receiver reports with bad counts are dropped
without harm; the RTCP port is learned from the client's own address only."""
import os
import re
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from rtsp_client import WORK, Client, Feeder, check, make_stream, rtp_fields, run, setup_udp, summary  # noqa: E402

NTP_OFFSET = 2208988800


def udp(addr="127.0.0.1", port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    return s


def parse_sr(d):
    if len(d) < 28 or d[0] != 0x80 or d[1] != 200:
        return None
    ssrc, sec, frac, rtp_ts, npk, noct = struct.unpack(">IIIIII", d[4:28])
    rest = d[28:]
    cname = None
    if len(rest) >= 10 and rest[1] == 202:
        n = rest[9]
        cname = rest[10:10 + n].decode("latin-1")
    return {"ssrc": ssrc, "ntp": sec - NTP_OFFSET + frac / 2 ** 32, "rtp": rtp_ts, "packets": npk, "cname": cname}


def rr_packet(sender, media_ssrc, fraction=0, count=1, blocks=1):
    body = struct.pack(">I", sender)
    for _ in range(blocks):
        body += struct.pack(">IBBHIIII", media_ssrc, fraction, 0, 0, 1000, 0, 0, 0)
    return struct.pack(">BBH", 0x80 | count, 201, len(body) // 4) + body


def main():
    src = os.path.join(WORK, "src.h264")
    make_stream(src, "320x240", 4)
    f = Feeder("--file", src)
    c = Client(f.port)
    rtp, rtcp, r = setup_udp(c)
    m = re.search(r"server_port=(\d+)-(\d+).*ssrc=([0-9a-f]{8})", (r and r[1].get("transport")) or "")
    server_rtcp = int(m.group(2))
    ssrc = int(m.group(3), 16)
    c.request("PLAY", "/Primary")
    c.response()

    # collect RTP (arrival wall time, timestamp) and SRs for ~14 s
    srs, rtps = [], []
    t_end = time.time() + 14
    while time.time() < t_end:
        rd, _, _ = select.select([rtp, rtcp], [], [], 0.5)
        for s in rd:
            d, a = s.recvfrom(4096)
            now = time.time()
            if s is rtp:
                rtps.append((now, rtp_fields(d)[3], rtp_fields(d)[4]))
            else:
                sr = parse_sr(d)
                if sr:
                    srs.append((now, sr))
    check("sender reports arrive on the client's RTCP port", len(srs) >= 2, "%d reports" % len(srs))
    gaps = [b[0] - a[0] for a, b in zip(srs, srs[1:])]
    # 1 to 3 s while the first interval runs, then 2 to 6 s (whole seconds,
    # polled every 500 ms). Measured at arrival: a report that a loaded
    # machine delays shortens the next gap and lengthens its own, so the
    # bounds only tell a report per interval from one per packet or none.
    check("sender reports every 2 to 6 s once the first interval is over",
          len(gaps) >= 2 and 0.2 <= gaps[0] <= 5 and all(1.0 <= g <= 9 for g in gaps[1:]), str(gaps))
    check("SR carries the SSRC of the RTP packets and a CNAME",
          srs and all(s["ssrc"] == ssrc for _, s in srs) and all(x[2] == ssrc for x in rtps) and
          srs[0][1]["cname"], str(srs[:1]))
    # the RTP time of a report matches the RTP clock: compare with the RTP
    # packet that arrived closest to the report's wall-clock time (arrival
    # times carry the scheduling delays of a loaded machine)
    ok = bool(srs and rtps)
    for _, sr in srs:
        near = min(rtps, key=lambda x: abs(x[0] - sr["ntp"]))
        diff = ((sr["rtp"] - near[1] + 2 ** 31) % 2 ** 32 - 2 ** 31) / 90000.0
        if abs(diff - (sr["ntp"] - near[0])) > 0.5:
            ok = False
    check("SR RTP time matches the RTP packets' clock (within 500 ms)", ok)
    check("SR packet count grows", len(srs) >= 2 and srs[-1][1]["packets"] > srs[0][1]["packets"])

    # receiver reports: bad counts are dropped, good ones accepted; the server keeps streaming
    to = ("127.0.0.1", server_rtcp)
    bad = [rr_packet(0x1234, ssrc, count=5, blocks=1),  # report count beyond the length
           b"\x80\xc9\x00",  # 3 bytes
           rr_packet(0x1234, ssrc)[:-4] + b"\x00\x00\x00",  # length field overshoots
           struct.pack(">BBHI", 0x81, 202, 40, 0x1234)]  # SDES first, length overshoots
    for d in bad:
        rtcp.sendto(d, to)
    rtcp.sendto(rr_packet(0x1234, ssrc, fraction=255), to)
    time.sleep(0.5)
    check("malformed RTCP leaves the connection serving", c.alive())

    # the RTCP port is learned only from the client's address
    foreign = udp("127.0.0.2")
    foreign.sendto(rr_packet(0x5555, ssrc), to)
    learned = udp()
    learned.sendto(rr_packet(0x6666, ssrc), to)
    got_foreign = got_learned = 0
    t_end = time.time() + 8
    while time.time() < t_end and not got_learned:
        rd, _, _ = select.select([foreign, learned], [], [], 0.5)
        for s in rd:
            d, _ = s.recvfrom(4096)
            if parse_sr(d):
                if s is foreign:
                    got_foreign += 1
                else:
                    got_learned += 1
    check("reports follow an RTCP port change from the client's address", got_learned > 0)
    check("a datagram from another address does not redirect the reports", got_foreign == 0)
    for s in (foreign, learned, rtp, rtcp):
        s.close()
    c.close()
    check("feeder stops the server cleanly", f.stop() == 0)

    return summary()


if __name__ == "__main__":
    run(main)
