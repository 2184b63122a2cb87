#!/usr/bin/python3
"""Fake remote system: the configuration web services over HTTP/1.1 or
HTTPS, answering result documents from fixture files, with a control
interface through which a test injects answers and reads counts.

  fake_remote.py --port N [--https CERT KEY [--control-port M]] [--pidfile F]
                 [--fixtures DIR]

POST /syscfgcore/server, /server_authenticated, /server_firmware: bodies are
an urlencoded form, a multipart form (form_data + attached_contents) or the
single field encrypted_data (decrypted by srp_login when it is present). The
answer is fixtures/<Function>.xml, else fixtures/default.xml. The three
notification functions go to notify.handle(fields, state) when notify.py is
present; every path outside /syscfgcore/ and /_control/ goes to
srp_login.handle(handler) (login, openkey, logout, closekey, permissions,
and its own control under /_auth/); --user/--password add login users.

Control (GET, plain-text answers):
  /_control/count?key=K     a count: "connections" (that carried a service or
                            login request), "held", "requests:<path>",
                            "function:<name>"
  /_control/inject?...      queue an answer rule (first match wins, used
                            "times" times, 0 = for ever): function=, path=,
                            status=<http status>, result=<hex hr>,
                            delay_ms=, hold=1 (wait for /release),
                            body=huge|truncated|garbage|badheader|close|stall,
                            size=<bytes for huge>, fixture=<name> (answer
                            fixtures/<name>.xml)
  /_control/release         let held requests go on
  /_control/adduser?name=&password=  a login account
  /_control/reset           clear counts, rules and recorded requests
  /_control/last?n=K        the K-th latest request (0 newest): path, then
                            the raw body, then "@cookie=<Cookie header>" and
                            "field=value" lines
  /_control/notify/...      handed to notify.control(rest, params, state)
"""
import argparse
import email.parser
import http.server
import os
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import serving  # noqa: E402
try:
    import srp_login  # noqa: E402
except ImportError:
    srp_login = None
try:
    import notify  # noqa: E402
except ImportError:
    notify = None

NOTIFY_FUNCTIONS = {"RegisterNotifications", "WaitForNotification", "UnregisterNotifications"}
HOLD_LIMIT_S = 120


class State:
    def __init__(self, fixtures):
        self.lock = threading.Condition()
        self.fixtures = fixtures
        self.reset()

    def reset(self):
        with self.lock:
            self.counts = {}
            self.rules = []
            self.recent = []
            self.release_gen = 0
            self.counts["connections"] = self.counts.get("connections", 0)

    def bump(self, key, n=1):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + n
            self.lock.notify_all()

    def take_rule(self, path, function):
        with self.lock:
            for rule in self.rules:
                if rule.get("path") and rule["path"] != path:
                    continue
                if rule.get("function") and rule["function"] != function:
                    continue
                times = int(rule.get("times", "1"))
                if times == 1:
                    self.rules.remove(rule)
                elif times > 1:
                    rule["times"] = str(times - 1)
                return rule
        return None


STATE = None


def parse_fields(handler, body):
    ctype = handler.headers.get("Content-Type", "")
    fields = {}
    if ctype.lower().startswith("multipart/"):
        msg = email.parser.BytesParser().parsebytes(
            b"Content-Type: " + ctype.encode("latin-1") + b"\r\n\r\n" + body)
        for part in msg.get_payload() if msg.is_multipart() else []:
            name = part.get_param("name", header="content-disposition")
            data = part.get_payload(decode=True) or b""
            if name == "form_data":
                fields.update(urllib.parse.parse_qsl(data.decode("utf-8", "replace"), keep_blank_values=True))
            elif name:
                fields[name] = data
                fields[name + ".filename"] = part.get_filename() or ""
        return fields
    fields.update(urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True))
    if set(fields) == {"encrypted_data"} and srp_login is not None:
        try:
            text = srp_login.decrypt_form(handler.headers.get("Cookie", ""), fields["encrypted_data"])
        except (ValueError, UnicodeDecodeError):
            return {"encrypted_data": fields["encrypted_data"], "decrypt_failed": "1"}
        fields = dict(urllib.parse.parse_qsl(text, keep_blank_values=True))
        fields["was_encrypted"] = "1"
    return fields


