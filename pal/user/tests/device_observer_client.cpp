// A second process for the device-event tests: observes the insertion of
// the device whose decimal handle is its argument and prints "heard <h>"
// when told of it; the notification stays uncompleted until a line "go"
// arrives on stdin, and "quit" ends it. Prints "ready" once its observer is
// registered.
#include <stdio.h>
#include <stdlib.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>

#include "qv/pal/palBusManager.h"
#include "qv/pal/palDevice.h"
#include "qv/pal/palObserver.h"

namespace {

namespace ev = nQVPAL170::nDeviceEvents;

std::mutex gMutex;
std::condition_variable gGo;
bool gReleased = false;

struct Holding : ev::iObserverDeviceInserted {
  void notify(iDevice *device, int32_t *) override {
    printf("heard %u\n", device ? device->getMasterObject() : 0u);
    fflush(stdout);
    std::unique_lock<std::mutex> g(gMutex);
    gGo.wait(g, [] { return gReleased; });
  }
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  iDeviceTree *tree = iDeviceTree_getDeviceTree();
  if (!tree) return 3;
  Holding holding;
  tDevObserverSpecification spec{};
  spec.type = 2;
  spec.pattern = uint32_t(strtoul(argv[1], nullptr, 10));
  spec.observer = static_cast<ev::iObserverDeviceInserted *>(&holding);
  int32_t status = 0;
  tree->addObserver(spec, &status);
  if (status) return 4;
  printf("ready\n");
  fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line != "go") continue;
    std::lock_guard<std::mutex> g(gMutex);
    gReleased = true;
    gGo.notify_all();
  }
  tree->removeObserver(spec, &status);
  return busUnload(reinterpret_cast<void *>(2)) == 0 ? 0 : 5;
}
