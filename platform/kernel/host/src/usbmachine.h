// The USB section of the machine file: simulated USB devices plugged at
// host start.
#pragma once

#include <string>

namespace palkernd {

// Plugs every well-formed device of the file's "usb" array; a malformed
// entry is logged and skipped. Answers the number plugged.
int plugMachineUsbDevices(const char *path);

// One control.sock line of the form "usb <verb> ..."; false for any other
// line. Verbs: stall, timeout and hold <location> <endpoint> [count] (the
// endpoint's next transfers stall, time out, or stay pending until
// aborted), unplug and plug <location> (the machine file's devices and the
// simulated bus's), rescan (the bus's devices, counted). The answer is
// "ok", a number, or "error <reason>".
bool controlUsb(const std::string &line, std::string *answer);

}  // namespace palkernd
