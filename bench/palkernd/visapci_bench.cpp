// Run inside the sandbox (testing/sandbox -- <build>/pal/user/visapci_bench):
// starts palkernd with a simulated PCI board (BAR0 1 MiB of plain memory),
// opens the board through VisaPciKern's socket in this process and measures
// command 54 moving 1 MiB from the board into this process beside memcpy of
// 1 MiB, and command 56 reading one register beside a load through the
// window command 52 mapped.
#include <benchmark/benchmark.h>
#include <qv/platform/kernel/client/ioconnect.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>
#include <string.h>

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "qv/kernel/visapci/pciKernCommands.h"
#include "qv/pal/gate/palGateInterfaces.h"
#include "qv/pal/user/palGate.h"
#include "qv/pal/palLib.h"

namespace {

// 1 << 20 = 1048576 bytes. It sizes BAR0 in main, the buffer command 54 fills and both memcpy
// buffers, so every one of them moves the same 1 MiB.
constexpr uint64_t kMiB = 1 << 20;

kernelhost::HostProcess *gHost;
iLib *gLib = nullptr;
iLibSocket *gSocket = nullptr;
// Stays 0xFFFFFFFF until openBoard stores the handle from the open reply. Every command request
// and the teardown in main pass it.
uint32_t gHandle = 0xFFFFFFFF;
// The address from command 52's reply. Read32ThroughCommand52Mapping loads from it directly,
// bypassing the socket.
uint64_t gMapped = 0;

// One command; the socket-level status (the reply holds the command's own).
int32_t send(uint32_t command, const void *request, uint32_t size, void *reply, uint32_t replySize) {
  uint32_t used = 0;
  int32_t st = 0;
  (*gSocket)(const_cast<void *>(request), size, reply, replySize, &used, command, 0, &st);
  return st;
}

// The board's INF and matching (the board enters the device tree), then
// VisaPciKern's socket, the board opened and BAR0 mapped.
bool openBoard() {
  // The kernel service is found by class name. Its connection carries only the INF dump and is
  // closed before VisaPciKern's socket is loaded.
  io_service_t service = IOServiceGetMatchingService(0, IOServiceMatching("PalKernelService"));
  io_connect_t connection = 0;
  if (!service || IOServiceOpen(service, 0, 0, &connection) != KERN_SUCCESS) {
    fprintf(stderr, "no kernel service\n");
    return false;
  }
  IOObjectRelease(service);
  // The INF matches vendor 0x1234 and device 0x5678, the IDs main gives the simulated function, so
  // the board's driver can attach to it.
  const std::string inf =
      "[Manufacturer]\nM\n[M]\nBoard=I,PCI\\VEN_1234&DEV_5678\n[I]\nAddReg=R\n[R]\n"
      "HKR,,DeviceClass,0x00010001,0x75736572\n";
  const char name[] = "board.inf";
  // The two scalars pass the text's address and length. The name travels as the inband structure,
  // and its size counts the terminating NUL.
  uint64_t scalars[2] = {uint64_t(uintptr_t(inf.data())), inf.size()};
  IOConnectCallMethod(connection, palgate::kSelectorInfDump, scalars, 2, name, sizeof name, nullptr, nullptr, nullptr,
                      nullptr);
  IOConnectCallMethod(connection, palgate::kSelectorDoneDumpingInf, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                      nullptr);
  IOServiceClose(connection);
  // Polls until the control command answers "2\n" for function 0:4.0, the slot main plugged. On
  // timeout the last answer is printed.
  if (!kernelhost::waitFor([] { return kernelhost::control("power 0:4.0") == "2\n"; })) {
    fprintf(stderr, "the board's driver did not attach: %s\n", kernelhost::control("power 0:4.0").c_str());
    return false;
  }

  int32_t status = 0;
  iLib::tParamLoad p;
  p.url = PCI_KERN_URL;
  gLib = libLoad(p, &status);
  gSocket = gLib ? gLib->createSocketByName(PCI_KERN_NAME, nullptr, 0, &status) : nullptr;
  if (!gSocket) {
    fprintf(stderr, "socket: %d\n", status);
    return false;
  }
  // {0, 4, 0} names the same bus 0, device 4, function 0 as the simulated board.
  tPciOpenDeviceRequest open = {0, 4, 0};
  tPciOpenDeviceReply opened = {};
  // Both the socket status and the reply's own status must be 0. On a socket failure opened.status
  // keeps its zero initializer, so the message then prints 0.
  if (send(kPciCmdInstrOpenDevice, &open, sizeof open, &opened, sizeof opened) != 0 || opened.status != 0) {
    fprintf(stderr, "open: %d\n", opened.status);
    return false;
  }
  gHandle = opened.handle;
  tPciInstrMapRequest map = {gHandle, 1, 0, 4096, 1};
  tPciInstrMapReply mapped = {};
  if (send(kPciCmdInstrMapAddress, &map, sizeof map, &mapped, sizeof mapped) != 0 || mapped.status != 0) {
    fprintf(stderr, "map: %d\n", mapped.status);
    return false;
  }
  gMapped = mapped.address;
  // A known value in the register both reads see.
  tPciInstrWriteRequest write = {{gHandle, 1, 0x10, 4, 1, 1, 0}, {0x34, 0x12, 0x5A, 0x5A}};
  tPciStatusReply written = {};
  int32_t st = send(kPciCmdInstrWrite, &write, sizeof write, &written, sizeof written);
  if (st != 0 || written.status != 0) {
    fprintf(stderr, "write: %d %d\n", st, written.status);
    return false;
  }
  return true;
}

void Command54OneMiB(benchmark::State &state) {
  std::vector<uint8_t> buffer(kMiB);
  // kMiB / 4 = 262144 elements of 4 bytes make up 1 MiB. The destination is this process's buffer,
  // passed as a 64-bit address.
  tPciInstrMoveRequest move = {gHandle, 1, 1, 0, 4, kMiB / 4, 1, 0, uint64_t(uintptr_t(buffer.data()))};
  for (auto _ : state) {
    tPciStatusReply reply = {};
    // After SkipWithError the loop breaks. SetBytesProcessed still counts only the iterations that
    // ran.
    if (send(kPciCmdInstrMoveData, &move, sizeof move, &reply, sizeof reply) != 0 || reply.status != 0) {
      state.SkipWithError("command 54 failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMiB));
}
// Real time is used because the move happens in palkernd, outside this thread's CPU time.
BENCHMARK(Command54OneMiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

void MemcpyOneMiB(benchmark::State &state) {
  std::vector<uint8_t> from(kMiB, 0x5A), to(kMiB);
  for (auto _ : state) {
    memcpy(to.data(), from.data(), kMiB);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMiB));
}
BENCHMARK(MemcpyOneMiB)->Unit(benchmark::kMicrosecond);

void Command56Read32(benchmark::State &state) {
  // Uses the same offset 0x10 and width 4 as the write in openBoard, so each reply carries
  // 0x5A5A1234.
  tPciInstrReadRequest read = {gHandle, 1, 0x10, 4, 1, 1, 0};
  for (auto _ : state) {
    tPciDataReply reply = {};
    if (send(kPciCmdInstrRead, &read, sizeof read, &reply, sizeof reply) != 0 || reply.status != 0) {
      state.SkipWithError("command 56 failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(Command56Read32)->UseRealTime();

void Read32ThroughCommand52Mapping(benchmark::State &state) {
  // main returns before any benchmark runs unless openBoard reached the map, so gMapped is set
  // here.
  auto *reg = reinterpret_cast<volatile uint32_t *>(gMapped + 0x10);
  for (auto _ : state) benchmark::DoNotOptimize(*reg);
  // The value is checked once after the timed loop, so a mismatch marks the result skipped without
  // adding work to each iteration.
  if (*reg != 0x5A5A1234u) state.SkipWithError("the mapping does not show the register");
}
BENCHMARK(Read32ThroughCommand52Mapping);

}  // namespace

// The board is described before write(): function 4 on bus 0 with a 1 MiB mem32 BAR0 backed by
// memory. Bundles are installed and the host started before openBoard.
int main(int argc, char **argv) {
  kernelhost::SimMachine m;
  kernelhost::SimPciFunction f;
  f.device = 4;
  f.vendor = 0x1234;
  f.deviceId = 0x5678;
  f.bars = {{0, "mem32", kMiB, "memory"}};
  m.pci.push_back(f);
  m.write();
  kernelhost::installBundle("palkern", PALKERN_MODULE);
  kernelhost::installBundle("VisaPciKern", VISAPCI_MODULE);
  gHost = new kernelhost::HostProcess;
  if (!gHost->start(HOST_DIR) || !openBoard()) {
    fprintf(stderr, "the board could not be opened through VisaPciKern\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  int32_t st = 0;
  // Teardown reverses openBoard: unmap, close the handle, destroy the socket, unload the library,
  // then stop the host. The statuses are ignored.
  tPciCookieRequest unmap = {gHandle, 1};
  tPciStatusReply reply = {};
  send(kPciCmdInstrUnmapAddress, &unmap, sizeof unmap, &reply, sizeof reply);
  tPciHandleRequest close = {gHandle};
  send(kPciCmdInstrCloseDevice, &close, sizeof close, &reply, sizeof reply);
  gLib->destroySocket(gSocket, &st);
  libUnload(gLib, &st);
  libKernelDriverCleanup(nullptr);
  gHost->stop();
  delete gHost;
  return 0;
}
