#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Serves a directory over HTTPS, as a release is published, for the
release checks: python3 https_server.py <directory> <address> <port>
<certificate> <key>. It says "serving" on standard output once it listens,
and serves until it is stopped."""
import functools
import http.server
import ssl
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    # Keeps connections open, as apt expects of an HTTPS server: one closed
    # after each answer ends TLS without its closing message, which apt
    # takes for an error.
    protocol_version = "HTTP/1.1"


def main():
    directory, address, port, certificate, key = sys.argv[1:6]
    handler = functools.partial(Handler, directory=directory)
    server = http.server.ThreadingHTTPServer((address, int(port)), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    # Each connection's handshake in its own thread, not in accept().
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print("serving", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
