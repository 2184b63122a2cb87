#!/usr/bin/python3
"""Fake service locator of the fake remote system (standard library only).

Usage:
  python3 locator.py [--port 3580] [--bind 127.0.0.1] [--pidfile F] [--log F]
                     [--publish NAME=PORT ...] [--publish-raw NAME=TEXT ...]
                     [--trickle-ms N] [--silent] [--huge N] [--truncate N]

Each connection carries one request, "GET <target> HTTP/1.x" and an empty
line; the locator answers and closes:
  <encoded name>             lookup: the published reply text, else 404
  publish?<name>=<reply>     stores the reply under the name (200)
  delete?<name>              removes the name (200, 404 when unknown)
  deletetree?<name>          removes the name and every name below it (200)
  /dumpinfo                  liveness: 200 and the published names
Names and replies are percent-encoded; one leading "/" of a name is ignored.

--publish NAME=PORT publishes the port-mapping reply ("Mapping=PORT");
--publish-raw NAME=TEXT publishes TEXT as it stands, with \\r, \\n, \\xHH
escapes. --log F appends every request, CR and LF written as \\r and \\n, one
per line. The pid file is written once the port listens.

Misbehaviour for tests: --trickle-ms N sends replies a byte every N ms;
--silent reads requests and never answers (the connection stays open until
the client leaves); --huge N puts N bytes of filler header lines after each
reply's first line; --truncate N sends only the first N bytes of each reply.
"""

import argparse
import serving
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

MAX_REQUEST = 8192


def mapping_reply(port):
    body = "Mapping=%d\r\n" % port
    return ("HTTP/1.0 200 OK\r\nServer: Service Locator\r\nPragma: no-cache\r\n"
            "Connection: Close\r\nContent-Length: %d\r\nContent-Type: text/html\r\n\r\n%s"
            % (len(body), body)).encode("latin-1")


def status(code, text, body=b""):
    return b"HTTP/1.0 %d %s\r\nServer: Service Locator\r\nConnection: Close\r\n\r\n" % (
        code, text.encode()) + body


def norm(name):
    return name[1:] if name.startswith(b"/") else name


class Registry:
    def __init__(self):
        self.lock = threading.Lock()
        self.entries = {}

    def handle(self, target):
        """The reply to one request target (bytes)."""
        decode = urllib.parse.unquote_to_bytes
        with self.lock:
            if target in (b"/dumpinfo", b"dumpinfo"):
                names = b"".join(n + b"\r\n" for n in sorted(self.entries))
                return status(200, "OK", names)
            if target.startswith(b"publish?"):
                name, sep, reply = target[len(b"publish?"):].partition(b"=")
                if not sep or not name:
                    return status(400, "Bad Request")
                self.entries[norm(decode(name))] = decode(reply)
                return status(200, "OK")
            if target.startswith(b"deletetree?"):
                name = norm(decode(target[len(b"deletetree?"):]))
                for n in [n for n in self.entries if n == name or n.startswith(name + b"/")]:
                    del self.entries[n]
                return status(200, "OK")
            if target.startswith(b"delete?"):
                name = norm(decode(target[len(b"delete?"):]))
                if self.entries.pop(name, None) is None:
                    return status(404, "Not Found")
                return status(200, "OK")
            reply = self.entries.get(norm(decode(target)))
            return reply if reply is not None else status(404, "Not Found")


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        opts, sock = self.server.opts, self.request
        sock.settimeout(10)
        request = b""
        try:
            while b"\r\n\r\n" not in request and len(request) < MAX_REQUEST:
                chunk = sock.recv(1024)
                if not chunk:
                    break
                request += chunk
        except OSError:
            return
        if opts.log:
            with self.server.log_lock, open(opts.log, "ab") as f:
                f.write(request.replace(b"\r", b"\\r").replace(b"\n", b"\\n") + b"\n")
        if opts.silent:
            self.hold(sock)
            return
        parts = request.split(b"\r\n", 1)[0].split(b" ")
        if len(parts) != 3 or parts[0] != b"GET":
            reply = status(400, "Bad Request")
        else:
            reply = self.server.registry.handle(parts[1])
        if opts.huge:
            head, sep, rest = reply.partition(b"\r\n")
            line = b"X-Filler: " + b"x" * 60 + b"\r\n"
            reply = head + sep + line * (opts.huge // len(line) + 1) + rest
        if opts.truncate is not None:
            reply = reply[:opts.truncate]
        try:
            if opts.trickle_ms:
                for i in range(len(reply)):
                    sock.sendall(reply[i:i + 1])
                    time.sleep(opts.trickle_ms / 1000.0)
            else:
                sock.sendall(reply)
        except OSError:
            pass

    def hold(self, sock):
        # Never answer; keep the connection until the client or the server
        # goes away.
        sock.settimeout(None)
        try:
            while sock.recv(1024):
                pass
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def unescape(text):
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1")


def main(argv):
    ap = argparse.ArgumentParser(description="Fake service locator.")
    ap.add_argument("--port", type=int, default=3580)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--pidfile")
    ap.add_argument("--log")
    ap.add_argument("--publish", action="append", default=[], metavar="NAME=PORT")
    ap.add_argument("--publish-raw", action="append", default=[], metavar="NAME=TEXT")
    ap.add_argument("--trickle-ms", type=int, default=0)
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--huge", type=int, default=0)
    ap.add_argument("--truncate", type=int)
    opts = ap.parse_args(argv)

    registry = Registry()
    for item in opts.publish:
        name, _, port = item.rpartition("=")
        registry.entries[norm(name.encode("latin-1"))] = mapping_reply(int(port))
    for item in opts.publish_raw:
        name, _, text = item.partition("=")
        registry.entries[norm(name.encode("latin-1"))] = unescape(text)

    server = Server((opts.bind, opts.port), Handler)
    server.opts, server.registry, server.log_lock = opts, registry, threading.Lock()
    return serving.serve(server, opts.pidfile)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
