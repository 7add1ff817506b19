#!/usr/bin/env python3
"""RTSP over HTTP on the feeder's tunnel port, spoken over plain sockets on
127.0.0.0/8: the GET/POST pairing by session cookie in either order, the first reply, Base64
requests answered on the GET half, interleaved RTP on the GET half, the POST
half closing and coming back, every kind of refused half, bounds, bad Base64,
clients that send nothing or trickle, authentication through the tunnel and
the log kept free of credentials."""
import base64
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from rtsp_client import WORK, Client, Feeder, check, make_stream, rtp_fields, run, summary  # noqa: E402

FIRST_REPLY = (b"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nDate: Tue, Jan 1 1970 00:00:00 GMT\r\n"
               b"Cache-Control: no-store\r\nPragma: no-cache\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n")
MIME = "application/x-rtsp-tunnelled"


def half(hport, method, cookie, headers=None, body=b"", src="127.0.0.1", path="/Primary"):
    """Opens a tunnel half: the HTTP request with the usual headers unless
    headers replaces them."""
    s = socket.socket()
    s.bind((src, 0))
    s.settimeout(30)
    s.connect(("127.0.0.1", hport))
    if headers is None:
        headers = ["x-sessioncookie: " + cookie]
        headers.append(("Accept: " if method == "GET" else "Content-Type: ") + MIME)
        if method == "POST":
            headers += ["Content-Length: 32767", "Expires: Sun, 9 Jan 1972 00:00:00 GMT"]
    s.sendall(("%s %s HTTP/1.0\r\n" % (method, path) + "".join(h + "\r\n" for h in headers) + "\r\n").encode()
              + body)
    return s


def read_exact(s, n, timeout=30.0):
    end = time.time() + timeout
    data = b""
    while len(data) < n and time.time() < end:
        s.settimeout(max(0.01, end - time.time()))
        try:
            d = s.recv(n - len(data))
        except socket.timeout:
            break
        if not d:
            break
        data += d
    return data


def closed_by_server(s, timeout=30.0):
    """True when the server closes the connection within the time, having
    sent nothing."""
    end = time.time() + timeout
    while time.time() < end:
        s.settimeout(max(0.01, end - time.time()))
        try:
            d = s.recv(4096)
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
        if not d:
            return True
        return False
    return False


class TunnelClient(Client):
    """RTSP through a tunnel: requests go Base64-encoded on the POST half,
    answers and interleaved frames come on the GET half."""

    def __init__(self, hport, cookie, src="127.0.0.1"):
        self.port = hport
        self.cookie = cookie
        self.src = src
        self.sock = half(hport, "GET", cookie, src=src)
        self.reply = read_exact(self.sock, len(FIRST_REPLY))
        self.post = half(hport, "POST", cookie, src=src)
        self.buf = b""
        self.cseq = 0

    def send(self, data):
        self.post.sendall(base64.b64encode(data if isinstance(data, bytes) else data.encode()))

    def new_post(self):
        self.post = half(self.port, "POST", self.cookie, src=self.src)

    def close(self):
        self.post.close()
        self.sock.close()


def stream_ok(t, n):
    """n RTP packets of version 2 arrive on channel 0; channel 1 carries
    only RTCP; nothing else comes between."""
    rtp = 0
    for _ in range(4 * n):
        p = t.packet(3)
        if not p or p[0] not in (0, 1):
            return False
        if p[0] == 1 and not 200 <= p[1][1] <= 204:
            return False
        if p[0] == 0:
            if rtp_fields(p[1])[0] != 2:
                return False
            rtp += 1
            if rtp == n:
                return True
    return False


