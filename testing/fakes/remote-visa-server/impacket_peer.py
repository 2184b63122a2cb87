#!/usr/bin/python3
"""An independent peer for the RPC runtime and the test server: impacket.

  impacket_peer.py client RVSD   impacket's client against our server (rvsd,
                                 started and stopped here by PID)
  impacket_peer.py server        impacket's DCERPCServer with the remote VISA
                                 interface; prints "port N", serves until killed

Loopback only. impacket's server handles single-fragment, little-endian
calls of one interface per connection, so only those are asked of it.
"""
import os
import signal
import struct
import subprocess
import sys
import time

from impacket.dcerpc.v5 import transport
from impacket.dcerpc.v5.rpcrt import DCERPCException
from impacket.uuid import string_to_bin, uuidtup_to_bin

REMOTE = ('a3a9302a-4f6a-4d66-896c-5702c75557b5', '1.0')
SECURITY = ('3a84e2aa-f731-4359-a13c-723b0a771a9f', '1.0')
UNKNOWN = ('99999999-4f6a-4d66-896c-5702c75557b5', '1.0')
OBJECT = '6063d211-7756-476d-a6c5-8089027e181a'

failures = []


def check(cond, what):
    print(('ok   ' if cond else 'FAIL ') + what, flush=True)
    if not cond:
        failures.append(what)


def u32(v):
    return struct.pack('<I', v)


def echo_value(op, param, size, security=False):
    """RemoteVisaServer::echoValue."""
    v = ((op + 1) << 24) | (param << 16) | ((op * 3 + param * 5 + 1) & 0xFF) | ((op ^ 0x5A) << 40) | \
        (0x8000 if security else 0x0100)
    return v if size >= 8 else v & ((1 << (8 * size)) - 1)


def start_rvsd(path, *args):
    p = subprocess.Popen([path] + list(args), stdout=subprocess.PIPE)
    line = p.stdout.readline().decode()
    assert line.startswith('port '), line
    return p, int(line.split()[1])


def stop(p):
    os.kill(p.pid, signal.SIGKILL)
    p.wait()


def connect(port, iface=REMOTE):
    t = transport.DCERPCTransportFactory('ncacn_ip_tcp:127.0.0.1[%d]' % port)
    dce = t.get_dce_rpc()
    dce.connect()
    dce.bind(uuidtup_to_bin(iface))
    return dce


def call(dce, op, body, uuid=None):
    dce.call(op, body, uuid)
    return dce.recv()


def open_request(name=b'GPIB0::5::INSTR\0'):
    return u32(len(name)) + name + u32(len(name)) + u32(4) + u32(2000)


def client(rvsd):
    p, port = start_rvsd(rvsd, '--echo', '--fragment', '512', '--fault-op', '26:0x1C010002')
    try:
        dce = connect(port)
        rep = call(dce, 3, open_request())
        check(len(rep) == 144, 'bind and Remote_viOpen: 32-byte request, 144-byte reply')
        check(rep[4:8] == u32(32) and rep[140:144] == u32(echo_value(3, 7, 4)),
              'Remote_viOpen reply: array count 32 at 4, status at 140')

        rep = call(dce, 4, u32(9), uuid=string_to_bin(OBJECT))
        check(rep == u32(echo_value(4, 1, 4)), 'request with an object UUID')

        # A request in fragments of 1000 bytes: Remote_viWrite of 20000 bytes.
        dce.set_max_fragment_size(1000)
        data = bytes((i * 7) & 0xFF for i in range(20000))
        rep = call(dce, 20, u32(5) + u32(len(data)) + data + u32(len(data)))
        check(rep == u32(echo_value(20, 3, 4)) + u32(echo_value(20, 4, 4)), 'fragmented request reassembled')
        dce.set_max_fragment_size(-1)

        # A reply in fragments of 512 bytes: Remote_viRead of 3000 bytes.
        rep = call(dce, 19, u32(5) + u32(3000))
        want = u32(3000) + bytes(((19 * 7 + 1 * 13 + k) & 0xFF) for k in range(3000))
        check(len(rep) == 3012 and rep[:3004] == want, 'fragmented reply reassembled')

        try:
            call(dce, 26, u32(5))
            check(False, 'scripted fault')
        except DCERPCException as e:
            check('nca_s_op_rng_error' in str(e), 'scripted fault 0x1C010002 (%s)' % e)
        rep = call(dce, 25, u32(5))
        check(rep == struct.pack('<HHI', echo_value(25, 1, 2), 0, echo_value(25, 2, 4)),
              'connection usable after a fault')

        sec = dce.alter_ctx(uuidtup_to_bin(SECURITY))
        body = u32(256) + b'127.0.0.1'.ljust(256, b'\0') + u32(256) + b'peer'.ljust(256, b'\0')
        rep = call(sec, 0, body)
        check(rep == u32(echo_value(0, 2, 4, True)), 'alter_context to the security interface')

        try:
            connect(port, UNKNOWN)
            check(False, 'unknown interface refused')
        except DCERPCException as e:
            check('abstract_syntax_not_supported' in str(e), 'unknown interface refused (%s)' % e)
        dce.disconnect()
    finally:
        stop(p)


def server():
    from impacket.dcerpc.v5.rpcrt import DCERPCServer

    def viOpen(data):
        n = struct.unpack_from('<I', data, 0)[0]
        name = data[4:4 + n]
        events = [0x3FFF200B] + [0] * 31
        ok = name == b'GPIB0::5::INSTR\0'
        return u32(1) + u32(32) + b''.join(u32(e) for e in events) + u32(0x4242 if ok else 0) + \
            u32(0 if ok else 0xBFFF0011)

    def viReadSTB(data):
        session = struct.unpack_from('<I', data, 0)[0]
        return struct.pack('<HHI', 0x40 + session, 0, 0)

    def viRead(data):
        session, count = struct.unpack_from('<II', data, 0)
        reply = b'Corvane,SIM-1000,SN7,1.0\n'[:count]
        pad = b'\0' * ((4 - len(reply) % 4) % 4)
        return u32(len(reply)) + reply + pad + u32(len(reply)) + u32(0)

    srv = DCERPCServer()
    srv.addCallbacks(REMOTE, '', {3: viOpen, 19: viRead, 25: viReadSTB})
    srv.daemon = True
    # The server thread listens only once it runs: listen now, so a client that
    # connects as soon as the port is printed is never refused.
    srv._sock.listen(10)
    srv.start()
    print('port %d' % srv.getListenPort(), flush=True)
    while True:
        time.sleep(3600)


if __name__ == '__main__':
    if sys.argv[1] == 'client':
        client(sys.argv[2])
        sys.exit(1 if failures else 0)
    server()
