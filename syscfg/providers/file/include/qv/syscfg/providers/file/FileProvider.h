// The file provider: a saved result document ("qvsysfile:<path>") read as a
// system.
#pragma once

// Registers the provider for targets of system type file.
void RegisterFileProvider();
