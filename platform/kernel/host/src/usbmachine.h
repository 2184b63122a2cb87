// The USB section of the machine file: simulated USB devices plugged at
// host start.
#pragma once

namespace palkernd {

// Plugs every well-formed device of the file's "usb" array; a malformed
// entry is logged and skipped. Answers the number plugged.
int plugMachineUsbDevices(const char *path);

}  // namespace palkernd
