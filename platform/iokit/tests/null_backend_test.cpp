// Without a simulated bus in the sandbox the stand-in finds no devices.
#include "qv/platform/iokit/usb.h"

#include <gtest/gtest.h>

TEST(IokitNullBackend, FindsNoDevices) {
  mach_port_t master = 0;
  ASSERT_EQ(IOMasterPort(MACH_PORT_NULL, &master), KERN_SUCCESS);
  EXPECT_NE(master, 0u);
  io_iterator_t it = 0;
  ASSERT_EQ(IOServiceGetMatchingServices(master, IOServiceMatching("IOUSBDevice"), &it), KERN_SUCCESS);
  EXPECT_TRUE(IOIteratorIsValid(it));
  EXPECT_EQ(IOIteratorNext(it), IO_OBJECT_NULL);
  EXPECT_EQ(IOObjectRelease(it), KERN_SUCCESS);
  EXPECT_EQ(IOObjectRelease(it), KERN_INVALID_ARGUMENT);  // handles are never reused
  EXPECT_STREQ(qviokitBackendName(), "null");
  EXPECT_EQ(mach_port_deallocate(mach_task_self(), master), KERN_SUCCESS);
}
