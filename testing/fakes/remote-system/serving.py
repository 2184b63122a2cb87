"""What the fake remote system's servers share: TLS wrapping, the pid file
the tests stop them by, and serving until interrupted."""

import os
import ssl


def serve(server, pidfile=None, https=None):
    """Serve `server` for good; https is (cert, key) or None. The pid file is
    written through a rename, so a reader never sees it half written."""
    if https:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(https[0], https[1])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    if pidfile:
        with open(pidfile + ".tmp", "w") as f:
            f.write("%d\n" % os.getpid())
        os.replace(pidfile + ".tmp", pidfile)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0
