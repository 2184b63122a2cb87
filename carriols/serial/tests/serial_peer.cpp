// A second process for the serial carriol's tests:
//   serial_peer RESOURCE   opens the resource, prints the status in hex and,
//                          when the open succeeded, keeps it open until its
//                          standard input ends (or it is killed).
#include <visa.h>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    ViSession rm = VI_NULL, vi = VI_NULL;
    if (viOpenDefaultRM(&rm) != VI_SUCCESS) return 1;
    const ViStatus st = viOpen(rm, argv[1], VI_NULL, 0, &vi);
    std::printf("%08X\n", static_cast<unsigned>(st));
    std::fflush(stdout);
    if (st == VI_SUCCESS) {
        char c;
        while (read(0, &c, 1) > 0) {
        }
        viClose(vi);
    }
    viClose(rm);
    return 0;
}
