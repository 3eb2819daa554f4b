#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A daemon made of Python's standard-library HTTP server, for ezo's tests.

Usage: stdlib_daemon.py SOCKET

It listens on the Unix socket SOCKET and answers each request as its case
asks. The case is the id of a begin or end document, or else the first line
of a posted file. The redirect targets /again and /other answer with the
requests their connection has carried, so a test can see what was repeated.
"""

import gzip
import http.server
import re
import socketserver
import sys
import time
import zlib

# Enough of a body to find its case without reading the rest.
PEEK = 4096


def case_of(start):
    named = re.search(rb"^id: (\S+)$", start, re.MULTILINE)
    if named:
        return named.group(1).decode()
    return start.split(b"\n", 1)[0].decode(errors="replace")


class Handler(http.server.BaseHTTPRequestHandler):
    # Keeps the connection open between requests, as following a redirect
    # needs; the HTTP/1.0 case goes back to the handler's default for its own
    # answer.
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.carried = []  # (method, path, body) of each request so far

    # The peer of a Unix socket has no (host, port) address to log.
    def address_string(self):
        return "unix"

    def log_message(self, format, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), format % args))

    def handle(self):
        try:
            super().handle()
        except (BrokenPipeError, ConnectionResetError):
            pass  # ezo hangs up after a failure verdict, by design

    def do_GET(self):
        self.answer()

    def do_POST(self):
        self.answer()

    def answer(self):
        length = int(self.headers.get("Content-Length", 0))
        start = self.rfile.read(min(length, PEEK))
        case = case_of(start)
        if case == "answer-before-reading":
            self.close_connection = True
            text = b"[divo] refused after reading %d of %d bytes\n" % (len(start), length)
            self.send_body(413, text, [("Connection", "close")])
            return
        body = start + self.rfile.read(length - len(start))
        self.carried.append((self.command, self.path, body))
        if self.path in ("/again", "/other"):
            self.send_body(200, self.history())
        else:
            CASES.get(case, Handler.unknown_case)(self, body)

    def history(self):
        first = self.carried[0][2]
        lines = []
        for i, (method, path, body) in enumerate(self.carried):
            same = ", the same body" if i > 0 and body == first else ""
            lines.append("%s %s %d bytes%s\n" % (method, path, len(body), same))
        return "".join(lines).encode()

    def send_body(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    # Sends each (pause, bytes) pair as a chunk of its own, after the pause.
    def send_chunks(self, chunks):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for pause, data in chunks:
            time.sleep(pause)
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.write(b"0\r\n\r\n")

    def unknown_case(self, body):
        self.send_body(400, b"no such case: %s\n" % case_of(body).encode())

    def until_close(self, body):
        self.protocol_version = "HTTP/1.0"
        self.close_connection = True
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"answered in HTTP/1.0\nthe connection's end is the body's\n")


CASES = {
    "http10": Handler.until_close,
    "length": lambda h, body: h.send_body(200, b"answered in HTTP/1.1\nframed by Content-Length\n"),
    "chunked": lambda h, body: h.send_chunks(
        [(0, b"first line\n"), (0.6, b"second line\n"), (0.6, b"third line\n")]
    ),
    "gzip": lambda h, body: h.send_body(
        200, gzip.compress(b"inflated\n" * 3 + b"last\n"), [("Content-Encoding", "gzip")]
    ),
    "redirect-307": lambda h, body: h.send_body(307, b"moved to /again\n", [("Location", "/again")]),
    "redirect-303": lambda h, body: h.send_body(303, b"see /other\n", [("Location", "/other")]),
    "status-500": lambda h, body: h.send_body(500, b"[divo] something broke\n[divo] nothing was changed\n"),
    "echo-size": lambda h, body: h.send_body(
        200, b"received %d bytes, crc32 %08x\n" % (len(body), zlib.crc32(body))
    ),
    "succeed": lambda h, body: h.send_chunks(
        [
            (0, b"[divo] unit succeed: applying\n"),
            (0.05, b"[divo] Provisioning succeeded: unit succeed\n"),
            (0.05, b"[divo] unit succeed: closed\n"),
        ]
    ),
    # The last chunk comes long after the verdict: ezo must not wait for it.
    "fail": lambda h, body: h.send_chunks(
        [
            (0, b"[divo] unit fail: applying\n"),
            (0.05, b"[divo] Provisioning failed: unit fail: disk full\n[divo] after the verdict\n"),
            (30, b"[divo] much later\n"),
        ]
    ),
}


class UnixHttpServer(socketserver.ThreadingUnixStreamServer):
    daemon_threads = True


def main():
    with UnixHttpServer(sys.argv[1], Handler) as server:
        server.serve_forever()


if __name__ == "__main__":
    main()
