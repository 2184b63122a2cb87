#!/usr/bin/env python3
"""Independent SRP-6a client computation (hashlib and pow only).

Usage: srp_reference.py N g I P s a B   (numbers and s, B in hex; B exactly
as the peer sent it). Prints one "name=HEX" line for v, x, k, A, u, S, K, M1
and M2, where K is 40 bytes of MGF1-SHA1 over S and M1 mixes in H(N) xor H(g).
"""
import hashlib
import sys


def H(*parts):
    h = hashlib.sha1()
    for p in parts:
        h.update(p)
    return h.digest()


def be(n, length=0):
    """Big-endian bytes without leading zeros, or padded to length."""
    raw = n.to_bytes(max(1, (n.bit_length() + 7) // 8), "big") if n else b""
    return raw.rjust(length, b"\0")


def main():
    N, g = int(sys.argv[1], 16), int(sys.argv[2], 16)
    I, P = sys.argv[3].encode(), sys.argv[4].encode()
    s = bytes.fromhex(sys.argv[5])
    a = int(sys.argv[6], 16)
    B_bytes = bytes.fromhex(sys.argv[7])
    B = int.from_bytes(B_bytes, "big")
    nlen = (N.bit_length() + 7) // 8

    x = int.from_bytes(H(s, H(I, b":", P)), "big")
    v = pow(g, x, N)
    k = int.from_bytes(H(be(N), be(g, nlen)), "big")
    A = pow(g, a, N)
    u = int.from_bytes(H(be(A, nlen), B_bytes.rjust(nlen, b"\0")), "big")
    S = pow((B - k * v) % N, a + u * x, N)
    K = H(be(S), b"\0\0\0\0") + H(be(S), b"\0\0\0\1")
    hn, hg = H(be(N)), H(be(g))
    M1 = H(bytes(p ^ q for p, q in zip(hn, hg)), H(I), s, be(A), B_bytes, K)
    M2 = H(be(A), M1, K)
    for name, value in (("v", be(v)), ("x", be(x)), ("k", be(k)), ("A", be(A)), ("u", be(u)),
                        ("S", be(S)), ("K", K), ("M1", M1), ("M2", M2)):
        print("%s=%s" % (name, value.hex().upper()))


if __name__ == "__main__":
    main()
