#!/usr/bin/env python3
"""The ONVIF metadata track of librtspsrv on 127.0.0.1: DESCRIBE announces
it, a client SETUPs it (interleaved or UDP) and, after PLAY, receives RTP
packets of payload type 107 that carry, joined up to each marker, exactly
the XML document the application pushes through qvp_rtsp_rtp_send."""
import os
import select
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import rtp, udp_pair  # noqa: E402
from rtsp_client import WORK, Client, Feeder, check, make_stream, summary  # noqa: E402


def documents(packets):
    """The packets of each document: up to each marker, from the first packet
    after a marker (the first document may have begun before PLAY)."""
    docs, cur, started = [], [], False
    for p in packets:
        if started:
            cur.append(p)
            if p["marker"]:
                docs.append(cur)
                cur = []
        elif p["marker"]:
            started = True
    return docs


def doc_checks(what, docs, doc):
    whole = [b"".join(p["payload"] for p in d) for d in docs]
    check(what + ": documents arrive whole, as pushed", len(whole) >= 3 and all(x == doc for x in whole),
          "%d documents, sizes %s, pushed %d" % (len(whole), [len(x) for x in whole], len(doc)))
    check(what + ": split over several packets of one timestamp, in sequence",
          all(len(d) >= 2 and len({p["ts"] for p in d}) == 1 and
              all((d[i]["seq"] + 1) & 0xffff == d[i + 1]["seq"] for i in range(len(d) - 1)) and
              not any(p["marker"] for p in d[:-1]) for d in docs) and bool(docs))
    check(what + ": documents pushed later carry a later timestamp",
          len(docs) >= 2 and all(((docs[i + 1][0]["ts"] - docs[i][0]["ts"]) % 2 ** 32) < 2 ** 31 and
                                 docs[i + 1][0]["ts"] != docs[i][0]["ts"] for i in range(len(docs) - 1)))


def main():
    src = os.path.join(WORK, "src.h264")
    make_stream(src, "320x240", 4)
    meta = os.path.join(WORK, "meta.xml")
    items = "".join('<tt:Event><wsnt:NotificationMessage><wsnt:Topic>tns1:VideoSource/MotionAlarm</wsnt:Topic>'
                    '<wsnt:Message><tt:Message UtcTime="2026-12-14T10:00:%02d.0" PropertyOperation="Changed">'
                    '<tt:Source><tt:SimpleItem Name="Source" Value="0_VIDEO_SOURCE"/></tt:Source><tt:Data>'
                    '<tt:SimpleItem Name="State" Value="%s"/></tt:Data></tt:Message></wsnt:Message>'
                    '</wsnt:NotificationMessage></tt:Event>' % (i, "true" if i % 2 else "false") for i in range(9))
    doc = ('<?xml version="1.0" encoding="UTF-8"?><tt:MetadataStream xmlns:tt="http://www.onvif.org/ver10/schema" '
           'xmlns:wsnt="http://docs.oasis-open.org/wsn/b-2" xmlns:tns1="http://www.onvif.org/ver10/topics">' +
           items + '</tt:MetadataStream>').encode()
    with open(meta, "wb") as f:
        f.write(doc)
    f = Feeder("--file", src, "--metadata", meta, "--metadata-interval", "300")

    # --- interleaved
    c = Client(f.port)
    c.request("DESCRIBE", "/Primary", ["Accept: application/sdp"])
    d = c.response()
    sdp = d[2] if d else ""
    check("DESCRIBE: metadata block after the video block",
          "m=application 0 RTP/AVP 107\r\ni=ONVIF metadata\r\na=control:events\r\na=sendonly\r\n"
          "a=rtpmap:107 vnd.onvif.metadata/90000\r\n" in sdp and sdp.find("m=video") < sdp.find("m=application"),
          sdp)
    c.request("SETUP", "/Primary/events", ["Transport: RTP/AVP/TCP;unicast;interleaved=4-5"])
    s = c.response()
    check("SETUP of the metadata track, interleaved",
          s is not None and s[0] == 200 and "interleaved=4-5" in s[1].get("transport", ""), str(s and s[3]))
    session = s[1].get("session", "") if s else ""
    c.request("PLAY", "/Primary", ["Session: " + session])
    p = c.response()
    check("PLAY names the metadata track", p is not None and p[0] == 200 and "/Primary/events;seq=" in
          p[1].get("rtp-info", ""), str(p and p[1]))
    pkts, other = [], 0
    for _ in range(400):
        fr = c.packet(timeout=2.0)
        if fr is None:
            break
        ch, data = fr
        if ch == 4:
            pkts.append(rtp(data))
        elif ch != 5:
            other += 1
        if len(documents(pkts)) >= 4:
            break
    check("interleaved: only metadata, payload type 107, one SSRC",
          other == 0 and bool(pkts) and all(x["pt"] == 107 for x in pkts) and len({x["ssrc"] for x in pkts}) == 1,
          "%d other frames" % other)
    doc_checks("interleaved", documents(pkts), doc)
    c.close()

    # --- UDP
    a, b = udp_pair()
    pa = a.getsockname()[1]
    u = Client(f.port)
    u.request("DESCRIBE", "/Secondary", ["Accept: application/sdp"])
    u.response()
    u.request("SETUP", "/Secondary/events", ["Transport: RTP/AVP;unicast;client_port=%d-%d" % (pa, pa + 1)])
    s = u.response()
    tr = (s and s[1].get("transport")) or ""
    ssrc = int(tr.split("ssrc=")[1][:8], 16) if "ssrc=" in tr else None
    check("SETUP of the metadata track over UDP", s is not None and s[0] == 200 and ssrc is not None, tr)
    u.request("PLAY", "/Secondary", ["Session: " + (s[1].get("session", "") if s else "")])
    u.response()
    pkts = []
    for _ in range(400):
        r, _, _ = select.select([a], [], [], 2.0)
        if not r:
            break
        pkts.append(rtp(a.recv(65536)))
        if len(documents(pkts)) >= 4:
            break
    check("UDP: payload type 107 with the SSRC of the SETUP answer",
          bool(pkts) and all(x["pt"] == 107 and x["ssrc"] == ssrc for x in pkts))
    doc_checks("UDP", documents(pkts), doc)
    u.close()
    a.close()
    b.close()

    check("feeder stops cleanly", f.stop() == 0)
    shutil.rmtree(WORK, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
