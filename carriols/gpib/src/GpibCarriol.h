// The GPIB carriol's frame: the cross-process board block, the per-process
// board records, the two semaphores, the configuration, the session base
// with its trampolines, and the conversions every session uses.
#pragma once

#include <qv/visa/visacarriol.h>

#include <cstdint>

namespace gpib {

class CGpibSession;

#pragma pack(push, 1)
struct tStaticDevice {
    uint8_t board;     // 0xFF ends the table
    uint8_t primary;
    uint8_t sadField;  // 0 none, else 0x60 + secondary
    uint8_t state;     // 0 disabled, 1 static, 2 free
};
struct tSharedBoard {
    uint16_t cableLength;
    uint16_t primary;
    uint16_t sadField;
    uint8_t spollByte;
    uint8_t reserved;
    uint16_t intfcCount;
    uint16_t enabled;  // 0 disabled
    uint16_t instrCount;
};
#pragma pack(pop)

constexpr int kStaticDevices = 60;
constexpr int kBoards = 100;
constexpr int kFindResults = 120;

#pragma pack(push, 1)
struct tSharedData {
    tStaticDevice statics[kStaticDevices];
    tSharedBoard boards[kBoards];
    uint16_t listenerCheck;
    uint16_t alwaysAssertRen;
};
#pragma pack(pop)
static_assert(sizeof(tSharedData) == 1644);

struct tProcessBoard {
    uint32_t timeout;
    uint16_t protocol;
    uint16_t sendEnd;
    uint16_t termCharEn;
    uint8_t termChar;
    uint16_t intfcCount;
    uint16_t srqCount;
    CGpibSession* asyncSession;
    uint16_t used;
};

extern tSharedData* pSharedData;
extern tProcessBoard g_processBoards[kBoards];
extern visaSemHandle* systemMutex;
extern visaSemHandle* processMutex;

// Holds a VISA semaphore (waiting forever) for its scope.
class tSemLock {
public:
    explicit tSemLock(visaSemHandle* sem);
    ~tSemLock();
    tSemLock(const tSemLock&) = delete;
    tSemLock& operator=(const tSemLock&) = delete;

private:
    visaSemHandle* m_sem;
    ViUInt16 m_acquired = 0;
};

void visaLoadGpibConfigInfo();
ViStatus convertGpibErrorToVisaError(int ibsta, int iberr);
ViStatus convertEDVRToVisaError();
int16_t convertMillisecondsToGpibTimeout(ViUInt32* ms);
ViStatus ToggleOnlineIfNeeded(ViUInt16 board, int iberr);

// The session base: every operation answers VI_ERROR_NSUP_OPER.
//
// GPIB keeps this base instead of the framework's CCarriolResourceSesn: its
// viClose trampoline answers VI_WARN_NULL_OBJECT for a record with no object
// bound and deletes the object after the session's own viClose, where the
// framework answers VI_SUCCESS and has the session delete itself in
// finishClose; and a GPIB session binds itself to its record in its own open
// (GpibInstrSesn.cpp, GpibIntfcSesn.cpp), not through OpenSession/publish. Moving onto the framework's base changes what these
// calls return, so it waits for a change that may change behaviour.
class CCarriolSession {
public:
    virtual ~CCarriolSession();
    virtual ViStatus viTerminate(ViUInt16 degree, ViJobId jobId);
    virtual ViStatus viRead(ViPBuf buf, ViUInt32 count, ViPUInt32 retCount);
    virtual ViStatus viReadAsync(ViPBuf buf, ViUInt32 count, ViPJobId jobId);
    virtual ViStatus viWrite(ViConstBuf buf, ViUInt32 count, ViPUInt32 retCount);
    virtual ViStatus viWriteAsync(ViConstBuf buf, ViUInt32 count, ViPJobId jobId);
    virtual ViStatus viLock(ViAccessMode type, ViUInt32 timeout, ViConstKeyId requestedKey, ViChar* accessKey);
    virtual ViStatus viUnlock();
    virtual ViStatus viClose();
    virtual ViStatus viGetAttribute(ViAttr attr, void* value);
    virtual ViStatus viSetAttribute(ViAttr attr, ViAttrState value);
    virtual ViStatus viEnableEvent(ViEventType type, ViUInt16 mech, ViEventFilter context);
    virtual ViStatus viDisableEvent(ViEventType type, ViUInt16 mech);
    virtual ViStatus viDiscardEvents(ViEventType type, ViUInt16 mech);
    virtual ViStatus viWaitOnEvent(ViEventType type, ViUInt32 timeout, ViPEventType outType, ViPEvent outContext);
    virtual ViStatus viReadSTB(ViPUInt16 status);
    virtual ViStatus viAssertTrigger(ViUInt16 protocol);
    virtual ViStatus viClear();
    virtual ViStatus viGpibCommand(ViConstBuf buf, ViUInt32 count, ViPUInt32 retCount);
    virtual ViStatus viGpibControlREN(ViUInt16 mode);
    virtual ViStatus viGpibControlATN(ViUInt16 mode);
    virtual ViStatus viGpibPassControl(ViUInt16 primary, ViUInt16 secondary);
    virtual ViStatus viGpibSendIFC();

    static ViStatus sviTerminate(ViSession vi, ViUInt16 degree, ViJobId jobId);
    static ViStatus sviRead(ViSession vi, ViPBuf buf, ViUInt32 count, ViPUInt32 retCount);
    static ViStatus sviReadAsync(ViSession vi, ViPBuf buf, ViUInt32 count, ViPJobId jobId);
    static ViStatus sviWrite(ViSession vi, ViConstBuf buf, ViUInt32 count, ViPUInt32 retCount);
    static ViStatus sviWriteAsync(ViSession vi, ViConstBuf buf, ViUInt32 count, ViPJobId jobId);
    static ViStatus sviLock(ViSession vi, ViAccessMode type, ViUInt32 timeout, ViConstKeyId requestedKey,
                            ViChar* accessKey);
    static ViStatus sviUnlock(ViSession vi);
    static ViStatus sviClose(ViObject vi);
    static ViStatus sviGetAttribute(ViObject vi, ViAttr attr, void* value);
    static ViStatus sviSetAttribute(ViObject vi, ViAttr attr, ViAttrState value);
    static ViStatus sviEnableEvent(ViSession vi, ViEventType type, ViUInt16 mech, ViEventFilter context);
    static ViStatus sviDisableEvent(ViSession vi, ViEventType type, ViUInt16 mech);
    static ViStatus sviDiscardEvents(ViSession vi, ViEventType type, ViUInt16 mech);
    static ViStatus sviWaitOnEvent(ViSession vi, ViEventType type, ViUInt32 timeout, ViPEventType outType,
                                   ViPEvent outContext);
    static ViStatus sviReadSTB(ViSession vi, ViPUInt16 status);
    static ViStatus sviAssertTrigger(ViSession vi, ViUInt16 protocol);
    static ViStatus sviClear(ViSession vi);
    static ViStatus sviGpibCommand(ViSession vi, ViConstBuf buf, ViUInt32 count, ViPUInt32 retCount);
    static ViStatus sviGpibControlREN(ViSession vi, ViUInt16 mode);
    static ViStatus sviGpibControlATN(ViSession vi, ViUInt16 mode);
    static ViStatus sviGpibPassControl(ViSession vi, ViUInt16 primary, ViUInt16 secondary);
    static ViStatus sviGpibSendIFC(ViSession vi);
};

}  // namespace gpib
