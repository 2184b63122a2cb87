#!/usr/bin/env python3
"""Login side of the fake remote system: SRP-6a login and payload-key
exchanges, the session cookie, logout, key close, the permissions reply and
decryption of encrypted_data request bodies. Standard library only; written
from the SRP-6a math (RFC 5054) with these choices of the target's servers:
H = SHA-1, k = H(N | PAD(g)), u = H(PAD(A) | PAD(B)), the session key K is
40 bytes of MGF1-SHA1 over S, and the client proof is
M = H(H(N) xor H(g) | H(I) | s | A | B | K) with A and B as sent.

Importable API (fake_remote.py uses it):
    handle(handler) -> bool
        Serves one request of a http.server.BaseHTTPRequestHandler when its
        path is one of /login, /openkey, /logout, /closekey,
        /KWWSAuthSvc/GetAggregateUserPermissions or /_auth/...; returns False
        (and writes nothing) for any other path.
    decrypt_form(cookie_header, value) -> str
        The plain form text of an encrypted_data value (as sent, with "-",
        "_" and "%3D", or already percent-decoded), under the payload key of
        the session named by the Cookie header. Raises ValueError when there
        is no such session or key, or the value does not decrypt.
    session_of(cookie_header) -> dict or None
        {"user": name or None, "key": K bytes or None} of that session.
    add_user(name, password, permissions=()), reset()
    GROUPS: the five (modulus bytes, generator bytes) pairs, by index.

Test control, on the same server:
    GET /_auth/set?name=value...  sets a misbehaviour (see CONTROL_DEFAULTS)
    GET /_auth/reset              back to defaults, counters cleared
    GET /_auth/state              JSON: counters and what requests carried
    POST /_auth/decrypt           an encrypted_data body: answers its plain text

Standalone: python3 srp_login.py --port N [--https CERT KEY] [--pidfile F]
            [--user NAME --password PW] [--permission NAME]...
"""

import argparse
import base64
import hashlib
import http.server
import json
import serving
import secrets
import ssl
import sys
import threading
import urllib.parse

# ---- groups: 1024-bit safe primes, generators 11, 17, 5, 5, 5 -------------
_MODULI = [
    "x9dZ04KQg/JapwnnCFW/CYpvGOI1pJmhE67LpTAC9210OPwSr3B3IcKmsVSN3/6mtopoI6R/mQFEbDp0mVDiN3VMFbxoVPO0+zZbtIsa"
    "mcRFwI6qNnn0n8VwA4StJLBL3wPc2n2EApXX1DWCuZxC/GjzkMNvazL+DuAlLpTYh08=",
    "/KMIxcGejoinL8vijPZmFX+FvVE1YhmXnIMwNnmvYGNBhUdgL1opiKBxhp1WQhd/wBmWQ3kRdr1i654SuYUvUGr3P0hezvKhBudx/4aQ"
    "d90EI2iKYz5Ztge8cIzFJPeUfEpynikK3w3nyrtGYAJ0xK0dzSBzwTfcJ4FSrnlUJHM=",
    "0IhCidamLaqJzQOVHVhXSNZjYx7sHMCZ5Rfy7RCMawTiblvDXGKqWzRoTGOcNe9aT3d+4dIj1Zb3+UMnDEAZVr4/2EdvMYbLyp59kKD0"
    "e6LJLunhy6FN3QKUEIFC7zs1J3pa7bWeCu20j1+UHO2BjC2Yre3Lq5W81/9mgOJ4Ef8=",
    "00z4M4pPinUVpU/wuA3/CUN+XcSMKjVaJ0UjBCj+emcvGou7kl/XufvIS9oRgNWm9bnL90TAy8A5OrtYJVKifKoDxdBK+JBVIky2cpUz"
    "Oag7yS0i4PdzrXujXZ8h5yyVxcN6jrXygpo4aAGCHIbL9lwuhkje64cLmXmv4LQjhH8=",
    "/ae9mGjCEQm2Z9u3OQjg15i1d1jEFoXz8gR/8dyiTNsAdr+aUDKzxHdRn7E+b9do2dkOqi2xyT31npDAf9DW2O4JTi3XbKdsOtgH1m43"
    "2+7xMEEHhopPY4kOZ88+5drsDXXXqgo+oc177HsTYLmujTwtwWFsvBoBQOU5J/yqENs=",
]
GROUPS = [(base64.b64decode(m), bytes([g])) for m, g in zip(_MODULI, (11, 17, 5, 5, 5))]

