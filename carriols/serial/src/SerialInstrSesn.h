// One ASRL INSTR session: its own attributes and its one asynchronous job;
// everything that concerns the port goes to the shared port resource. The
// IEEE 488.2 services a serial instrument offers as strings are emulated:
// trigger "*TRG\n", status byte "*STB?\n", clear "*CLS\n" when configured.
#pragma once

#include "SerialInstrRsrc.h"

#include <qv/carriols/framework/ResourceSesn.h>
#include <qv/foundation/osdep/CriticalSection.h>

namespace nSerialLink {

class CSerialInstrSesn : public qv::carriol::CCarriolResourceSesn {
public:
    explicit CSerialInstrSesn(ViSession vi) : CCarriolResourceSesn(vi) {}
    ~CSerialInstrSesn() override;

    static ViStatus RegisterClass();
    // The resource manager's open (the caller holds the carriol semaphore).
    static ViStatus Open(ViSession vi, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout);

    ViStatus viAttrMatchCallback(const char* name, ViUInt16* found, ViUInt16* type, ViAttr* id, void*) override;
    ViStatus viClose() override;
    ViStatus viGetAttribute(ViAttr attr, void* value) override;
    ViStatus viSetAttribute(ViAttr attr, ViAttrState value) override;
    ViStatus viTerminate(ViUInt16 degree, ViJobId jobId) override;
    ViStatus viWaitOnEvent(ViEventType type, ViUInt32 timeout, ViPEventType outType, ViPEvent outContext) override;
    ViStatus viWrite(ViConstBuf buf, ViUInt32 count, ViPUInt32 retCount) override;
    ViStatus viRead(ViPBuf buf, ViUInt32 count, ViPUInt32 retCount) override;
    ViStatus viReadAsync(ViPBuf buf, ViUInt32 count, ViPJobId jobId) override;
    ViStatus viWriteAsync(ViConstBuf buf, ViUInt32 count, ViPJobId jobId) override;
    ViStatus viAssertTrigger(ViUInt16 protocol) override;
    ViStatus viReadSTB(ViPUInt16 status) override;
    ViStatus viClear() override;
    ViStatus viSetBuf(ViUInt16 mask, ViUInt32 size) override;
    ViStatus viFlush(ViUInt16 mask) override;

private:
    ViStatus _viOpenImpl(ViAccessMode mode, qv::carriol::tSessionInfo& info);
    ViStatus _viCloseImpl();
    // Steps shared by the two asynchronous starts; VI_SUCCESS with the
    // permission held and the event records reserved.
    ViStatus StartJob(ViUInt32 count, std::atomic<ViUInt16>& busy, std::atomic<ViUInt16>& abort);

    qv::dsc::osdep::CriticalSection m_jobStartLock;
    qv::dsc::osdep::CriticalSection m_eventWaitLock;
    tAsyncInfo m_job;
    tSessionAttributeSettings m_settings;
    CSerialInstrRsrc* m_rsrc = nullptr;
};

}  // namespace nSerialLink
