// Second process for the named-mutex tests.
//   mutex_peer hold NAME   lock, print "L", wait for stdin to close, unlock
//   mutex_peer try NAME    print "1" when tryLock succeeds, else "0"
//   mutex_peer wait NAME   lock (blocking), print "L"
#include "qv/foundation/osdep/Mutex.h"
#include "qv/foundation/String.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

using qv::dsc::NarrowString;
using qv::dsc::WideString;
using qv::dsc::osdep::Mutex;

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    Mutex m{WideString(NarrowString(argv[2]))};
    if (std::strcmp(argv[1], "hold") == 0 || std::strcmp(argv[1], "wait") == 0) {
        m.lock();
        std::fputs("L\n", stdout);
        std::fflush(stdout);
        if (argv[1][0] == 'h') {
            char c;
            while (::read(0, &c, 1) > 0) {
            }
        }
        m.unlock();
        return 0;
    }
    if (std::strcmp(argv[1], "try") == 0) {
        bool got = m.tryLock();
        std::fputs(got ? "1\n" : "0\n", stdout);
        if (got)
            m.unlock();
        return 0;
    }
    return 2;
}