COOKIE_NAME = "QVSession"


def _h(*parts):
    d = hashlib.sha1()
    for p in parts:
        d.update(p)
    return d.digest()


def _num(b):
    return int.from_bytes(b, "big")


def _bytes(n, length=None):
    """Big-endian, without leading zeros unless a length pads it."""
    if length is None:
        length = max(1, (n.bit_length() + 7) // 8)
    return n.to_bytes(length, "big")


class _Exchange:
    """Server half of one SRP-6a exchange, from the auth parameters to M."""

    def __init__(self, group, identity, password, salt):
        self.n_bytes, self.g_bytes = GROUPS[group]
        self.group = group
        n, g = _num(self.n_bytes), _num(self.g_bytes)
        self.n, self.g, self.nlen = n, g, len(self.n_bytes)
        self.identity, self.salt = identity, salt
        x = _num(_h(salt, _h(identity + b":" + password)))
        self.v = pow(g, x, n)
        k = _num(_h(_bytes(n), _bytes(g, self.nlen)))
        while True:
            self.b = _num(secrets.token_bytes(32))
            big_b = (k * self.v + pow(g, self.b, n)) % n
            if big_b:
                break
        self.b_bytes = _bytes(big_b)

    def key_if_proof(self, a_bytes, m_bytes):
        """K when M is the client's proof for A, else None."""
        a = _num(a_bytes)
        if a % self.n == 0:
            return None
        u = _num(_h(_bytes(a, self.nlen), _bytes(_num(self.b_bytes), self.nlen)))
        s = pow(a * pow(self.v, u, self.n) % self.n, self.b, self.n)
        sb = _bytes(s)
        key = _h(sb, b"\0\0\0\0") + _h(sb, b"\0\0\0\1")
        hn, hg = _h(self.n_bytes), _h(self.g_bytes)
        m = _h(bytes(x ^ y for x, y in zip(hn, hg)), _h(self.identity), self.salt, a_bytes, self.b_bytes, key)
        return key if secrets.compare_digest(m, m_bytes) else None


# ---- AES-256 decryption (FIPS 197), small and slow, for request bodies ------
def _aes_tables():
    sbox = [0] * 256
    p = q = 1
    while True:
        p = (p ^ (p << 1) ^ (0x1B if p & 0x80 else 0)) & 0xFF
        q ^= q << 1
        q ^= q << 2
        q ^= q << 4
        q &= 0xFF
        if q & 0x80:
            q ^= 0x09
        rot = lambda v, s: ((v << s) | (v >> (8 - s))) & 0xFF
        sbox[p] = q ^ rot(q, 1) ^ rot(q, 2) ^ rot(q, 3) ^ rot(q, 4) ^ 0x63
        if p == 1:
            break
    sbox[0] = 0x63
    inv = [0] * 256
    for i, v in enumerate(sbox):
        inv[v] = i
    return sbox, inv


_SBOX, _INV_SBOX = _aes_tables()


def _gmul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a = ((a << 1) ^ 0x1B) & 0xFF if a & 0x80 else a << 1
        b >>= 1
    return r


_MUL = {m: [_gmul(i, m) for i in range(256)] for m in (9, 11, 13, 14)}


def _expand_key(key):
    words = [list(key[i:i + 4]) for i in range(0, 32, 4)]
    rcon = 1
    for i in range(8, 60):
        t = list(words[i - 1])
        if i % 8 == 0:
            t = [_SBOX[b] for b in t[1:] + t[:1]]
            t[0] ^= rcon
            rcon = _gmul(rcon, 2)
        elif i % 8 == 4:
            t = [_SBOX[b] for b in t]
        words.append([a ^ b for a, b in zip(words[i - 8], t)])
    return [sum(words[4 * r:4 * r + 4], []) for r in range(15)]


def _decrypt_block(rounds, block):
    s = [a ^ b for a, b in zip(block, rounds[14])]
    for r in range(13, -1, -1):
        # Inverse shift rows (state column-major: s[row + 4 * col]), inverse S-box.
        s = [_INV_SBOX[s[row + 4 * ((col - row) % 4)]] for col in range(4) for row in range(4)]
        s = [a ^ b for a, b in zip(s, rounds[r])]
        if r:
            out = []
            for c in range(4):
                a0, a1, a2, a3 = s[4 * c:4 * c + 4]
                m9, m11, m13, m14 = _MUL[9], _MUL[11], _MUL[13], _MUL[14]
                out += [m14[a0] ^ m11[a1] ^ m13[a2] ^ m9[a3], m9[a0] ^ m14[a1] ^ m11[a2] ^ m13[a3],
                        m13[a0] ^ m9[a1] ^ m14[a2] ^ m11[a3], m11[a0] ^ m13[a1] ^ m9[a2] ^ m14[a3]]
            s = out
    return bytes(s)


def aes256_cbc_decrypt(key, iv, data):
    """Plain bytes with the PKCS#7 padding checked and removed."""
    if len(key) != 32 or len(iv) != 16 or not data or len(data) % 16:
        raise ValueError("bad AES-256-CBC input")
    rounds = _expand_key(key)
    out, prev = bytearray(), iv
    for i in range(0, len(data), 16):
        block = data[i:i + 16]
        out += bytes(a ^ b for a, b in zip(_decrypt_block(rounds, block), prev))
        prev = block
    pad = out[-1]
    if not 1 <= pad <= 16 or out[-pad:] != bytes([pad]) * pad:
        raise ValueError("bad padding")
    return bytes(out[:-pad])


# FIPS 197 appendix C.3: a table error must not pass for a wrong key.
assert _decrypt_block(_expand_key(bytes(range(32))), bytes.fromhex("8ea2b7ca516745bfeafc49904b496089")) \
    == bytes.fromhex("00112233445566778899aabbccddeeff")

# ---- state -----------------------------------------------------------------
CONTROL_DEFAULTS = {
    "group": 1,             # group index of logins and key exchanges
    "no_cookie": 0,         # 1: the POST succeeds with 200 but sets no cookie
    "logout_status": 200,   # status of /logout
    "closekey_status": 200, # status of /closekey
    "header": "",           # raw auth-parameters value sent instead of the real one
    "header_name": "X-QV-AUTH-PARAMS",
    "header_extra": "",     # items appended to the real auth-parameters value
    "header_eol": "crlf",   # "lf": the auth-parameters line ends in LF only
    "huge_header": 0,       # n: one more header line of n bytes before the real one
    "truncate": 0,          # 1: the GET's answer stops inside its headers
    "permissions": "",      # raw permissions reply sent instead of the real one
    "permissions_pad": 0,   # n: an empty list with n spaces inside, instead
}

_lock = threading.Lock()
_users = {}        # lower-cased name -> (password bytes, salt, [permission names])
_pending = {}      # ss -> (kind, _Exchange)
_sessions = {}     # cookie value -> {"user": name or None, "key": K or None}
_control = dict(CONTROL_DEFAULTS)
_counts = {}
_seen = {}


def add_user(name, password, permissions=()):
    with _lock:
        _users[name.lower()] = (password.encode(), secrets.token_bytes(16), list(permissions))


def reset():
    with _lock:
        _pending.clear()
        _sessions.clear()
        _control.clear()
        _control.update(CONTROL_DEFAULTS)
        _counts.clear()
        _seen.clear()


def _session_id(cookie_header):
    for part in (cookie_header or "").split(";"):
        name, _, value = part.strip().partition("=")
        if name == COOKIE_NAME:
            return value
    return None


def session_of(cookie_header):
    with _lock:
        s = _sessions.get(_session_id(cookie_header))
        return dict(s) if s else None


def decrypt_form(cookie_header, value):
    s = session_of(cookie_header)
    if not s or not s["key"]:
        raise ValueError("no payload key for this session")
    text = urllib.parse.unquote(value).replace("-", "+").replace("_", "/")
    try:
        raw = base64.b64decode(text, validate=True)
    except ValueError as e:
        raise ValueError("encrypted_data is not base64") from e
    if len(raw) < 32:
        raise ValueError("encrypted_data too short")
    plain = aes256_cbc_decrypt(hashlib.sha256(s["key"]).digest(), raw[:16], raw[16:])
    return plain.decode("utf-8")


# ---- HTTP ------------------------------------------------------------------
def _reply(h, status, body=b"", headers=(), content_type="text/plain"):
    h.send_response(status)
    for name, value in headers:
        h.send_header(name, value)
    h.send_header("Content-Type", content_type)
    h.send_header("Content-Length", str(len(body)))
    h.end_headers()
    if h.command != "HEAD":
        h.wfile.write(body)


def _read_body(h):
    n = int(h.headers.get("Content-Length") or 0)
    if n < 0 or n > 1 << 20:
        raise ValueError("body too large")
    return h.rfile.read(n).decode("latin-1")


def _params_get(h, kind, query):
    """GET /login or /openkey: the auth-parameters header."""
    with _lock:
        ctl = dict(_control)
    if kind == "login":
        name = (query.get("username") or [""])[0]
        with _lock:
            _seen["login_username"] = name
            user = _users.get(name)
        if user is None:
            return _reply(h, 403, b"unknown user")
        identity, password, salt = name.encode(), user[0], user[1]
    else:
        identity, password, salt = b"", b"", secrets.token_bytes(16)
    ex = _Exchange(int(ctl["group"]), identity, password, salt)
    ss = secrets.token_hex(16)
    with _lock:
        _pending[ss] = (kind, ex)
    value = ctl["header"] or "N=%d,s=%s,B=%s,ss=%s" % (
        ex.group, base64.b64encode(salt).decode(), base64.b64encode(ex.b_bytes).decode(), ss) + ctl["header_extra"]
    eol = "\n" if ctl["header_eol"] == "lf" else "\r\n"
    head = "HTTP/1.1 200 OK\r\n"
    if int(ctl["huge_header"]):
        head += "X-Filler: " + "f" * int(ctl["huge_header"]) + "\r\n"
    head += "%s: %s%s" % (ctl["header_name"], value, eol)
    if int(ctl["truncate"]):
        h.close_connection = True
        h.wfile.write(head.encode()[: len(head) // 2])
        return None
    head += "Content-Length: 0\r\n\r\n"
    h.wfile.write(head.encode())
    return None


def _params_post(h, kind):
    """POST /login or /openkey: checks M, sets the session cookie."""
    form = urllib.parse.parse_qs(_read_body(h), keep_blank_values=True)
    field = lambda k: (form.get(k) or [""])[0]
    with _lock:
        pending = _pending.pop(field("ss"), None)
        ctl = dict(_control)
    if not pending or pending[0] != kind:
        return _reply(h, 403, b"no exchange")
    ex = pending[1]
    try:
        key = ex.key_if_proof(base64.urlsafe_b64decode(field("A")), base64.urlsafe_b64decode(field("M")))
    except ValueError:
        key = None
    if key is None:
        return _reply(h, 403, b"bad proof")
    if int(ctl["no_cookie"]):
        return _reply(h, 200, b"ok")
    with _lock:
        sid = _session_id(h.headers.get("Cookie"))
        session = _sessions.get(sid)
        if session is None:
            sid = secrets.token_hex(16)
            session = _sessions[sid] = {"user": None, "key": None}
        if kind == "login":
            session["user"] = ex.identity.decode()
        else:
            session["key"] = key
    secure = "; Secure" if isinstance(h.connection, ssl.SSLSocket) else ""
    return _reply(h, 200, b"ok", [("Set-Cookie", "%s=%s; Path=/; HttpOnly%s" % (COOKIE_NAME, sid, secure))])


def _close(h, what):
    """GET /logout or /closekey."""
    with _lock:
        status = int(_control[what + "_status"])
        sid = _session_id(h.headers.get("Cookie"))
        _seen[what + "_cookie"] = sid is not None and sid in _sessions
        if status == 200 and sid in _sessions:
            s = _sessions[sid]
            s["user" if what == "logout" else "key"] = None
            if s["user"] is None and s["key"] is None:
                del _sessions[sid]
    return _reply(h, status, b"")


def _xml_text(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _permissions(h, query):
    name = (query.get("username") or [""])[0]
    with _lock:
        _seen["permissions_username"] = name
        raw = _control["permissions"]
        pad = int(_control["permissions_pad"])
        session = _sessions.get(_session_id(h.headers.get("Cookie")))
        user = _users.get(name)
    if pad:
        raw = "<Permissions>" + " " * pad + "</Permissions>"
    if raw:
        return _reply(h, 200, raw.encode(), content_type="text/xml")
    if not session or session["user"] != name or user is None:
        return _reply(h, 403, b"")
    body = '<?xml version="1.0" encoding="utf-8"?>\n<Permissions>\n' + "".join(
        "  <Permission><Name>%s</Name><BuiltIn>true</BuiltIn><ID>%d</ID></Permission>\n" % (_xml_text(p), i)
        for i, p in enumerate(user[2])) + "</Permissions>\n"
    return _reply(h, 200, body.encode("utf-8"), content_type="text/xml")


def _control_request(h, action, query):
    if action == "set":
        with _lock:
            for k, v in query.items():
                if k not in CONTROL_DEFAULTS:
                    return _reply(h, 400, ("unknown setting " + k).encode())
                _control[k] = v[0]
    elif action == "decrypt":
        # POST of an encrypted_data body: answers the plain form text.
        form = urllib.parse.parse_qs(_read_body(h), keep_blank_values=True)
        try:
            plain = decrypt_form(h.headers.get("Cookie"), (form.get("encrypted_data") or [""])[0])
        except ValueError as e:
            return _reply(h, 400, str(e).encode())
        return _reply(h, 200, plain.encode())
    elif action == "reset":
        users = dict(_users)
        reset()
        with _lock:
            _users.update(users)
    elif action != "state":
        return _reply(h, 404, b"")
    with _lock:
        state = {"counts": _counts, "seen": _seen, "sessions": len(_sessions)}
        body = json.dumps(state).encode()
    return _reply(h, 200, body, content_type="application/json")


def handle(h):
    """Serves h's request when its path is ours; False otherwise."""
    url = urllib.parse.urlsplit(h.path)
    path, query = url.path, urllib.parse.parse_qs(url.query, keep_blank_values=True)
    method = h.command
    ours = {"/login", "/openkey", "/logout", "/closekey", "/KWWSAuthSvc/GetAggregateUserPermissions"}
    if path not in ours and not path.startswith("/_auth/"):
        return False
    if not path.startswith("/_auth/"):
        with _lock:
            _counts[method + " " + path] = _counts.get(method + " " + path, 0) + 1
    try:
        if path.startswith("/_auth/"):
            _control_request(h, path[len("/_auth/"):], query)
        elif path in ("/login", "/openkey"):
            kind = path[1:]
            if method == "GET":
                _params_get(h, kind, query)
            elif method == "POST":
                _params_post(h, kind)
            else:
                _reply(h, 405)
        elif path in ("/logout", "/closekey"):
            _close(h, path[1:])
        else:
            _permissions(h, query)
    except (ValueError, UnicodeDecodeError) as e:
        _reply(h, 400, str(e).encode())
    return True


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that hang up (time-outs, refused certificates) are expected.
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            super().handle_error(request, client_address)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _serve(self):
        if not handle(self):
            _reply(self, 404, b"")

    do_GET = do_POST = _serve

    def log_message(self, *args):
        pass


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--https", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--pidfile")
    ap.add_argument("--user", action="append", default=[])
    ap.add_argument("--password", action="append", default=[])
    ap.add_argument("--permission", action="append", default=[])
    args = ap.parse_args(argv)
    if len(args.user) != len(args.password):
        ap.error("every --user needs its --password")
    for name, password in zip(args.user, args.password):
        add_user(name, password, args.permission)

    server = _Server(("127.0.0.1", args.port), _Handler)
    return serving.serve(server, args.pidfile, args.https)


if __name__ == "__main__":
    sys.exit(main())
