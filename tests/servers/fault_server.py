#!/usr/bin/env python3
"""A scriptable HTTPS server for the answers a well-behaved server never gives.

The first path segment picks the scenario and the rest names a file under --root:
GET /range-200/releases/v1.3.0/game.pck answers the "range-200" way with that file. So a client
whose base URL is https://localhost:<port>/<scenario> meets the scenario on every request.

Scenarios (the status and headers are the honest ones, as nginx gives them, unless said):
  ok                  200, or 206 with "Content-Range: bytes a-b/N" for "Range: bytes=a-b"
  redirect            302 with Location https://localhost:<port>/ok/<file>, empty body
  not-found           404 with a short body
  range-200           200 and the whole file, also to a range request
  range-other-total   206 with "bytes a-b/<N+1>"
  range-star-total    206 with "bytes a-b/*"
  range-extra-space   206 with "bytes  a-b/N" (two spaces)
  range-upper-case    206 with "Bytes a-b/N"
  range-long-body     206 with the right header and one byte more than asked
  cut-body            the full Content-Length, half the body, then the connection closes
  reset-body          half the body, then a TCP reset (SO_LINGER 0)
  stall               the headers, then nothing
  stall-headers       reads the request and never answers
  drip                the body one byte every 100 ms
  gzip                200, "Content-Encoding: gzip" and the gzipped file (mtime 0), whatever
                      Accept-Encoding says
  huge                the status and headers, no length, and an endless body
  status-NNN          status NNN (any three digits) with the whole file, no Content-Range, and
                      the connection closed after it
  long-body           the honest answer with one byte more in the body (and in Content-Length)
  far-long            the honest answer with 8 MiB of zeros more in the body (and its length)
  short-body          the honest answer with its last byte left out (and Content-Length to match)
  corrupt             the honest status and headers, the body's last byte changed
  range-shifted       206 with the asked Content-Range but the bytes one further on
  range-no-header     206 and the asked bytes, no Content-Range
  range-wrong-first   206 with "bytes <a+1>-b/N"
  range-wrong-last    206 with "bytes a-<b+1>/N"
  range-leading-zero  206 with "bytes 0a-b/N"
  range-two-headers   206 with a wrong Content-Range first and the right one after it
  drip-1s             the body one byte a second
  files-<scenario>    <scenario> for files under releases/ only; any other path (the latest
                      release) is answered the "ok" way

Every request is appended to --log as one JSON line before it is answered: connection (a number
per TCP connection), method, path, range and accept_encoding (null when absent), scenario and
status. Once listening on 127.0.0.1 at a free port, the server writes that port to --port-file.
Python 3 standard library only; HTTP/1.1 with keep-alive; one thread per connection.
"""

import argparse
import gzip
import http.server
import itertools
import json
import os
import re
import socket
import ssl
import struct
import threading
import time

RANGE = re.compile(r"bytes=(\d+)-(\d+)")
CHUNK = 64 * 1024


