// Runs TLS bootstrap steps given on the command line, one line of output per
// step, so each loader setup runs in a process of its own:
//   init           SSLBOOTSTRAP_Init: "init ok", "init null" or "init null errno=N"
//   uninit:K       SSLBOOTSTRAP_Uninit of the K-th successful init (from 1)
//   uninit-null    SSLBOOTSTRAP_Uninit(null)
//   release:N      ReleaseLibrary(N) on the initialiser: "release ok|error"
//   state          "state initialized=B refCount=N seedRounds=N"
//   mapped:TEXT    "mapped yes|no": whether a mapping's path contains TEXT
//   remove:PATH    removes PATH
//   wait:PATH      waits until PATH exists (a barrier between processes)
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qv/tls/SslInitializer.h"

extern "C" void* SSLBOOTSTRAP_Init();
extern "C" void SSLBOOTSTRAP_Uninit(void*);

// Handles a step list leaves held at exit are the steps' choice, not leaks of
// the library: they stay reachable from here.
static std::vector<void*>& handles = *new std::vector<void*>;  // never destroyed

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        const auto colon = step.find(':');
        const std::string verb = step.substr(0, colon);
        const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
        if (verb == "init") {
            errno = 0;
            void* h = SSLBOOTSTRAP_Init();
            if (h != nullptr) {
                handles.push_back(h);
                std::printf("init ok\n");
            } else {
                // The exports' own error numbers; others come from inside the loader.
                if (errno == 1 || errno == 12)
                    std::printf("init null errno=%d\n", errno);
                else
                    std::printf("init null\n");
            }
        } else if (verb == "uninit") {
            const std::size_t k = std::stoul(arg);
            SSLBOOTSTRAP_Uninit(k >= 1 && k <= handles.size() ? handles[k - 1] : nullptr);
            std::printf("uninit\n");
        } else if (verb == "uninit-null") {
            SSLBOOTSTRAP_Uninit(nullptr);
            std::printf("uninit\n");
        } else if (verb == "release") {
            qv::dsc::StatusChain status;
            status.clear();
            sslbootstrap::g_pInitializerSingleton->ReleaseLibrary(std::stoi(arg), status);
            std::printf("release %s\n", status.isError() ? "error" : "ok");
        } else if (verb == "state") {
            auto* s = sslbootstrap::g_pInitializerSingleton;
            std::printf("state initialized=%d refCount=%d seedRounds=%d\n", s && s->initialized() ? 1 : 0,
                        s ? s->refCount() : -1, s ? s->lastSeedRounds() : -1);
        } else if (verb == "mapped") {
            std::ifstream maps("/proc/self/maps");
            std::string line;
            bool found = false;
            while (std::getline(maps, line))
                found = found || line.find(arg) != std::string::npos;
            std::printf("mapped %s\n", found ? "yes" : "no");
        } else if (verb == "remove") {
            std::printf("remove %d\n", ::unlink(arg.c_str()));
        } else if (verb == "wait") {
            while (::access(arg.c_str(), F_OK) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            std::fprintf(stderr, "unknown step %s\n", step.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
