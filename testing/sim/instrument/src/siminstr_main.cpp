// siminstr: the simulated instrument as a program, serving its raw-socket
// front end and its HiSLIP front end until SIGINT or SIGTERM.
//
//   siminstr [--port N] [--hislip-port N] [--bind ADDR] [--idn TEXT] [--stb N]
//            [--reply COMMAND=TEXT]...
//
// --hislip-port 0 leaves the HiSLIP front end (default port 4880) off.
// --vxi11 starts the VXI-11 front end on a free port, --vxi11-port N on port
// N; its core channel is registered with the host's portmapper.
//
// --serial LINK also serves the instrument on a pseudo-terminal and makes LINK
// a symbolic link to its device.
//
// --reply answers COMMAND with TEXT followed by a line feed.
#include <qv/testing/sim/instrument/HislipServer.h>
#include <qv/testing/sim/instrument/InstrumentModel.h>
#include <qv/testing/sim/instrument/RawSocketServer.h>
#include <qv/testing/sim/instrument/SerialServer.h>
#include <qv/testing/sim/instrument/Vxi11Server.h>

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: siminstr [--port N] [--hislip-port N] [--bind ADDR] [--idn TEXT] [--stb N] [--reply COMMAND=TEXT]...\n"
                 "                [--vxi11] [--vxi11-port N] [--serial LINK]\n");
    return 2;
}

bool toNumber(const char* s, unsigned long max, unsigned long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoul(s, &end, 10);
    return errno == 0 && end != s && *end == '\0' && out <= max;
}

}  // namespace

int main(int argc, char** argv) {
    qv::siminstr::InstrumentModel model;
    unsigned long port = qv::siminstr::RawSocketServer::kDefaultPort;
    unsigned long hislipPort = qv::siminstr::HislipServer::kDefaultPort;
    std::string bind = "0.0.0.0";
    bool vxi11 = false;
    unsigned long vxi11Port = 0;
    std::string serialLink;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        unsigned long n = 0;
        if (a == "--port" && hasValue) {
            if (!toNumber(argv[++i], 65535, port)) return usage();
        } else if (a == "--hislip-port" && hasValue) {
            if (!toNumber(argv[++i], 65535, hislipPort)) return usage();
        } else if (a == "--vxi11") {
            vxi11 = true;
        } else if (a == "--vxi11-port" && hasValue) {
            if (!toNumber(argv[++i], 65535, vxi11Port)) return usage();
            vxi11 = true;
        } else if (a == "--serial" && hasValue) {
            serialLink = argv[++i];
        } else if (a == "--bind" && hasValue) {
            bind = argv[++i];
        } else if (a == "--idn" && hasValue) {
            model.setIdn(argv[++i]);
        } else if (a == "--stb" && hasValue) {
            if (!toNumber(argv[++i], 255, n)) return usage();
            model.setStatusByte(static_cast<uint8_t>(n));
        } else if (a == "--reply" && hasValue) {
            const std::string spec = argv[++i];
            const size_t eq = spec.find('=');
            if (eq == std::string::npos || eq == 0) return usage();
            qv::siminstr::Reply r;
            r.data = spec.substr(eq + 1) + "\n";
            model.script(spec.substr(0, eq), r);
        } else {
            return usage();
        }
    }

    // Blocked before the server's threads start, so they inherit the mask
    // and the main thread alone takes the signal in sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    qv::siminstr::RawSocketServer server(model);
    const uint16_t bound = server.start(static_cast<uint16_t>(port), bind);
    if (bound == 0) {
        std::fprintf(stderr, "siminstr: cannot listen on %s:%lu: %s\n", bind.c_str(), port, std::strerror(errno));
        return 1;
    }
    std::printf("siminstr: listening on %s:%u\n", bind.c_str(), bound);
    qv::siminstr::HislipServer hislip(model);
    if (hislipPort != 0) {
        if (hislip.start(static_cast<uint16_t>(hislipPort), bind) == 0) {
            std::fprintf(stderr, "siminstr: cannot listen on %s:%lu: %s\n", bind.c_str(), hislipPort,
                         std::strerror(errno));
            return 1;
        }
        std::printf("siminstr: HiSLIP on %s:%lu\n", bind.c_str(), hislipPort);
    }
    qv::siminstr::Vxi11Server vxi11Server(model);
    if (vxi11) {
        const uint16_t core = vxi11Server.start(static_cast<uint16_t>(vxi11Port), bind);
        if (core == 0) {
            std::fprintf(stderr, "siminstr: cannot listen on %s:%lu: %s\n", bind.c_str(), vxi11Port,
                         std::strerror(errno));
            return 1;
        }
        std::printf("siminstr: VXI-11 on %s:%u%s\n", bind.c_str(), core,
                    vxi11Server.registered() ? " (registered with the portmapper)" : "");
    }
    qv::siminstr::SerialServer serial(model);
    if (!serialLink.empty()) {
        const std::string device = serial.start(serialLink);
        if (device.empty()) {
            std::fprintf(stderr, "siminstr: cannot serve %s: %s\n", serialLink.c_str(), std::strerror(errno));
            return 1;
        }
        std::printf("siminstr: serial on %s (%s)\n", device.c_str(), serialLink.c_str());
    }
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    serial.stop();
    vxi11Server.stop();
    hislip.stop();
    server.stop();
    return 0;
}
