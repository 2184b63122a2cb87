// palkernd's client connections (connections.cpp): what the host's start-up
// and control socket use of them.
#pragma once

#include <qv/platform/kernel/kpi/host.h>

#include <sys/socket.h>

namespace palkernd {

// The credentials of a Unix socket's peer; false when they cannot be read.
bool peer(int fd, ucred &cred);
// The kernel's mappings into client processes, made over the lane of the
// process's call.
kpi::UserMapper clientMapper();

}  // namespace palkernd
