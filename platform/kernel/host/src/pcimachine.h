// The simulated PCI hardware of the machine file and its control.sock
// commands.
#pragma once

#include <string>

namespace palkernd {

// Plugs the functions of the machine file's "pci" section; an entry that is
// malformed or refused is skipped and logged.
void loadPciMachine(const std::string &path);

// One control.sock line; false when it is no PCI or power command. The
// answer is "ok", a value, or "error <reason>".
bool controlPci(const std::string &line, std::string *answer);

}  // namespace palkernd
