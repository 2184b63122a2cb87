// A second process for the HiSLIP session tests: opens the resource named on
// the command line, takes an exclusive lock, prints "locked" and holds it
// until its standard input closes; then unlocks, closes and exits 0.
#include <visa.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    ViSession rm = VI_NULL, vi = VI_NULL;
    if (viOpenDefaultRM(&rm) != VI_SUCCESS) return 3;
    if (viOpen(rm, argv[1], VI_NULL, 2000, &vi) != VI_SUCCESS) return 4;
    if (viLock(vi, VI_EXCLUSIVE_LOCK, 2000, VI_NULL, VI_NULL) != VI_SUCCESS) return 5;
    std::printf("locked\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    const ViStatus st = viUnlock(vi);
    viClose(vi);
    viClose(rm);
    return st == VI_SUCCESS ? 0 : 6;
}
