// UsbLink: the USB carriol. USB INSTR sessions speak USBTMC/USB488 through
// the connection's engine; USB RAW sessions move bytes on the interface's
// pipes. Sessions of one interface share one connection. This file is the
// image: process set-up and tear-down and the USB-CONFIG settings.
#include "UsbRsrcMgr.h"
#include "UsbSesn.h"

#include <qv/carriols/framework/CarriolImage.h>

namespace usblink {

ViUInt16 s_defaultEndInMode = VI_USB_END_SHORT_OR_COUNT;
ViUInt16 s_pollInterruptOnReadSTB = 1;

namespace {

constexpr const char* kSemaphoreName = "Usb C++ Carriol Semaphore";

void readConfiguration() {
    char path[1024];
    if (!qv::carriol::ConfigIniPath(path)) return;
    ViInt16 v = 5;
    if (visaGetIniShort(path, "USB-CONFIG", "DefaultEndInMode", 5, &v) >= VI_SUCCESS)
        s_defaultEndInMode = (v == 0 || v == 4 || v == 5) ? static_cast<ViUInt16>(v) : 5;
    v = 1;
    if (visaGetIniShort(path, "USB-CONFIG", "PollInterruptOnReadSTB", 1, &v) >= VI_SUCCESS)
        s_pollInterruptOnReadSTB = static_cast<ViUInt16>(v);
}

ViStatus initializeProcess(visaLibHandle) {
    ViStatus st = qv::carriol::AllocCarriolSemaphore(kSemaphoreName);
    if (st >= VI_SUCCESS) st = RegisterRsrcMgr();
    if (st >= VI_SUCCESS) st = RegisterInstrSesn();
    if (st >= VI_SUCCESS) st = RegisterRawSesn();
    if (st >= VI_SUCCESS) st = registerIntrEventTable();
    if (st < VI_SUCCESS) return st;
    readConfiguration();
    st = DevInitializeProcess();
    return st < VI_SUCCESS ? st : VI_SUCCESS;
}

void teardownProcess() {
    CUsbIntr::ReapDisposed(true);
    DevCleanupProcess();
}

}  // namespace
}  // namespace usblink

QV_CARRIOL_IMAGE(&usblink::initializeProcess, &usblink::teardownProcess)