def result_document(hr_hex):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<SysCfgCore_Results hr="%s" version="00010000"/>' % hr_hex).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out as separate writes: without this, Nagle and the
    # client's delayed ACK add 40 ms to every kept-alive answer.
    disable_nagle_algorithm = True
    server_version = "FakeRemote/1"

    # A connection counts once it carries a service or login request, so the
    # control interface's own connections stay out of the count.
    counted = False

    def count_connection(self):
        if not self.counted:
            self.counted = True
            STATE.bump("connections")

    def log_message(self, fmt, *args):
        pass

    # ---------------------------------------------------------- plumbing
    def send_body(self, status, body, ctype="text/xml; charset=utf-8", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def read_body(self):
        n = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(n) if n > 0 else b""

    def wait_release(self):
        with STATE.lock:
            gen = STATE.release_gen
            STATE.counts["held"] = STATE.counts.get("held", 0) + 1
            STATE.lock.notify_all()
            end = time.monotonic() + HOLD_LIMIT_S
            while STATE.release_gen == gen and time.monotonic() < end:
                STATE.lock.wait(0.5)
            STATE.counts["held"] -= 1

    # ---------------------------------------------------------- control
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if not url.path.startswith("/_control/"):
            return self.to_login()
        params = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        what = url.path[len("/_control/"):]
        out = "ok"
        if what == "count":
            with STATE.lock:
                out = str(STATE.counts.get(params.get("key", ""), 0))
        elif what == "inject":
            with STATE.lock:
                STATE.rules.append(params)
        elif what == "release":
            with STATE.lock:
                STATE.release_gen += 1
                STATE.lock.notify_all()
        elif what == "reset":
            STATE.reset()
        elif what == "last":
            with STATE.lock:
                k = int(params.get("n", "0"))
                if k >= len(STATE.recent):
                    return self.send_body(404, b"none", "text/plain")
                path, body, fields = STATE.recent[-1 - k]
            lines = [path, body.decode("latin-1")]
            lines += ["%s=%s" % (k2, v if isinstance(v, str) else "<%d bytes>" % len(v))
                      for k2, v in fields.items()]
            out = "\n".join(lines)
        elif what == "adduser" and srp_login is not None:
            srp_login.add_user(params.get("name", ""), params.get("password", ""))
        elif what.startswith("notify/") and notify is not None:
            out = str(notify.control(what[len("notify/"):], params, STATE))
        else:
            return self.send_body(404, b"unknown control", "text/plain")
        self.send_body(200, out.encode("utf-8"), "text/plain")

    def to_login(self):
        path = urllib.parse.urlsplit(self.path).path
        if not path.startswith("/_auth/"):  # the login side's own control
            self.count_connection()
            STATE.bump("requests:" + path)
        if srp_login is None or not srp_login.handle(self):
            self.read_body()
            self.send_body(404, b"not here", "text/plain")

    # ---------------------------------------------------------- services
    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        if not path.startswith("/syscfgcore/"):
            return self.to_login()
        body = self.read_body()
        self.count_connection()
        STATE.bump("requests:" + path)
        fields = parse_fields(self, body)
        function = fields.get("Function", "")
        if isinstance(function, bytes):
            function = function.decode("latin-1")
        STATE.bump("function:" + function)
        with STATE.lock:
            STATE.recent.append((path, body, dict(fields, **{"@cookie": self.headers.get("Cookie", "")})))
            del STATE.recent[:-50]
        rule = STATE.take_rule(path, function)
        if rule:
            if self.apply_rule(rule):
                return
        if function in NOTIFY_FUNCTIONS and notify is not None:
            answer = notify.handle(fields, STATE)
            if isinstance(answer, str):
                answer = answer.encode("utf-8")
            return self.send_body(200, answer)
        self.send_body(200, self.fixture(function))

    def fixture(self, function):
        for name in (function, "default"):
            p = os.path.join(STATE.fixtures, os.path.basename(name) + ".xml")
            if name and os.path.isfile(p):
                with open(p, "rb") as f:
                    return f.read()
        return result_document("0")

    def apply_rule(self, rule):
        """Answers as the rule says; False to go on with the normal answer."""
        if rule.get("hold"):
            self.wait_release()
        if rule.get("delay_ms"):
            time.sleep(int(rule["delay_ms"]) / 1000.0)
        kind = rule.get("body", "")
        if kind == "close":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return True
        if kind == "badheader":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: nonsense\r\n\x01\x02 bad\r\n\r\n<x/>")
            self.close_connection = True
            return True
        if kind == "truncated":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 4096\r\n\r\n"
                             b'<?xml version="1.0"?><SysCfgCore_Results hr="0" ver')
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return True
        if kind == "stall":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 100\r\n\r\n<")
            self.wfile.flush()
            self.wait_release()
            self.close_connection = True
            return True
        if kind == "huge":
            size = int(rule.get("size", str(80 << 20)))
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = b"A" * 65536
            try:
                while size > 0:
                    n = min(size, len(chunk))
                    self.wfile.write(chunk[:n])
                    size -= n
            except OSError:
                pass
            self.close_connection = True
            return True
        if kind == "garbage":
            self.send_body(int(rule.get("status", "200")), b"this is not a result document \x00\xff<<")
            return True
        if rule.get("status"):
            self.send_body(int(rule["status"]), b"<html>status</html>", "text/html")
            return True
        if rule.get("result"):
            self.send_body(200, result_document(rule["result"]))
            return True
        if rule.get("fixture"):
            self.send_body(200, self.fixture(rule["fixture"]))
            return True
        return False


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def main():
    global STATE
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=80)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--https", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--control-port", type=int, help="plain-HTTP listener too (for an https fake)")
    ap.add_argument("--pidfile")
    ap.add_argument("--fixtures", default=os.path.join(HERE, "fixtures"))
    ap.add_argument("--user", action="append", default=[], help="login user (with --password)")
    ap.add_argument("--password", action="append", default=[])
    args = ap.parse_args()
    if len(args.user) != len(args.password):
        ap.error("every --user needs its --password")
    for name, password in zip(args.user, args.password):
        srp_login.add_user(name, password)
    STATE = State(args.fixtures)
    if notify is not None and hasattr(notify, "init"):
        notify.init(STATE)
    if args.control_port:
        plain = Server((args.bind, args.control_port), Handler)
        threading.Thread(target=plain.serve_forever, daemon=True).start()
    server = Server((args.bind, args.port), Handler)
    serving.serve(server, args.pidfile, args.https)


if __name__ == "__main__":
    main()
