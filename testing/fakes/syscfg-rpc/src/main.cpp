// syscfgrpcfake: a fake configuration server on RPC, for tests in the
// sandbox (loopback only; the endpoint mapper needs port 135, so run it in
// the sandbox's own network namespace).
//
//   syscfgrpcfake [--port N] [--control N] [--pidfile FILE] [--no-mapper]
//                 [--fixtures DIR] [--answer FUNCTION=FILE]...
//                 [--fault OP:STATUS]... [--delay OP:MS]... [--poll-ms MS]
//                 [--big-endian]
//
//   --port N        the interface's port (default: any free port); the
//                   endpoint mapper on 135 points clients at it
//   --control N     the control port on 127.0.0.1 (default 7135; 0: any)
//   --pidfile FILE  written once the fake listens, removed on SIGTERM
//   --no-mapper     no endpoint mapper on 135
//   --fixtures DIR  SysapiGeneral answers DIR/<Function>.xml
//   --answer F=FILE answers function F with FILE's text
//   --fault OP:S    every request of operation OP gets a fault with status S
//   --delay OP:MS   every request of operation OP is answered after MS
//   --poll-ms MS    a wait without events answers hr 1 after MS (5000)
//   --big-endian    answers in big-endian byte order
//
// Prints "port N control M" on stdout once it serves, then nothing more.
// Stop it with SIGTERM or SIGKILL by its pid.
//
// Control protocol: connect to the control port, send one command per
// line, read one answer line per command ("ok", a number, a text, or
// "error ..."). OP is the operation number: 0 SysapiGeneral,
// 1 SysapiRegisterNotifications, 2 SysapiUnregisterNotifications,
// 3 SysapiWaitForNotification.
//   answer FUNCTION FILE    answer FUNCTION with FILE's text from now on
//                           ("RegisterNotifications" and
//                           "UnregisterNotifications" set ops 1 and 2)
//   fault OP STATUS [N]     the next N (default 1; 0: all until "clear")
//                           requests of OP get a fault with STATUS
//   delay OP MS [N]         the next N requests of OP are answered after MS
//   stub OP HEX             the next answer of OP is these stub bytes
//   drop                    the next request gets half a reply, then the
//                           connection closes
//   hang                    the next request is never answered
//   clear                   forget faults, delays and stubs
//   event REASON URI...     queue an event (NotifyReason REASON, hex or
//                           decimal with 0x) for every registration;
//                           answers "ok N" with the number of registrations
//   count OP | count FUNCTION   requests received of OP or of FUNCTION
//   registrations           registrations alive
//   last                    the last SysapiGeneral form (newlines as %0a)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include <qv/testing/fakes/syscfg-rpc/SyscfgRpcFake.h>

using namespace qv::syscfgrpcfake;

namespace {

bool split(const char* arg, std::string& left, std::string& right, char sep) {
    const char* s = std::strchr(arg, sep);
    if (!s) return false;
    left.assign(arg, s);
    right = s + 1;
    return true;
}

int usage(const char* what) {
    std::fprintf(stderr, "syscfgrpcfake: bad argument %s (see the top of main.cpp)\n", what);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Fake::Options opt;
    uint16_t controlPort = 7135;
    std::string pidfile;
    std::vector<std::pair<std::string, std::string>> answers;
    std::vector<std::pair<unsigned, unsigned long>> faults, delays;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        std::string l, r;
        if (a == "--no-mapper") {
            opt.mapper = false;
            continue;
        }
        if (a == "--big-endian") {
            opt.bigEndian = true;
            continue;
        }
        if (!v) return usage(a.c_str());
        ++i;
        if (a == "--port") opt.port = uint16_t(std::atoi(v));
        else if (a == "--control") controlPort = uint16_t(std::atoi(v));
        else if (a == "--pidfile") pidfile = v;
        else if (a == "--fixtures") opt.fixtures = v;
        else if (a == "--poll-ms") opt.poll = std::chrono::milliseconds(std::atol(v));
        else if (a == "--answer" && split(v, l, r, '=')) answers.emplace_back(l, r);
        else if ((a == "--fault" || a == "--delay") && split(v, l, r, ':'))
            (a == "--fault" ? faults : delays).emplace_back(unsigned(std::strtoul(l.c_str(), nullptr, 10)), std::strtoul(r.c_str(), nullptr, 0));
        else return usage(a.c_str());
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    try {
        Fake fake(opt);
        for (auto& [function, file] : answers) {
            std::string reply = fake.command("answer " + function + " " + file);
            if (reply != "ok") return usage(reply.c_str());
        }
        for (auto& [op, status] : faults) fake.fault(uint16_t(op), uint32_t(status), 0);
        for (auto& [op, ms] : delays) fake.delay(uint16_t(op), std::chrono::milliseconds(ms), 0);
        ControlServer control(fake, controlPort);
        if (!pidfile.empty()) {
            std::string tmp = pidfile + ".tmp";
            std::ofstream(tmp) << getpid() << "\n";
            std::rename(tmp.c_str(), pidfile.c_str());
        }
        std::printf("port %u control %u\n", fake.port(), control.port());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&set, &sig);
        if (!pidfile.empty()) ::unlink(pidfile.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "syscfgrpcfake: %s\n", e.what());
        return 1;
    }
    return 0;
}