def main():
    src = os.path.join(WORK, "a.h264")
    make_stream(src, "320x240", 4)
    f = Feeder("--file", src, "--verbose", "--max-conn", "8", http=True)
    hp = f.hport

    # Slow cases first; they are checked at the end, while the rest runs.
    lone_get = half(hp, "GET", "lonely-get")
    lone_reply = read_exact(lone_get, len(FIRST_REPLY))
    lone_t0 = time.time()
    lone_state = {}

    def watch_lone():
        lone_state["closed"] = closed_by_server(lone_get, 30)
        lone_state["at"] = time.time()
    lone_thread = threading.Thread(target=watch_lone)
    lone_thread.start()
    silent = [socket.create_connection(("127.0.0.1", hp), timeout=5) for _ in range(8)]
    silent_t0 = time.time()
    trickle = socket.create_connection(("127.0.0.1", hp), timeout=5)
    trickle_state = {"closed_at": None}

    def trickler():
        for ch in b"GET /Primary HTTP/1.0\r\nx-sessioncookie: slow\r\n":
            try:
                trickle.send(bytes([ch]))
            except OSError:
                trickle_state["closed_at"] = time.time()
                return
            time.sleep(0.5)

    tt = threading.Thread(target=trickler)
    tt.start()

    # --- pairing, first reply, Base64 in, plain text out
    t = TunnelClient(hp, "c00kie-1")
    check("silent and trickling clients do not stop a new tunnel: the GET gets the 166-byte first reply at once",
          t.reply == FIRST_REPLY and len(FIRST_REPLY) == 166, repr(t.reply[:60]))
    check("a tunnel half that waits for its partner gets the first reply too", lone_reply == FIRST_REPLY)
    n = t.request("OPTIONS", "*")
    r = t.response()
    check("OPTIONS sent Base64-encoded on the POST is answered in plain text on the GET",
          r and r[0] == 200 and r[1].get("cseq") == str(n) and "DESCRIBE" in r[1].get("public", ""), str(r))
    plain = Client(f.port)
    check("the plain RTSP port still answers next to the silent tunnel clients", plain.alive())
    plain.close()

    # --- Base64 split across segments, CR LF between groups
    req = b"DESCRIBE rtsp://127.0.0.1:%d/Primary RTSP/1.0\r\nCSeq: 7\r\nAccept: application/sdp\r\n\r\n" % hp
    enc = base64.b64encode(req)
    pieces = [enc[:3], enc[3:4], b"\r\n", enc[4:11], b"\r\n" + enc[11:20]]
    rest = enc[20:]
    while rest:
        pieces.append(rest[:5])
        rest = rest[5:]
    for p in pieces:
        t.post.sendall(p)
        time.sleep(0.02)
    r = t.response()
    check("a request split into odd pieces of Base64 with CR LF between groups is decoded unchanged",
          r and r[0] == 200 and r[1].get("cseq") == "7" and "m=video" in r[2], str(r and r[:2]))

    # --- playing through the tunnel
    t.request("SETUP", "/Primary/trackID=0", ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"])
    r = t.response()
    check("SETUP through the tunnel: interleaved transport", r and r[0] == 200 and "interleaved=0-1" in
          r[1].get("transport", ""), str(r and r[:2]))
    sess = r[1].get("session", "") if r else ""
    t.request("PLAY", "/Primary", ["Session: " + sess])
    r = t.response()
    check("PLAY through the tunnel", r and r[0] == 200, str(r and r[:2]))
    check("RTP arrives interleaved on the GET half (and RTCP on its channel)", stream_ok(t, 30))

    # --- the POST half closes and comes back
    t.post.close()
    time.sleep(0.3)
    check("the stream goes on on the GET half after the POST half closed", stream_ok(t, 20))
    t.new_post()
    second = half(hp, "POST", t.cookie)
    check("a second POST half while one is open is closed", closed_by_server(second))
    n = t.request("GET_PARAMETER", "/Primary", ["Session: " + sess])
    r = t.response()
    check("a re-opened POST half carries requests again", r and r[0] == 200 and r[1].get("cseq") == str(n),
          str(r and r[:2]))
    dup_get = half(hp, "GET", t.cookie)
    check("a GET half with the cookie of a running tunnel is closed", closed_by_server(dup_get))

    # --- bad Base64: the POST half is refused, the tunnel lives on
    t.post.sendall(b"T1BUSU9O*&^%\r\n")
    check("Base64 with foreign characters closes the POST half", closed_by_server(t.post))
    t.new_post()
    t.post.sendall(b"QQ=A")
    check("a misplaced pad closes the POST half", closed_by_server(t.post))
    t.new_post()
    n = t.request("OPTIONS", "*")
    r = t.response()
    check("after bad Base64 a new POST half is served", r and r[0] == 200 and r[1].get("cseq") == str(n))

    n = t.request("TEARDOWN", "/Primary", ["Session: " + sess])
    r = t.response()
    check("TEARDOWN through the tunnel is answered and ends the tunnel",
          r and r[0] == 200 and t.closed(5), str(r and r[:2]))
    t.close()

    # --- refused halves: closed without a word
    long_hdr = ["x-sessioncookie: big", "Accept: " + MIME] + ["X-Pad: " + "a" * 60] * 17
    cases = [
        ("GET without cookie", lambda: half(hp, "GET", "", headers=["Accept: " + MIME])),
        ("GET with an empty cookie", lambda: half(hp, "GET", "", headers=["x-sessioncookie: ", "Accept: " + MIME])),
        ("GET without Accept", lambda: half(hp, "GET", "", headers=["x-sessioncookie: na"])),
        ("GET accepting something else", lambda: half(hp, "GET", "", headers=["x-sessioncookie: nb",
                                                                               "Accept: text/html"])),
        ("POST without Content-Type", lambda: half(hp, "POST", "", headers=["x-sessioncookie: nc"])),
        ("POST of another Content-Type", lambda: half(hp, "POST", "", headers=["x-sessioncookie: nd",
                                                                                "Content-Type: text/plain"])),
        ("PUT request", lambda: half(hp, "PUT", "", headers=["x-sessioncookie: ne", "Accept: " + MIME])),
        ("cookie of 128 characters", lambda: half(hp, "GET", "k" * 128)),
        ("cookie with a control character", lambda: half(hp, "GET", "a\x01b")),
        ("header of more than 1,023 bytes", lambda: half(hp, "GET", "", headers=long_hdr)),
        ("the peer ends before the blank line", lambda: socket.create_connection(("127.0.0.1", hp))),
    ]
    for label, make in cases:
        s = make()
        if label.startswith("the peer ends"):
            s.sendall(b"GET / HTTP/1.0\r\nx-sessioncookie: q\r\n")
            s.shutdown(socket.SHUT_WR)
        check("refused: " + label, closed_by_server(s))
        s.close()
    ok = half(hp, "GET", "k" * 127)
    check("a cookie of 127 characters is taken", read_exact(ok, 166) == FIRST_REPLY)
    ok.close()
    def sized(cookie, total):  # a GET header of exactly total bytes
        fixed = "GET /Primary HTTP/1.0\r\nx-sessioncookie: %s\r\nAccept: %s\r\nX-Pad: \r\n\r\n" % (cookie, MIME)
        return half(hp, "GET", "", headers=["x-sessioncookie: " + cookie, "Accept: " + MIME,
                                            "X-Pad: " + "p" * (total - len(fixed))])
    at_limit, over = sized("size-1023", 1023), sized("size-1024", 1024)
    check("a header of 1,023 bytes is taken, one of 1,024 is refused",
          read_exact(at_limit, 166) == FIRST_REPLY and closed_by_server(over))
    at_limit.close()
    over.close()
    spaced = half(hp, "GET", "", headers=["X-SESSIONCOOKIE:spaced  ", "  accept:   " + MIME + " "])
    check("header names in any case, blanks around values", read_exact(spaced, 166) == FIRST_REPLY)
    spaced.close()

    # --- pairing rules
    first = half(hp, "GET", "pair-1")
    read_exact(first, 166)
    again = half(hp, "GET", "pair-1")
    check("a second GET for a waiting cookie is closed", closed_by_server(again))
    foreign = half(hp, "POST", "pair-1", src="127.0.0.2")
    check("a POST half from another address is closed", closed_by_server(foreign))
    post = half(hp, "POST", "pair-1", body=base64.b64encode(b"OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n"))
    c = Client.__new__(Client)
    c.port, c.sock, c.buf, c.cseq = hp, first, b"", 0
    r = c.response()
    check("the waiting GET still pairs after refused halves; a request sent with the POST header is answered",
          r and r[0] == 200 and r[1].get("cseq") == "3", str(r))
    post.close()
    first.close()
    # the POST half may come first; the GET half then completes the tunnel
    post = half(hp, "POST", "pair-2", body=base64.b64encode(b"OPTIONS * RTSP/1.0\r\nCSeq: 4\r\n\r\n"))
    second_post = half(hp, "POST", "pair-2")
    check("a second POST for a waiting cookie is closed", closed_by_server(second_post))
    second_post.close()
    get = half(hp, "GET", "pair-2")
    reply = read_exact(get, len(FIRST_REPLY))
    c = Client.__new__(Client)
    c.port, c.sock, c.buf, c.cseq = hp, get, b"", 0
    r = c.response()
    check("a POST half before its GET half pairs; the GET gets the first reply and the answer",
          reply == FIRST_REPLY and r and r[0] == 200 and r[1].get("cseq") == "4", "%r %s" % (reply[:20], r))
    post.close()
    get.close()

    # --- the slow cases
    still = [s for s in silent if not closed_by_server(s, max(0.1, silent_t0 + 12 - time.time()))]
    check("silent clients are closed once their 10 s are up", not still and time.time() - silent_t0 < 13,
          "%d still open" % len(still))
    tt.join()
    if trickle_state["closed_at"] is None:
        trickle_state["closed_at"] = time.time() if closed_by_server(trickle, 3) else None
    check("a client trickling its request byte by byte gets 10 s in all, not 10 s a byte",
          trickle_state["closed_at"] and 9.5 < trickle_state["closed_at"] - silent_t0 < 14,
          "%s" % (trickle_state["closed_at"] and trickle_state["closed_at"] - silent_t0))
    lone_thread.join()
    check("a GET half whose POST never comes is closed after 5 to 7 s",
          lone_state["closed"] and 4.5 < lone_state["at"] - lone_t0 < 8.5, "%.1f s" % (lone_state["at"] - lone_t0))
    check("feeder stops the server cleanly", f.stop() == 0)

    # --- authentication through the tunnel, and nothing of it in the log
    f = Feeder("--file", src, "--user", "viewer", "--pass", "s3cret", "--verbose", http=True)
    cred = base64.b64encode(b"viewer:s3cret").decode()
    t = TunnelClient(f.hport, "auth-cookie")
    t.request("DESCRIBE", "/Primary")
    r = t.response()
    check("through the tunnel, DESCRIBE without credentials: 401", r and r[0] == 401, str(r and r[:2]))
    t.request("DESCRIBE", "/Primary", ["Authorization: Basic " + base64.b64encode(b"viewer:wrong").decode()])
    r = t.response()
    check("through the tunnel, a wrong password: 401", r and r[0] == 401, str(r and r[:2]))
    t.request("DESCRIBE", "/Primary", ["Authorization: Basic " + cred])
    r = t.response()
    check("through the tunnel, the right password: 200", r and r[0] == 200, str(r and r[:2]))
    t.close()
    h = half(f.hport, "GET", "log-cookie", headers=["x-sessioncookie: log-cookie", "Accept: " + MIME,
                                                    "Authorization: Basic " + cred])
    read_exact(h, 166)
    h.close()
    time.sleep(0.5)
    log = f.log()
    check("the verbose log shows the tunnel's requests", b"REQ: DESCRIBE" in log and b"HTTP_REQ: GET" in log)
    check("no credentials and no request carrying them in the log",
          cred.encode() not in log and b"uthorization" not in log, repr(log[-300:]))
    check("feeder stops the server cleanly", f.stop() == 0)

    # --- the connection limit counts waiting halves
    f = Feeder("--file", src, "--max-conn", "2", http=True)
    crowd = [socket.create_connection(("127.0.0.1", f.hport), timeout=5) for _ in range(40)]
    w1 = half(f.hport, "GET", "lim-1")
    check("40 silent connections at once do not keep a tunnel half from its first reply",
          read_exact(w1, 166) == FIRST_REPLY)
    for s in crowd:
        s.close()
    w2 = half(f.hport, "GET", "lim-2")
    got = read_exact(w2, 166) == FIRST_REPLY
    w3 = half(f.hport, "GET", "lim-3")
    check("with a limit of 2, two waiting halves fill the list and a third half is refused",
          got and closed_by_server(w3))
    for s in (w1, w2, w3):
        s.close()
    check("feeder stops the server cleanly", f.stop() == 0)

    return summary()


if __name__ == "__main__":
    run(main)
