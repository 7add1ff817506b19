#!/usr/bin/python3
"""ONVIF audio back-channel of librtspsrv: GStreamer's rtspsrc with
backchannel=onvif sends G.711 mu-law RTP to the server over UDP,
interleaved TCP and the HTTP tunnel, and the application's receiver callback
(the feeder's --backchannel file) gets the payloads in order: the tone's
samples, packet for packet; AAC access units arrive with ADTS headers. Around it: the receive-only track is described only to clients
that require the back-channel, the back-channel's SETUP answers, a server
without the back-channel answers 551, an unauthenticated client gets 401,
and a client flooding its back-channel costs only itself."""
import math
import os
import re
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import udp_pair  # noqa: E402
from rtsp_client import WORK, Client, Feeder, check, make_stream, run, summary  # noqa: E402

import gi  # noqa: E402

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402

REQUIRE = "Require: www.onvif.org/ver20/backchannel"
RATE = 8000
CHUNK = 160  # 20 ms of mu-law per packet
TONE_HZ = 440.0


def ulaw_encode(x):
    """G.711 mu-law of a 16-bit sample."""
    sign = 0x80 if x < 0 else 0
    x = min(abs(x), 32635) + 0x84
    exp = 7
    while exp > 0 and not (x & (0x4000 >> (7 - exp))):
        exp -= 1
    mant = (x >> (exp + 3)) & 0x0F
    return ~(sign | exp << 4 | mant) & 0xFF


def ulaw_decode(u):
    u = ~u & 0xFF
    t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4)
    return 0x84 - t if u & 0x80 else t - 0x84


def tone(seconds):
    """A 440 Hz tone whose loudness swells slowly, so that packets close to
    each other differ."""
    n = int(seconds * RATE)
    out = bytearray()
    for i in range(n):
        t = i / RATE
        amp = 6000 + 3000 * math.sin(2 * math.pi * 0.3 * t)
        out.append(ulaw_encode(int(amp * math.sin(2 * math.pi * TONE_HZ * t))))
    return bytes(out)


def pcmu_packet(audio, k, ssrc):
    """Packet k of the audio as PCMU RTP, or None past its end."""
    if (k + 1) * CHUNK > len(audio):
        return None
    hdr = struct.pack(">BBHII", 0x80, 0x80 if k == 0 else 0, k & 0xFFFF, (k * CHUNK) & 0xFFFFFFFF, ssrc)
    return hdr + audio[k * CHUNK:(k + 1) * CHUNK]


def aac_unit(k):
    """Access unit k of the AAC test stream: 100 bytes that name k."""
    return bytes((k * 7 + i) & 0xFF for i in range(100))


def aac_packet(_, k, ssrc):
    """Access unit k in one MPEG4-GENERIC (AAC-hbr) RTP packet, marker set."""
    if k >= 1500:
        return None
    au = aac_unit(k)
    hdr = struct.pack(">BBHII", 0x80, 0x80 | 97, k & 0xFFFF, (k * 1024) & 0xFFFFFFFF, ssrc)
    return hdr + struct.pack(">HH", 16, len(au) << 3) + au


PCMU_CAPS = "application/x-rtp,media=audio,payload=0,clock-rate=8000,encoding-name=PCMU"
AAC_CAPS = "application/x-rtp,media=audio,payload=97,clock-rate=44100,encoding-name=MPEG4-GENERIC"