class Log:
    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8")
        self._lock = threading.Lock()

    def write(self, record):
        with self._lock:
            self._file.write(json.dumps(record) + "\n")
            self._file.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fault-server"
    sys_version = ""

    def log_message(self, *args):
        pass

    def do_GET(self):
        scenario, _, name = self.path.lstrip("/").partition("/")
        name = name.split("?", 1)[0]
        logged_scenario = scenario
        if scenario.startswith("files-"):
            scenario = scenario[len("files-"):] if name.startswith("releases/") else "ok"
        data = self.server.file(name)
        requested = RANGE.fullmatch(self.headers.get("Range", ""))
        first = last = None
        if data is not None and requested:
            first, last = int(requested.group(1)), int(requested.group(2))
            if first > last or first >= len(data):
                first = last = None
            else:
                last = min(last, len(data) - 1)

        def record(status):
            self.server.log.write({
                "connection": self.server.local.connection,
                "method": self.command,
                "path": self.path,
                "range": self.headers.get("Range"),
                "accept_encoding": self.headers.get("Accept-Encoding"),
                "scenario": logged_scenario,
                "status": status,
            })

        if scenario == "stall-headers":
            record(0)
            self.hold()
            return
        if scenario == "redirect":
            record(302)
            location = "https://localhost:%d/ok/%s" % (self.server.server_address[1], name)
            self.answer(302, [("Location", location)], b"")
            return
        status_lie = STATUS_LIE.fullmatch(scenario)
        if data is not None and status_lie:
            record(int(status_lie.group(1)))
            self.answer(int(status_lie.group(1)), [("Connection", "close")], data)
            self.close_connection = True
            return
        if data is None or scenario == "not-found" or scenario not in SCENARIOS:
            record(404)
            self.answer(404, [("Content-Type", "text/plain")], b"not found\n")
            return

        total = len(data)
        if first is None or scenario in ("range-200", "gzip"):
            status, headers, body = 200, [], data
        else:
            status, body = 206, data[first:last + 1]
            content_range = {
                "range-other-total": "bytes %d-%d/%d" % (first, last, total + 1),
                "range-star-total": "bytes %d-%d/*" % (first, last),
                "range-extra-space": "bytes  %d-%d/%d" % (first, last, total),
                "range-upper-case": "Bytes %d-%d/%d" % (first, last, total),
                "range-wrong-first": "bytes %d-%d/%d" % (first + 1, last, total),
                "range-wrong-last": "bytes %d-%d/%d" % (first, last + 1, total),
                "range-leading-zero": "bytes 0%d-%d/%d" % (first, last, total),
            }.get(scenario, "bytes %d-%d/%d" % (first, last, total))
            headers = [("Content-Range", content_range)]
            if scenario == "range-long-body":
                body += data[last + 1:last + 2] or b"\0"
            elif scenario == "range-shifted":
                body = (data + b"\0")[first + 1:last + 2]
            elif scenario == "range-no-header":
                headers = []
            elif scenario == "range-two-headers":
                headers = [("Content-Range", "bytes %d-%d/%d" % (first, last, total + 1)),
                           ("Content-Range", content_range)]
        if scenario == "long-body":
            body += b"\0"
        elif scenario == "far-long":
            body += bytes(8 * 1024 * 1024)
        elif scenario == "short-body":
            body = body[:-1]
        elif scenario == "corrupt":
            body = body[:-1] + bytes([body[-1] ^ 0x55])
        if scenario == "gzip":
            body = gzip.compress(data, mtime=0)
            headers.append(("Content-Encoding", "gzip"))
        record(status)
        SCENARIOS[scenario](self, status, headers, body)

    def answer(self, status, headers, body, length=None):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    def hold(self):
        # Keeps the connection open and silent until the server is killed.
        while True:
            time.sleep(60)

    def send_honest(self, status, headers, body):
        self.answer(status, headers, body)

    def send_cut(self, status, headers, body):
        self.answer(status, headers, body[:len(body) // 2], length=len(body))
        self.close_connection = True
        self.connection.shutdown(socket.SHUT_RDWR)

    def send_reset(self, status, headers, body):
        self.answer(status, headers, body[:len(body) // 2], length=len(body))
        self.close_connection = True
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()

    def send_stall(self, status, headers, body):
        self.answer(status, headers, b"", length=len(body))
        self.hold()

    def send_drip(self, status, headers, body):
        self.answer(status, headers, b"", length=len(body))
        for i in range(len(body)):
            self.wfile.write(body[i:i + 1])
            time.sleep(0.1)

    def send_drip_slow(self, status, headers, body):
        self.answer(status, headers, b"", length=len(body))
        for i in range(len(body)):
            self.wfile.write(body[i:i + 1])
            time.sleep(1)

    def send_endless(self, status, headers, body):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        block = (body or b"\0") * (CHUNK // max(1, len(body)) + 1)
        while True:
            self.wfile.write(block[:CHUNK])


SCENARIOS = {
    "ok": Handler.send_honest,
    "range-200": Handler.send_honest,
    "range-other-total": Handler.send_honest,
    "range-star-total": Handler.send_honest,
    "range-extra-space": Handler.send_honest,
    "range-upper-case": Handler.send_honest,
    "range-long-body": Handler.send_honest,
    "gzip": Handler.send_honest,
    "cut-body": Handler.send_cut,
    "reset-body": Handler.send_reset,
    "stall": Handler.send_stall,
    "drip": Handler.send_drip,
    "huge": Handler.send_endless,
    "long-body": Handler.send_honest,
    "far-long": Handler.send_honest,
    "short-body": Handler.send_honest,
    "corrupt": Handler.send_honest,
    "range-shifted": Handler.send_honest,
    "range-no-header": Handler.send_honest,
    "range-wrong-first": Handler.send_honest,
    "range-wrong-last": Handler.send_honest,
    "range-leading-zero": Handler.send_honest,
    "range-two-headers": Handler.send_honest,
    "drip-1s": Handler.send_drip_slow,
}
STATUS_LIE = re.compile(r"status-(\d{3})")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, root, context, log):
        super().__init__(("127.0.0.1", 0), Handler)
        self.root = os.path.realpath(root)
        self.context = context
        self.log = log
        self.local = threading.local()
        self.connections = itertools.count(1)

    def file(self, name):
        path = os.path.realpath(os.path.join(self.root, name))
        if not path.startswith(self.root + os.sep) or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so that a client that
        # never completes one holds up nobody else.
        self.local.connection = next(self.connections)
        try:
            connection = self.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        with connection:
            try:
                self.RequestHandlerClass(connection, client_address, self)
            except (OSError, ssl.SSLError, ValueError):
                pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--certificate", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    arguments = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(arguments.certificate, arguments.key)
    server = Server(arguments.root, context, Log(arguments.log))
    temporary = arguments.port_file + ".new"
    with open(temporary, "w", encoding="ascii") as f:
        f.write(str(server.server_address[1]))
    os.replace(temporary, arguments.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
