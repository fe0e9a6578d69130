#!/usr/bin/env python3
"""Loopback stand-in of the web service for a sandbox run of the lock daemon.

Serves a sample household's lock rules and accepts check-ins on 127.0.0.1 (HTTP), takes the
daemon's log records as its telemetry collector (POST /v1/logs, gzip OTLP JSON), and answers
the resolver probe on 127.0.0.1 (UDP). Writes "http <port>" and "udp <port>" to the file given
as the first argument once both listen; notes every request in the second.
"""
import gzip
import http.server
import json
import socket
import sys
import threading
from datetime import datetime, timedelta, timezone

TOKEN = "sandbox-token"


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

    def do_GET(self):
        if self.path == "/api/device/rules" and self.authorized():
            self.note("service: sent the rules (locked, version sample-1)")
            self.reply(200, rules())
        elif self.path != "/api/device/rules":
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

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
        if self.path == "/v1/logs":
            self.collect(body)
        elif self.path == "/api/device/checkin" and self.authorized():
            self.note("service: check-in " + body.decode("utf-8", "replace"))
            self.reply(200, {"ok": True})
        elif self.path not in ("/api/device/checkin", "/v1/logs"):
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
