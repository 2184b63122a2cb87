// The local provider: requests for the local computer, fanned out to its
// experts.
#pragma once

// Registers the provider for targets of system type local.
void RegisterLocalProvider();
