// The call gate's numbers both ends compile: the user-client selectors of a
// process's connection, the gate interfaces and the request header.
//
// A request is the 24-byte header and the interface's items; a reply is
// {i32 status, u32 length needed} and the results. Each interface's methods,
// item orders and the reply capacities the proxies offer are in its own
// contract header beside this one.
#pragma once

#include <stdint.h>

namespace palgate {

// Selectors of the user-client connection (the kernel's dispatch table and
// the user's calls on the connection).
enum tUserClientSelector : uint32_t {
  kSelectorOpen = 0,
  kSelectorClose = 1,
  kSelectorCallOnMappedAddresses = 2,  // u64 request, u64 reply, u32 lengths: records of 4097 bytes or more
  kSelectorCallOnCopiedData = 3,       // the records inband: anything smaller
  kSelectorInfDump = 4,                // administrators only
  kSelectorDoneDumpingInf = 5,         // administrators only
  kSelectorCount = 6,
};

// The interfaces of the built-in gate (target 0).
enum tGateInterfaceId : uint32_t {
  kInterfaceK2u = 0,
  kInterfacePackage = 1,
  kInterfaceSysInfo = 2,
  kInterfaceLib = 3,
  kInterfaceMem = 4,
  kInterfaceSync = 5,
  kInterfaceDevice = 6,
  kInterfaceBus = 7,
  kInterfaceDMA = 8,
  kInterfaceCount = 9,
};

// Request header: u64 target (0: the built-in gate), u32 interface, u32
// method, i32 status, u32 reserved; items follow.
constexpr uint32_t kHeaderTarget = 0;
constexpr uint32_t kHeaderInterface = 8;
constexpr uint32_t kHeaderMethod = 12;
constexpr uint32_t kHeaderStatus = 16;
constexpr uint32_t kHeaderSize = 24;
// Reply head: i32 status, u32 length needed; results follow.
constexpr uint32_t kReplyHeadSize = 8;

}  // namespace palgate
