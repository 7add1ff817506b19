"""Live video from the whole application, as a user sees it.

ipcam_app starts under a fresh device root with a free RTSP port. ffprobe
reports the primary stream as H.264 at its configured size and the secondary
stream with its codec and size; ffmpeg decodes 10 s over UDP without an error;
the parameter sets stored at 0x2800 of the settings file match the SPS and PPS
in the stream; a scripted RTSP client receives the ONVIF metadata after PLAY.
Then RTSP authentication is switched on and the primary resolution changed
(settings tool and a restart): a request without credentials gets 401 and the
administrator's credentials play the stream at its new size.
"""
import base64
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

BUILD = os.environ["IPCAM_BUILD"]
MAC = "00:1C:63:D6:00:01"

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import App, admin_password, check, failures, field, free_port, settings  # noqa: E402

def stored_parameter_sets(root, stream):
    with open(os.path.join(root, "config", "config.cfg"), "rb") as f:
        f.seek(0x2800 + 268 * stream)
        entry = f.read(268)
    valid = struct.unpack("<i", entry[:4])[0]
    plid = entry[4:12].split(b"\0")[0].decode()
    sprop = entry[12:].split(b"\0")[0].decode()
    return valid, plid, sprop


def resolution_size(code):
    # The sizes of the resolution codes this test uses.
    return {8: (640, 480), 16: (1280, 720), 17: (1920, 1080), 0: (720, 480), 4: (720, 576)}[code]


def probe(url, transport="tcp"):
    p = subprocess.run(["timeout", "60", "ffprobe", "-v", "error", "-rtsp_transport", transport,
                        "-analyzeduration", "2000000", "-select_streams", "v",
                        "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", url],
                       capture_output=True, text=True)
    return (p.stdout.strip(), p.stderr.strip())


def probe_until(url, expected, transport="tcp", seconds=180):
    """Probes until ffprobe reports `expected`: a viewer starts at the next key
    frame, which a loaded machine may be slow to encode."""
    deadline = time.time() + seconds
    while True:
        out, err = probe(url, transport)
        if out == expected or time.time() > deadline:
            return out, err
        time.sleep(0.1)


