// lxiscoutd: finds LXI instruments on the local network with DNS-SD and
// keeps their resources in the VISA configuration file.
#include <sys/time.h>

#include <memory>
#include <thread>

#include "Daemon.h"
#include <qv/daemons/lxi/LxiIdentification.h>
#include <qv/daemons/lxi/LxiTargetMap.h>
#include <qv/daemons/lxi/LxiThreads.h>

namespace {

using qv::dsc::osdep::Daemon;

constexpr uint32_t kViErrorSocketFailed = 0xBFFF0015;

class QvLxiService : public Daemon {
 public:
  QvLxiService(const std::wstring &name, const std::wstring &display, const std::wstring &third,
               const std::wstring &description, int argc, char **argv)
      : Daemon(name, display, third, description, argc, argv) {}

  uint32_t serve(void *) override {
    updateState(qv::dsc::osdep::kRunning);
    lxi::LxiCommon::initCurl();
    auto map = std::make_shared<lxi::LxiTargetMap>();
    lxi::LxiDiscoverySocketThread control(map);
    lxi::LxiServiceBrowseThread browse(map);
    if (control.initializeSocket() != 0) return kViErrorSocketFailed;
    std::thread controlThread([&] { control.socketLoop(); });
    std::thread browseThread([&] { browse.browseLoop(); });
    while (wait() != qv::dsc::osdep::kStopRequest) {
    }
    control.signalExit();
    browse.signalExit();
    controlThread.join();
    browseThread.join();
    // Only now no identification request can be in flight.
    lxi::LxiCommon::cleanupCurl();
    updateState(qv::dsc::osdep::kStopped);
    return 0;
  }

  static void Sleep(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
  static uint32_t GetTickCount() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  }
};

int myDaemonMain(int argc, char **argv) {
  Daemon *d = Daemon::SummonDaemon<QvLxiService>(L"lxiscoutd", L"QV LXI Discovery Service", L"",
                                                 L"This service discovers LXI Devices on a subnet", argc, argv);
  bool childFailed = false;
  try {
    d->start(nullptr);
  } catch (const qv::dsc::exception::ServiceFailure &) {
    childFailed = d->childFailed();
  }
  Daemon::VanquishDaemon();
  // A daemon whose child never reported running did not start: exit 1, not
  // 0, so that whoever launched it sees the failure.
  return childFailed ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) { return myDaemonMain(argc, argv); }
