#!/usr/bin/env python3
"""Loopback stand-in of the web service for a sandbox run of the lock daemon and the app.

Serves a sample household's lock rules and accepts check-ins on 127.0.0.1 (HTTP), takes the
daemon's log records as its telemetry collector (POST /v1/logs, gzip OTLP JSON), and answers
the resolver probe on 127.0.0.1 (UDP). It also plays the parent for the app: a pairing code is
approved a few seconds after it was handed out, prints are taken and read, and it serves a
homework page and a parent page, and checks the parent code (PARENT_CODE opens a parent session).
GET / answers 200 (the app's printer readiness check).
Writes "http <port>" and "udp <port>" to the file given as the first argument once both listen;
notes every request in the second.
"""
import gzip
import http.server
import json
import socket
import sys
import threading
import time
from datetime import datetime, timedelta, timezone

TOKEN = "sandbox-token"
CHILD = "Sam"
PARENT_NAME = "Alex"
PARENT_CODE = "2468"
APPROVE_AFTER = 8  # seconds between a code and the parent's approval
POLL = "sandbox-poll"

state = {"code_at": None, "prints": {}, "lock": threading.Lock()}

PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>%s</title>
<style>body{font-family:sans-serif;margin:40px;color:#222}h1{color:#5b3cc4}
li{margin:6px 0}</style></head><body>%s</body></html>"""

HOMEWORK = PAGE % ("Homework", """<h1>Sam's homework tonight</h1>
<ul><li>Maths worksheet &mdash; fractions: print it to &ldquo;Quorvane&rdquo;</li>
<li>Reading: chapter 4, twenty minutes</li><li>Spelling list 12</li></ul>
<p>Free time opens when all three are done.</p>""")

PARENT = PAGE % ("Parent", """<h1>Parent page</h1><p>Sam's Mac is linked. The lock is on
until homework is done.</p>""")

ADD = PAGE % ("Add a Mac", """<h1>Add this Mac</h1><p>The parent approves the code here.</p>""")


def rules():
    later = (datetime.now(timezone.utc) + timedelta(minutes=20)).strftime("%Y-%m-%dT%H:%M:%SZ")
    return {
        "locked": True,
        "until": "2026-12-15T18:30:00Z",
        "why": "maths worksheet",
        "allow": ["school.example", "dictionary.example", "Maths.Example."],
        "block": ["games.example"],
        "assistant_allow": [{"domain": "video.example", "until": later}],
        "check_again_seconds": 30,
        "version": "sample-1",
        "app_lock": True,
        "apps": ["org.example.Editor"],
    }


class Service(http.server.BaseHTTPRequestHandler):
    notes = None

    def note(self, text):
        with open(self.notes, "a") as f:
            f.write(datetime.now(timezone.utc).strftime("%H:%M:%S ") + text + "\n")

    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def authorized(self):
        if self.headers.get("Authorization") != "Bearer " + TOKEN:
            self.reply(401, {"error": "unknown device"})
            return False
        return True

    def page(self, html):
        data = html.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path = self.path.split("?")[0]
        device = path.startswith("/api/device") or path.startswith("/api/print/")
        if device and not self.authorized():
            return
        if path == "/":
            self.reply(200, {"ok": True})
        elif path.startswith("/downloads/") and path.endswith("/appcast.xml"):
            # A feed with nothing newer than the sandbox app.
            self.note("service: sent the update feed (nothing newer)")
            feed = b'<?xml version="1.0"?><rss version="2.0"><channel><title>Quorvane</title></channel></rss>'
            self.send_response(200)
            self.send_header("Content-Type", "application/rss+xml")
            self.send_header("Content-Length", str(len(feed)))
            self.end_headers()
            self.wfile.write(feed)
        elif path == "/api/device/rules":
            self.note("service: sent the rules (locked, version sample-1)")
            self.reply(200, rules())
        elif path == "/api/device/config":
            self.note("service: sent the device's settings (child %s, filter local)" % CHILD)
            self.reply(200, {"child": {"name": CHILD}, "filter": "local"})
        elif path == "/api/device/update":
            self.reply(200, {"channel": "stable"})
        elif path.startswith("/api/print/"):
            try:
                pid = int(path[len("/api/print/"):])
            except ValueError:
                return self.reply(404, {"error": "not found"})
            with state["lock"]:
                job = state["prints"].get(pid)
                if job is None:
                    return self.reply(404, {"error": "not found"})
                job["asked"] += 1
                reading = job["asked"] < 3
            self.note("service: assignment %d is %s" % (pid, "being read" if reading else "read"))
            self.reply(200, {"reading": reading, "title": job["title"]})
        elif path == "/homework":
            self.page(HOMEWORK)
        elif path == "/parent":
            self.page(PARENT)
        elif path == "/add":
            self.page(ADD)
        else:
            self.reply(404, {"error": "not found"})

    def collect(self, body):
        try:
            if self.headers.get("Content-Encoding") == "gzip":
                body = gzip.decompress(body)
            batch = json.loads(body)
            records = [r for rl in batch.get("resourceLogs", []) for sl in rl.get("scopeLogs", [])
                       for r in sl.get("logRecords", [])]
        except (OSError, ValueError, AttributeError):
            self.reply(400, {"error": "not OTLP JSON"})
            return
        texts = [str(r.get("body", {}).get("stringValue", "")) for r in records]
        self.note("collector: %d log record(s): %s" % (len(records), " | ".join(texts)))
        self.reply(200, {})

    def base(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
        path = self.path.split("?")[0]
        if path == "/v1/logs":
            return self.collect(body)
        if path == "/api/devices/pair":
            with state["lock"]:
                state["code_at"] = time.monotonic()
            self.note("service: pairing code K7QM-42 handed out; the parent approves it in %d s"
                      % APPROVE_AFTER)
            return self.reply(200, {"code": "K7QM-42", "poll": POLL,
                                    "link": self.base() + "/add?code=K7QM-42"})
        if path == "/api/devices/pair/poll":
            with state["lock"]:
                at = state["code_at"]
            if at is not None and time.monotonic() - at >= APPROVE_AFTER:
                self.note("service: the parent approved the code; the Mac is linked")
                return self.reply(200, {"status": "linked", "token": TOKEN,
                                        "child": {"name": CHILD}})
            return self.reply(200, {"status": "waiting"})
        if not path.startswith("/api/") or not self.authorized():
            if not path.startswith("/api/"):
                self.reply(404, {"error": "not found"})
            return
        if path == "/api/device/checkin":
            self.note("service: check-in " + body.decode("utf-8", "replace"))
            self.reply(200, {"ok": True})
        elif path == "/api/device/parent-code":
            try:
                typed = json.loads(body).get("code")
            except (ValueError, AttributeError):
                typed = None
            if typed != PARENT_CODE:
                self.note("service: a wrong parent code was typed")
                return self.reply(403, {"error": "wrong code"})
            self.note("service: the parent code was right; %s has five minutes" % PARENT_NAME)
            self.reply(200, {"approved": True, "parent": PARENT_NAME})
        elif path == "/api/device/apps":
            self.note("service: installed apps received")
            self.reply(200, {"ok": True})
        elif path == "/api/device/student-link":
            self.note("service: homework page link sent")
            self.reply(200, {"url": self.base() + "/homework", "expires_in": 600})
        elif path == "/api/print":
            pdf = b"%PDF" in body
            with state["lock"]:
                pid = len(state["prints"]) + 1
                state["prints"][pid] = {"title": "Maths worksheet", "asked": 0}
            self.note("service: print received (%d bytes, %s) as assignment %d"
                      % (len(body), "a PDF" if pdf else "not a PDF", pid))
            self.reply(200, {"id": pid, "title": "Maths worksheet", "reading": True})
        else:
            self.reply(404, {"error": "not found"})

    def log_message(self, *args):
        pass


def resolver(sock):
    while True:
        query, peer = sock.recvfrom(512)
        if len(query) >= 12:
            # Same id, a response with no error, the question echoed.
            sock.sendto(query[:2] + b"\x81\x80" + query[4:], peer)


def main():
    ports, notes = sys.argv[1], sys.argv[2]
    Service.notes = notes
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Service)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    threading.Thread(target=resolver, args=(udp,), daemon=True).start()
    with open(ports + ".tmp", "w") as f:
        f.write("http %d\nudp %d\n" % (server.server_address[1], udp.getsockname()[1]))
    import os
    os.rename(ports + ".tmp", ports)
    server.serve_forever()


if __name__ == "__main__":
    main()
