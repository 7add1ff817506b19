"""ONVIF replies go out in as few TCP segments as the socket takes: one
GetDeviceInformation reply, captured with tcpdump on the loopback interface
while a client with TCP_NODELAY asks for it, is one or two data segments (its
status line, header and body together), and the client's first read brings the
whole reply."""
import os
import re
import select
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import check, free_ports  # noqa: E402
from onvif_common import ADMIN_PASSWORD, envelope, run_app_test, token  # noqa: E402


def request(app, body):
    data = envelope(12, body, token("admin", ADMIN_PASSWORD)).encode()
    return (b"POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
            b"Content-Type: application/soap+xml; charset=utf-8\r\nContent-Length: %d\r\n\r\n"
            % (app.http, len(data))) + data


def ask(app, body, client_port):
    """Sends one request from client_port; (reply, bytes of the first read)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.settimeout(30)
    s.bind(("127.0.0.1", client_port))
    s.connect(("127.0.0.1", app.http))
    try:
        s.sendall(request(app, body))
        # The first read once anything is there, as a client that reads what the first segments bring.
        select.select([s], [], [], 30)
        first = s.recv(1 << 20)
        reply = first
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            reply += chunk
        return reply, len(first)
    finally:
        s.close()


def read_until(stream, done, deadline=60):
    """Reads a pipe (unbuffered) until done(text so far) or the deadline; the text."""
    text = ""
    end = time.time() + deadline
    while time.time() < end and not done(text):
        r, _, _ = select.select([stream], [], [], 1)
        if r:
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                break
            text += chunk.decode(errors="replace")
    return text


def payloads(text):
    return [int(n) for n in re.findall(r"tcp (\d+)", text) if int(n) > 0]


def capture(app, body):
    """The reply, the bytes of the client's first read, and the payload sizes of the segments the
    server sent to the client (None when tcpdump could not capture)."""
    client_port = free_ports(1)[0]
    cap = subprocess.Popen(["tcpdump", "-i", "lo", "-nn", "-l", "-q", "--immediate-mode", "-s", "128",
                            "tcp and src port %d and dst port %d" % (app.http, client_port)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
    try:
        # tcpdump says so on its error output once it captures.
        started = read_until(cap.stderr, lambda t: "listening on" in t)
        if "listening on" not in started:
            return None, 0, None, started
        reply, first = ask(app, body, client_port)
        # Every byte of the reply has been captured when the sizes add up.
        text = read_until(cap.stdout, lambda t: sum(payloads(t)) >= len(reply))
        return reply, first, payloads(text), started
    finally:
        cap.terminate()
        try:
            cap.wait(10)
        except subprocess.TimeoutExpired:
            cap.kill()
            cap.wait()


def test(app):
    for name, body in (("GetDeviceInformation", "<tds:GetDeviceInformation/>"),
                       ("GetCapabilities", "<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>")):
        reply, first, data, why = capture(app, body)
        check("%s: tcpdump captures on lo" % name, data is not None, why)
        if data is None:
            continue
        head, _, xml = reply.partition(b"\r\n\r\n")
        check("%s: a whole reply" % name, head.startswith(b"HTTP/1.1 200") and
              (b"%sResponse" % name.encode()) in xml and xml.rstrip().endswith(b"Envelope>"), reply[:300])
        check("%s: %d bytes in one or two data segments" % (name, len(reply)),
              1 <= len(data) <= 2 and sum(data) == len(reply), data)
        check("%s: the first read brings the whole reply" % name, first == len(reply), (first, len(reply)))


if __name__ == "__main__":
    sys.exit(run_app_test(test))