class RtspClient:
    """A scripted RTSP client over one TCP connection (interleaved RTP)."""

    def __init__(self, port, auth=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.cseq, self.session, self.buf, self.auth = 0, None, b"", auth
        self.early = []  # interleaved packets that came before a response

    def close(self):
        self.sock.close()

    def _fill(self, timeout):
        self.sock.settimeout(timeout)
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def request(self, method, url, headers=""):
        self.cseq += 1
        req = "%s %s RTSP/1.0\r\nCSeq: %d\r\n%s" % (method, url, self.cseq, headers)
        if self.auth:
            req += "Authorization: Basic %s\r\n" % base64.b64encode(self.auth.encode()).decode()
        if self.session:
            req += "Session: %s\r\n" % self.session
        self.sock.sendall((req + "\r\n").encode())
        while True:
            if self.buf.startswith(b"$"):
                if not self._skip_packet():
                    self._fill(30)
                continue
            end = self.buf.find(b"\r\n\r\n")
            if end >= 0:
                head = self.buf[:end].decode(errors="replace")
                m = re.search(r"Content-Length:\s*(\d+)", head, re.I)
                n = int(m.group(1)) if m else 0
                if len(self.buf) >= end + 4 + n:
                    body = self.buf[end + 4:end + 4 + n].decode(errors="replace")
                    self.buf = self.buf[end + 4 + n:]
                    m = re.search(r"Session:\s*([^;\r\n]+)", head)
                    if m and not self.session:
                        self.session = m.group(1).strip()
                    return head, body
            self._fill(30)

    def _skip_packet(self):
        if len(self.buf) < 4:
            return False
        n = struct.unpack(">H", self.buf[2:4])[0]
        if len(self.buf) < 4 + n:
            return False
        self.early.append((self.buf[1], self.buf[4 + 12:4 + n]))
        self.buf = self.buf[4 + n:]
        return True

    def packets(self, seconds):
        """Yields (channel, RTP payload) of interleaved packets for a while."""
        while self.early:
            yield self.early.pop(0)
        deadline = time.time() + seconds
        while time.time() < deadline:
            if len(self.buf) >= 4 and self.buf.startswith(b"$"):
                n = struct.unpack(">H", self.buf[2:4])[0]
                if len(self.buf) >= 4 + n:
                    ch, pkt = self.buf[1], self.buf[4:4 + n]
                    self.buf = self.buf[4 + n:]
                    yield ch, pkt[12:]
                    continue
            elif self.buf and not self.buf.startswith(b"$"):
                raise RuntimeError("unexpected data: %r" % self.buf[:80])
            try:
                self._fill(max(0.1, deadline - time.time()))
            except socket.timeout:
                pass


def nal_units(annexb):
    parts = re.split(b"\x00\x00\x01", annexb)
    return [p.rstrip(b"\x00") for p in parts[1:] if p]


def main():
    for tool in ("ffprobe", "ffmpeg"):
        if not shutil.which(tool):
            print("SKIPPED: %s is not installed" % tool)
            return 0
    root = tempfile.mkdtemp(prefix="ipcam-rtsp-")
    app = None
    try:
        os.makedirs(os.path.join(root, "boot"))
        with open(os.path.join(root, "boot", "env"), "w") as f:
            f.write("ethaddr=%s\n" % MAC)
        port = free_port()
        tunnel = free_port()
        settings(root)  # the first start writes the factory defaults
        # A key frame every 5 pictures: a viewer starts soon even when a
        # loaded machine encodes a few pictures a second.
        settings(root, "NET_RTSPPORT=%d" % port, "NET_HTTPPORT=%d" % (tunnel - 1), "NET_HTTPSPORT=%d" % free_port(),
                 "NET_USERTSPAUTH=0", "VID_IINTERVAL=5", "VID_DUALIINTERVAL=5",
                 "NET_WSDISCOVERYENABLE=0", "NET_UPNPENABLE=0", "NET_ZEROCONFENABLE=0")
        res1 = int(field(root, "VID_RESOLUTION"))
        res2 = int(field(root, "VID_DUALRESOLUTION"))
        mjpeg2 = field(root, "VID_DUALALGORITHM") != "0"
        app = App(root, port)
        app.start()
        url = "rtsp://127.0.0.1:%d" % port

        # Stream control stores the parameter sets of the first key frame it sends.
        deadline = time.time() + 180
        while time.time() < deadline and stored_parameter_sets(root, 0)[0] != 1:
            time.sleep(0.1)
        reached = stored_parameter_sets(root, 0)[0] == 1
        detail = app.tail()
        if not reached and shutil.which("gdb"):
            # Where the pipeline stands when no frame has come through: every thread's stack.
            stacks = subprocess.run(["gdb", "-p", str(app.proc.pid), "-batch", "-ex", "thread apply all bt"],
                                    capture_output=True, text=True, timeout=180)
            detail += "\n" + stacks.stdout[-30000:]
        check("encoded frames reach stream control", reached, detail)
        if failures:
            return 1

        w, h = resolution_size(res1)
        out, err = probe_until(url + "/Primary", "h264,%d,%d" % (w, h))
        check("ffprobe /Primary over TCP: h264 %dx%d" % (w, h), out == "h264,%d,%d" % (w, h), (out, err))
        out, err = probe_until("rtsp://127.0.0.1:%d/Primary" % tunnel, "h264,%d,%d" % (w, h), "http")
        check("ffprobe /Primary through the HTTP tunnel (HTTP port + 1): h264 %dx%d" % (w, h),
              out == "h264,%d,%d" % (w, h), (out, err))
        w2, h2 = resolution_size(res2)
        codec2 = "mjpeg" if mjpeg2 else "h264"
        out, err = probe_until(url + "/Secondary", "%s,%d,%d" % (codec2, w2, h2))
        check("ffprobe /Secondary: %s %dx%d" % (codec2, w2, h2), out == "%s,%d,%d" % (codec2, w2, h2), (out, err))

        p = subprocess.run(["timeout", "180", "ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "udp",
                            "-i", url + "/Primary", "-t", "10", "-f", "null", "-"], capture_output=True, text=True)
        # The null muxer's complaint about a timestamp step (ffmpeg moves the
        # streams onto the sender reports' clock when the first report comes) is
        # not a decoding error.
        errors = [l for l in p.stderr.splitlines() if l.strip() and "non monotonically increasing dts" not in l]
        check("ffmpeg decodes 10 s over UDP without an error", p.returncode == 0 and not errors, p.stderr)

        # The stored parameter sets are those of the stream, in band and in the SDP.
        # The sets in band, in front of a key frame the viewer received: stream
        # control stored them before it sent that frame.
        es = os.path.join(root, "primary.h264")
        sps = pps = None
        deadline = time.time() + 180
        while time.time() < deadline and not (sps and pps):
            subprocess.run(["timeout", "120", "ffmpeg", "-nostdin", "-y", "-v", "error", "-rtsp_transport", "tcp",
                            "-i", url + "/Primary", "-frames:v", "5", "-c", "copy", "-f", "h264", es],
                           capture_output=True, text=True)
            nals = nal_units(open(es, "rb").read()) if os.path.exists(es) else []
            sps = next((n for n in reversed(nals) if n[0] & 0x1f == 7), None)
            pps = next((n for n in reversed(nals) if n[0] & 0x1f == 8), None)
        valid, plid, sprop = stored_parameter_sets(root, 0)
        expected = None
        if sps and pps:
            expected = base64.b64encode(sps).decode() + "," + base64.b64encode(pps).decode()
        check("stored parameter sets at 0x2800 match the stream's SPS and PPS",
              valid == 1 and sprop == expected and plid == sps[1:4].hex().upper(), (valid, plid, sprop, expected))

        # Metadata after PLAY: the current event states are sent at once.
        c = RtspClient(port)
        head, sdp = c.request("DESCRIBE", url + "/Primary", "Accept: application/sdp\r\n")
        check("DESCRIBE carries the stored parameter sets", "sprop-parameter-sets=" + sprop in sdp, sdp)
        c.request("SETUP", url + "/Primary/trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
        head, _ = c.request("SETUP", url + "/Primary/events", "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n")
        check("SETUP of the metadata track", head.startswith("RTSP/1.0 200"), head)
        head, _ = c.request("PLAY", url + "/Primary", "Range: npt=0.000-\r\n")
        check("PLAY", head.startswith("RTSP/1.0 200"), head)
        # A motion alarm (the message the motion input posts to the main
        # control thread) reaches the client as ONVIF metadata.
        docs, video, posted = [], 0, 0
        deadline = time.time() + 120
        while time.time() < deadline and not any("MotionAlarm" in d and 'Value="true"' in d for d in docs):
            if video > 0 and posted < 5:
                subprocess.run([os.path.join(BUILD, "tools", "itm_post"), "4", "0"], cwd=root, capture_output=True)
                subprocess.run([os.path.join(BUILD, "tools", "itm_post"), "4", "1"], cwd=root, capture_output=True)
                posted += 1
            for ch, payload in c.packets(1):
                if ch == 0:
                    video += 1
                if ch == 2:
                    docs.append(payload.decode(errors="replace"))
        c.close()
        check("video packets after PLAY", video > 0)
        motion = [d for d in docs if "MotionAlarm" in d and 'Value="true"' in d]
        check("metadata event after PLAY",
              bool(motion) and motion[0].startswith('<?xml version="1.0" encoding="UTF-8"?><tt:MetadataStream ')
              and "<tt:Event>" in motion[0], docs)

        # Authentication on and a new primary size, taken at the next start.
        app.stop()
        new_res = 16 if res1 != 16 else 8
        settings(root, "NET_USERTSPAUTH=1", "VID_RESOLUTION=%d" % new_res)
        app.start()
        c = RtspClient(port)
        head, _ = c.request("DESCRIBE", url + "/Primary", "Accept: application/sdp\r\n")
        c.close()
        check("DESCRIBE without credentials gets 401", head.startswith("RTSP/1.0 401"), head)
        c = RtspClient(port, auth="admin:wrong-password")
        head, _ = c.request("DESCRIBE", url + "/Primary", "Accept: application/sdp\r\n")
        c.close()
        check("a wrong password gets 401", head.startswith("RTSP/1.0 401"), head)
        from urllib.parse import quote
        admin_url = "rtsp://admin:%s@127.0.0.1:%d/Primary" % (quote(admin_password(), safe=""), port)
        w, h = resolution_size(new_res)
        out, err = probe_until(admin_url, "h264,%d,%d" % (w, h))
        check("the administrator plays the stream at its new size %dx%d" % (w, h), out == "h264,%d,%d" % (w, h),
              (out, err))
    finally:
        if app:
            app.stop()
            if failures:
                print(app.tail())
        # The message queues are keyed on the root folder: remove them with it.
        subprocess.run([os.path.join(BUILD, "tools", "itm_post"), "--remove"], cwd=root, capture_output=True)
        shutil.rmtree(root, ignore_errors=True)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
