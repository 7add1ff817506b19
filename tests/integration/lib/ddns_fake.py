"""Fake dynamic-DNS servers (Python http.server) for the DDNS tests. Every
request is appended to LOG as one JSON line (port, role, request line, headers,
body); MODE (a JSON file, read per request) chooses the answers:
    ddns_fake.py LOG MODE [ROLE:PORT ...]
ROLE is checkip, dyndns or kelto; port 0 takes a free port. Without roles:
dyndns:80 kelto:90 kelto:8080 checkip:8245 (the camera's fixed ports). Prints
"serving" when all listen, followed by ROLE=PORT for every port-0 role.
The tests import it for set_mode and recorded."""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log_path = mode_path = None
lock = threading.Lock()


def set_mode(path, **answers):
    """Writes the answers the fake gives from now on (atomically: it reads the file per request)."""
    with open(path + ".new", "w") as f:
        json.dump(answers, f)
    os.replace(path + ".new", path)


def recorded(path):
    """The requests logged so far, oldest first (none before the first)."""
    try:
        with open(path) as f:
            return [json.loads(line) for line in f]
    except OSError:
        return []


class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *a):
        pass

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except OSError:
            pass

    def reply(self, text):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.end_headers()
        self.wfile.write(text.encode())

    def serve(self, method):
        body = b""
        if method == "POST":
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            self.connection.settimeout(2)
            try:
                self.rfile.read(2)   # the CR LF the client sends after the body
            except OSError:
                pass
        port = self.server.server_address[1]
        role = self.server.role
        with lock:
            with open(log_path, "a") as f:
                f.write(json.dumps({"port": port, "role": role, "line": self.requestline,
                                    "headers": [[k, v] for k, v in self.headers.items()],
                                    "body": body.decode("latin-1")}) + "\n")
        mode = json.load(open(mode_path))
        if role == "checkip":
            if mode["checkip"] == "stall":
                time.sleep(3600)
            self.reply("<html><body>Current IP Address: %s</body></html>" % mode["public"]
                       if mode["checkip"] == "ok" else "<html>nothing here</html>")
        elif role == "dyndns":
            self.reply(mode["dyndns"])
        else:
            text = body.decode("latin-1")
            if text.startswith("command=getDomainName"):
                self.reply("Respond=1\r\nDNAME=%s\r\n" % mode["dname"])
            else:
                self.reply(mode["kelto"])

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")



def main():
    global log_path, mode_path
    log_path, mode_path = sys.argv[1], sys.argv[2]
    roles = [r.split(":") for r in sys.argv[3:]] or [["dyndns", "80"], ["kelto", "90"], ["kelto", "8080"],
                                                    ["checkip", "8245"]]
    bound = []
    for role, port in roles:
        s = ThreadingHTTPServer(("127.0.0.1", int(port)), H)
        s.role = role
        s.daemon_threads = True
        threading.Thread(target=s.serve_forever, daemon=True).start()
        if int(port) == 0:
            bound.append("%s=%d" % (role, s.server_address[1]))
    print(" ".join(["serving"] + bound), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