def send_with_rtspsrc(url, protocol, audio, want_bytes, received_file, timeout=60, packet=pcmu_packet,
                      caps_text=PCMU_CAPS):
    """Plays the URL with rtspsrc (backchannel=onvif) and pushes the audio as
    RTP packets into the back-channel, in real time, until the feeder's file
    holds want_bytes or the time is up. What happened, as a dict."""
    pipe = Gst.Pipeline.new("client")
    src = Gst.ElementFactory.make("rtspsrc", None)
    src.set_property("location", url)
    src.set_property("backchannel", "onvif")
    src.set_property("protocols", protocol)
    src.set_property("latency", 0)
    pipe.add(src)
    state = {"id": None, "pushed": 0, "flow_errors": 0, "error": None}

    def on_pad(_, pad):
        sink = Gst.ElementFactory.make("fakesink", None)
        sink.set_property("async", False)
        pipe.add(sink)
        sink.sync_state_with_parent()
        pad.link(sink.get_static_pad("sink"))

    def on_select(_, num, caps):
        s = caps.get_structure(0)
        if s.has_field("a-sendonly"):
            state["id"] = num
            state["caps"] = s.to_string()
        return True

    src.connect("pad-added", on_pad)
    src.connect("select-stream", on_select)
    caps = Gst.Caps.from_string(caps_text)
    loop = GLib.MainLoop()
    ssrc = 0x1234ABCD

    def push():
        if state["id"] is None or pipe.get_state(0)[1] != Gst.State.PLAYING:
            return True
        pkt = packet(audio, state["pushed"], ssrc)
        if pkt is None:
            return True
        buf = Gst.Buffer.new_wrapped(pkt)
        if src.emit("push-backchannel-sample", state["id"], Gst.Sample.new(buf, caps, None, None)) != \
                Gst.FlowReturn.OK:
            state["flow_errors"] += 1
        state["pushed"] += 1
        return True

    def watch():
        if os.path.exists(received_file) and os.path.getsize(received_file) >= want_bytes:
            loop.quit()
            return False
        return True

    def on_msg(_, msg):
        if msg.type == Gst.MessageType.ERROR:
            state["error"] = str(msg.parse_error()[0])
            loop.quit()

    bus = pipe.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_msg)
    GLib.timeout_add(20, push)
    GLib.timeout_add(100, watch)
    GLib.timeout_add(timeout * 1000, loop.quit)
    pipe.set_state(Gst.State.PLAYING)
    loop.run()
    pipe.set_state(Gst.State.NULL)
    bus.remove_signal_watch()
    return state


