// termios2 lives in the kernel's headers, which clash with glibc's
// <termios.h>: this file includes only the kernel's.
#include <qv/platform/serial/SerialPorts.h>

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

namespace qv::serial {

int SetLineSpeed(int fd, uint32_t baud) {
    if (baud == 0) return EINVAL;
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return errno;
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    if (ioctl(fd, TCSETS2, &t) != 0) return errno;
    return 0;
}

int GetLineSpeed(int fd, uint32_t* baud) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return errno;
    *baud = t.c_ospeed;
    return 0;
}

}  // namespace qv::serial
