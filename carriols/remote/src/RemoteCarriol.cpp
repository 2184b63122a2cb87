// RemoteLink's image: process set-up and teardown and its REMOTE-CONFIG
// settings.
#include "RemoteCarriol.h"

#include <qv/carriols/framework/CarriolImage.h>

namespace remotelink {

// Process-wide settings, the INI path and the process id, filled once by initializeProcess.
tConfig g_config;
char g_iniPath[1024];
ViUInt32 g_procId = 0;

namespace {

ViStatus initializeProcess(visaLibHandle) {
    g_procId = static_cast<ViUInt32>(visaProcGetID());
    ViStatus st = qv::carriol::AllocCarriolSemaphore("QvViRpc C++ Carriol Semaphore");
    // Each registration runs only while the status is not an error, so warnings do not stop the
    // chain. The first error is returned before any setting is read.
    if (st >= VI_SUCCESS) st = CRemoteConnection::Initialize();
    if (st >= VI_SUCCESS) st = RegisterRsrcMgr();
    if (st >= VI_SUCCESS) st = RegisterSessionTable();
    if (st >= VI_SUCCESS) st = RegisterFindLists();
    if (st >= VI_SUCCESS) st = RegisterEventTable();
    if (st < VI_SUCCESS) return st;
    if (!qv::carriol::ConfigIniPath(g_iniPath)) return VI_ERROR_SYSTEM_ERROR;
    ViInt16 v = 0;
    ViInt32 l = 0;
    visaGetIniShort(g_iniPath, kConfigSection, "UseUniqueConnectionPerSession", kShareByName, &v);
    // The value read is taken as unsigned 16-bit before it becomes a sharing method.
    g_config.connMethodSession = static_cast<eConnMethod>(static_cast<ViUInt16>(v));
    visaGetIniShort(g_iniPath, kConfigSection, "UseUniqueConnectionForCBEvents", kShareNever, &v);
    g_config.connMethodEvent = static_cast<eConnMethod>(static_cast<ViUInt16>(v));
    visaGetIniLong(g_iniPath, kConfigSection, "ConnectionTimeout", 8000, &l);
    // Timeouts default to 8000 and 15000 when the INI file lacks the keys.
    g_config.connectionTimeout = static_cast<ViUInt32>(l);
    visaGetIniLong(g_iniPath, kConfigSection, "NetworkTimeout", 15000, &l);
    g_config.networkTimeout = static_cast<ViUInt32>(l);
    return VI_SUCCESS;
}

void teardownProcess() {
    CleanUpFindLists();
    CRemoteConnection::CleanupWinsockIfNeeded();
}

}  // namespace
}  // namespace remotelink

// Registers the set-up and teardown functions as the carriol's process hooks.
QV_CARRIOL_IMAGE(&remotelink::initializeProcess, &remotelink::teardownProcess)
