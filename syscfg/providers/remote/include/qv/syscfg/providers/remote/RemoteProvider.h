// The remote provider: requests for remote systems, over HTTP or RPC.
#pragma once

// Registers the provider for targets of system type remote.
void RegisterRemoteProvider();
