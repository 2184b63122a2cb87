// Helper process: opens interface N of the device at a location through the
// stand-in, says "claimed" (or the failure) on stdout, and waits to be killed.
#include <qv/testing/sim/usb/usbclient.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  uint32_t location = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0));
  uint8_t n = static_cast<uint8_t>(std::atoi(argv[2]));
  IOReturn r;
  usbtest::InterfaceRef intf = usbtest::openInterface(location, n, &r);
  std::printf(intf ? "claimed\n" : "failed %08x\n", static_cast<unsigned>(r));
  std::fflush(stdout);
  if (!intf) return 1;
  for (;;) pause();
}