def in_order(sent, received):
    """How many 160-byte packets of received are packets of sent, each found
    after the one before it (a few lost ones between may be skipped), and how
    many packets there were."""
    chunks = [received[i:i + CHUNK] for i in range(0, len(received) - CHUNK + 1, CHUNK)]
    sent_chunks = [sent[k * CHUNK:(k + 1) * CHUNK] for k in range(len(sent) // CHUNK)]
    last, good = -1, 0
    for c in chunks:
        window = range(last + 1, len(sent_chunks)) if last < 0 else range(last + 1, min(last + 26, len(sent_chunks)))
        k = next((k for k in window if sent_chunks[k] == c), None)
        if k is not None:
            good += 1
            last = k
    return good, len(chunks)


def tone_of(received):
    """Frequency (zero crossings) and peak of the decoded samples."""
    pcm = [ulaw_decode(b) for b in received]
    crossings = sum(1 for a, b in zip(pcm, pcm[1:]) if (a < 0) != (b < 0))
    return crossings / 2 / (len(pcm) / RATE), max(abs(v) for v in pcm)


def gst_case(src, protocol, label, tunnel=False):
    out = os.path.join(WORK, "back.%s.ulaw" % label)
    f = Feeder("--file", src, "--loops", "-1", "--backchannel", out, http=tunnel)
    audio = tone(30)
    want = 2 * RATE  # two seconds of audio
    url = "rtsph://127.0.0.1:%d/Primary" % f.hport if tunnel else "rtsp://127.0.0.1:%d/Primary" % f.port
    st = send_with_rtspsrc(url, protocol, audio, want, out)
    got = open(out, "rb").read() if os.path.exists(out) else b""
    check("%s: rtspsrc sees the receive-only PCMU track" % label,
          st["id"] is not None and "PCMU" in st.get("caps", "").upper(), str(st))
    check("%s: the application receives two seconds of audio" % label, len(got) >= want,
          "%d bytes, %s, log %s" % (len(got), st, f.log()[-400:]))
    good, total = in_order(audio, got)
    check("%s: every received packet is a sent one, in order" % label, total > 0 and good == total,
          "%d of %d" % (good, total))
    if got:
        freq, peak = tone_of(got)
        check("%s: the received samples are the 440 Hz tone at its loudness" % label,
              abs(freq - TONE_HZ) < 8 and 2500 < peak < 9500, "%.1f Hz, peak %d" % (freq, peak))
    m = re.search(r"BACKFRAME (-?\d+) (\S+)", f.output())
    check("%s: frames are reported as G.711 mu-law from the client's address" % label,
          m is not None and m.group(1) == "10" and m.group(2) in ("127.0.0.1", "::ffff:127.0.0.1"), f.output()[-200:])
    check("%s: feeder stops cleanly" % label, f.stop() == 0)


def gst_aac_case(src):
    """The AAC back-channel: access units come out with ADTS headers."""
    out = os.path.join(WORK, "back.aac")
    f = Feeder("--file", src, "--loops", "-1", "--backchannel", out, "--backchannel-formats", "1")
    st = send_with_rtspsrc("rtsp://127.0.0.1:%d/Primary" % f.port, "tcp", b"", 20 * 107, out, packet=aac_packet,
                           caps_text=AAC_CAPS)
    got = open(out, "rb").read() if os.path.exists(out) else b""
    check("AAC: rtspsrc sees the receive-only MPEG4-GENERIC track",
          st["id"] is not None and "MPEG4-GENERIC" in st.get("caps", "").upper(), str(st))
    frames, ok, last = 0, True, -1
    for i in range(0, len(got) - 106, 107):
        fr = got[i:i + 107]
        length = (fr[3] & 3) << 11 | fr[4] << 3 | fr[5] >> 5
        k = next((k for k in range(last + 1, 1500) if aac_unit(k) == fr[7:]), None)
        # ADTS sync word, AAC LC, 44.1 kHz, two channels, the unit's length
        ok = ok and fr[0] == 0xFF and fr[1] == 0xF1 and fr[2] == (1 << 6 | 4 << 2) and fr[3] >> 6 == 2 and \
            length == 107 and k is not None
        last = k if k is not None else last
        frames += 1
    check("AAC: the application receives the access units in order, each behind its ADTS header",
          frames >= 20 and ok and len(got) % 107 == 0, "%d bytes, %s" % (len(got), st))
    m = re.search(r"BACKFRAME (-?\d+) ", f.output())
    check("AAC: frames are reported as mpeg4-generic", m is not None and m.group(1) == "2", f.output()[-200:])
    check("AAC: feeder stops cleanly", f.stop() == 0)


def protocol_cases(src):
    out = os.path.join(WORK, "back.proto.ulaw")
    f = Feeder("--file", src, "--loops", "-1", "--backchannel", out)
    c = Client(f.port)
    c.request("DESCRIBE", "/Primary", ["Accept: application/sdp"])
    r = c.response()
    check("without Require: no back-channel track in the SDP",
          r and r[0] == 200 and "audioback" not in r[2] and "trackID=0" in r[2], str(r))
    c.close()

    c = Client(f.port)
    c.request("DESCRIBE", "/Primary", ["Accept: application/sdp", REQUIRE])
    r = c.response()
    sdp = r[2] if r else ""
    check("with Require: the G.711 back-channel track, receive-only, after the tracks",
          r and r[0] == 200 and "a=control:audiobackG711" in sdp and "a=rtpmap:0 PCMU/8000" in sdp and
          sdp.index("trackID=0") < sdp.index("audiobackG711") and "audiobackAAC" not in sdp and
          "a=sendonly" in sdp[sdp.index("audiobackG711"):], sdp)
    # SETUP answers of the back-channel: bad transports first, then UDP
    cases = [
        ("interleaved=256-257", 400),
        ("interleaved=4-300", 400),
        ("", 400),
    ]
    for transport, want in cases:
        c.request("SETUP", "/Primary/audiobackG711", [REQUIRE, "Transport: RTP/AVP/TCP;unicast;" + transport])
        r = c.response()
        check("back-channel SETUP with '%s' is answered %d" % (transport, want), r and r[0] == want, str(r))
    rtp, rtcp = udp_pair()
    p = rtp.getsockname()[1]
    c.request("SETUP", "/Primary/audiobackG711", [REQUIRE, "Transport: RTP/AVP;unicast;client_port=%d-%d" % (p, p + 1)])
    r = c.response()
    tr = (r and r[1].get("transport")) or ""
    m = re.search(r"server_port=(\d+)-(\d+);client_port=(\d+)-(\d+);ssrc=[0-9a-f]{8}", tr)
    check("UDP back-channel SETUP: 200 with the server's port pair, the client's ports and an SSRC",
          r and r[0] == 200 and m and int(m.group(2)) == int(m.group(1)) + 1 and int(m.group(3)) == p, str(r))
    c.request("SETUP", "/Primary/audiobackG711", [REQUIRE, "Transport: RTP/AVP;unicast;client_port=%d-%d" % (p, p + 1)])
    r = c.response()
    check("a second back-channel on one connection is refused", r and r[0] == 455, str(r))
    c.request("PLAY", "/Primary", [REQUIRE])
    r = c.response()
    check("PLAY of the back-channel alone: 200", r and r[0] == 200, str(r))
    if m:
        # a stranger's datagram (another source address) is not taken
        import socket
        server_port = int(m.group(1))
        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        stranger.bind(("127.0.0.2", 0))
        pkt = struct.pack(">BBHII", 0x80, 0x80, 1, 160, 0x5555) + b"\x11" * CHUNK
        stranger.sendto(pkt, ("127.0.0.1", server_port))
        own = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        own.bind(("127.0.0.1", 0))
        good = b"\x22" * CHUNK
        deadline = time.time() + 60
        while time.time() < deadline and os.path.getsize(out) < 3 * CHUNK:
            own.sendto(struct.pack(">BBHII", 0x80, 0, 7, 320, 0x7777) + good, ("127.0.0.1", server_port))
            time.sleep(0.05)
        data = open(out, "rb").read()
        check("UDP back-channel: the client's packets arrive, a stranger's do not",
              len(data) >= 3 * CHUNK and b"\x11" not in data and set(data) == {0x22}, "%d bytes" % len(data))
        stranger.close()
        own.close()
    c.request("TEARDOWN", "/Primary", [REQUIRE])
    r = c.response()
    check("TEARDOWN ends the back-channel: 200", r and r[0] == 200, str(r))
    c.close()
    rtp.close()
    rtcp.close()

    # a client flooding its interleaved back-channel with garbage and with
    # more than the receiver takes costs only itself
    flood = Client(f.port)
    flood.request("DESCRIBE", "/Primary", ["Accept: application/sdp", REQUIRE])
    flood.response()
    flood.request("SETUP", "/Primary/audiobackG711", [REQUIRE, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1"])
    r = flood.response()
    check("interleaved back-channel SETUP: 200 with the client's channels",
          r and r[0] == 200 and "interleaved=0-1" in r[1].get("transport", ""), str(r))
    flood.request("PLAY", "/Primary", [REQUIRE])
    flood.response()
    junk = [b"", b"\x80", b"\x8f" + b"\x00" * 20, b"\xff" * 8000, struct.pack(">BBHII", 0x80, 0, 1, 0, 1)]
    blob = b"".join(b"$\x00" + struct.pack(">H", len(j)) + j for j in junk) * 200
    flood.send(blob)
    other = Client(f.port)
    check("another client is served while one floods its back-channel", other.alive())
    check("the flooding client's connection still answers", flood.alive())
    other.close()
    flood.close()
    check("feeder stops cleanly", f.stop() == 0)


def refusal_cases(src):
    f = Feeder("--file", src)
    c = Client(f.port)
    c.request("DESCRIBE", "/Primary", ["Accept: application/sdp", REQUIRE])
    r = c.response()
    check("back-channel off: DESCRIBE with Require gets 551 naming it",
          r and r[0] == 551 and r[1].get("unsupported") == "www.onvif.org/ver20/backchannel", str(r))
    c.close()
    check("feeder stops cleanly", f.stop() == 0)

    out = os.path.join(WORK, "back.auth.ulaw")
    f = Feeder("--file", src, "--user", "viewer", "--pass", "secret1", "--backchannel", out)
    c = Client(f.port)
    c.request("DESCRIBE", "/Primary", ["Accept: application/sdp", REQUIRE])
    r = c.response()
    check("back-channel on, no credentials: 401 and no description", r and r[0] == 401 and not r[2], str(r))
    c.close()
    check("feeder stops cleanly", f.stop() == 0)


def main():
    Gst.init(None)
    src = os.path.join(WORK, "src.h264")
    make_stream(src, "320x240", 2)
    protocol_cases(src)
    refusal_cases(src)
    gst_case(src, "udp", "UDP")
    gst_case(src, "tcp", "TCP")
    gst_case(src, "tcp", "HTTP tunnel", tunnel=True)
    gst_aac_case(src)
    return summary()


if __name__ == "__main__":
    run(main)
