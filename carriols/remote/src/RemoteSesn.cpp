// The remote session: every VISA operation of a "visa://" session forwarded
// to the server as one RPC, the few answers given locally, the outstanding
// asynchronous operation, and the events (queue through viWaitOnEvent,
// handlers through one event thread per session).
#include "RemoteCarriol.h"

#include <qv/carriols/framework/CarriolImage.h>
#include <qv/carriols/framework/ResourceSesn.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <type_traits>

namespace remotelink {

namespace {

using namespace qvremote;
using qv::carriol::CCarriolSesn;

// The selector that each *_Addr64 procedure and the 64-bit attribute getter take. The Ex
// operations send kSelEx; every other caller sends kSelPlain.
constexpr uint32_t kSelPlain = 2, kSelEx = 10;
// Connection timeout for the event thread's own connection, passed to rpcConnect in place of the
// configured one.
constexpr ViUInt32 kEventThreadRpcTimeout = 0x10000000;
// How long viClose waits for the event thread before abandoning it.
constexpr ViUInt32 kCloseWaitMs = 2000;
// Largest USB interrupt payload fetched (its size attribute is 16 bits).
constexpr ViUInt32 kMaxUsbIntrData = 0xFFFF;

// The event's private object.
struct tEventInfo {
    // Data this carriol allocated for the event (the USB interrupt bytes). freeInfo releases it
    // with std::free, so it must come from malloc or calloc.
    void* buffer = nullptr;
    // The session the event came from. It is looked up again through CRemoteVisaSesn::of, which
    // gives null once the session is gone.
    ViSession session = 0;
    ViUInt16 origin = 0;  // 1: from viWaitOnEvent, the server holds the event
    ViUInt32 serverEvent = 0;    // origin 1: the server's event object
    ViPBuf jobBuffer = nullptr;  // an I/O completion's: its own job's buffer, which its count is of
    bool noCount = false;        // an I/O completion whose text gave no count
    // The operation name the server sent with a completion; VI_ATTR_OPER_NAME returns it.
    char opName[kNameSize] = {};
};

// Attribute ids visa.h does not name: the library's own alias of a session's
// resource, and the registration state of a device.
constexpr ViAttr kAttrConfiguredAlias = 0x3FFF018E;
// Read through the boolean getter, since it is listed in kBoolAttrs.
constexpr ViAttr kAttrDevIsRegistered = 0x3FFF0200;

// Attribute ids by getter (ranges inclusive). The ids the standard gives no
// name (the server's own, forwarded as they are) stay numbers here and in the
// event attributes below.
struct tRange {
    // An inclusive range of attribute ids; a single id has lo equal to hi.
    ViAttr lo, hi;
};
// getTyped tries these tables in the order string, u8, bool, i16, u16, i32, u32, u64. An id in
// none of them gets VI_ERROR_NSUP_ATTR without an RPC. The table also fixes how many bytes the
// caller's value buffer receives.
constexpr tRange kStrAttrs[] = {{VI_ATTR_RSRC_CLASS, VI_ATTR_RSRC_CLASS}, {VI_ATTR_MANF_NAME, VI_ATTR_MANF_NAME}, {VI_ATTR_MODEL_NAME, VI_ATTR_MODEL_NAME},
                                {VI_ATTR_INTF_INST_NAME, VI_ATTR_INTF_INST_NAME}, {VI_ATTR_RSRC_MANF_NAME, VI_ATTR_RSRC_MANF_NAME}, {VI_ATTR_TCPIP_ADDR, VI_ATTR_TCPIP_HOSTNAME},
                                {VI_ATTR_TCPIP_DEVICE_NAME, VI_ATTR_TCPIP_DEVICE_NAME}, {VI_ATTR_USB_SERIAL_NUM, VI_ATTR_USB_SERIAL_NUM}, {VI_ATTR_PXI_SLOTPATH, VI_ATTR_PXI_SLOTPATH}};
constexpr tRange kU8Attrs[] = {{VI_ATTR_TERMCHAR, VI_ATTR_TERMCHAR}, {VI_ATTR_ASRL_REPLACE_CHAR, VI_ATTR_ASRL_REPLACE_CHAR}, {VI_ATTR_ASRL_XON_CHAR, VI_ATTR_ASRL_XOFF_CHAR},
                               {VI_ATTR_DEV_STATUS_BYTE, VI_ATTR_DEV_STATUS_BYTE}, {0x3FFF01F5, 0x3FFF01F5}};
constexpr tRange kBoolAttrs[] = {
    {VI_ATTR_FDC_GEN_SIGNAL_EN, VI_ATTR_FDC_GEN_SIGNAL_EN}, {VI_ATTR_FDC_USE_PAIR, VI_ATTR_FDC_USE_PAIR}, {VI_ATTR_SEND_END_EN, VI_ATTR_SEND_END_EN}, {VI_ATTR_GPIB_READDR_EN, VI_ATTR_GPIB_READDR_EN},
    {VI_ATTR_DMA_ALLOW_EN, VI_ATTR_DMA_ALLOW_EN}, {VI_ATTR_SUPPRESS_END_EN, VI_ATTR_SUPPRESS_END_EN}, {VI_ATTR_TERMCHAR_EN, VI_ATTR_TERMCHAR_EN}, {VI_ATTR_GPIB_CIC_STATE, VI_ATTR_GPIB_CIC_STATE},
    {VI_ATTR_GPIB_SYS_CNTRL_STATE, VI_ATTR_GPIB_SYS_CNTRL_STATE}, {VI_ATTR_ASRL_DISCARD_NULL, VI_ATTR_ASRL_DISCARD_NULL}, {VI_ATTR_IMMEDIATE_SERV, VI_ATTR_IMMEDIATE_SERV}, {0x3FFF0160, 0x3FFF0161},
    {VI_ATTR_GPIB_UNADDR_EN, VI_ATTR_GPIB_UNADDR_EN}, {VI_ATTR_FILE_APPEND_EN, VI_ATTR_FILE_APPEND_EN}, {VI_ATTR_TCPIP_NODELAY, VI_ATTR_TCPIP_KEEPALIVE}, {VI_ATTR_4882_COMPLIANT, VI_ATTR_4882_COMPLIANT},
    {VI_ATTR_ASRL_CONNECTED, VI_ATTR_ASRL_CONNECTED}, {VI_ATTR_ASRL_ALLOW_TRANSMIT, VI_ATTR_ASRL_ALLOW_TRANSMIT}, {kAttrDevIsRegistered, kAttrDevIsRegistered}, {VI_ATTR_PXI_IS_EXPRESS, VI_ATTR_PXI_IS_EXPRESS},
    {0x3FFF0246, 0x3FFF0246}, {VI_ATTR_TCPIP_HISLIP_OVERLAP_EN, VI_ATTR_TCPIP_HISLIP_OVERLAP_EN}, {VI_ATTR_TCPIP_IS_HISLIP, VI_ATTR_TCPIP_IS_HISLIP}};
constexpr tRange kI16Attrs[] = {
    {VI_ATTR_GPIB_ATN_STATE, VI_ATTR_GPIB_ATN_STATE}, {VI_ATTR_GPIB_NDAC_STATE, VI_ATTR_GPIB_NDAC_STATE}, {VI_ATTR_GPIB_SRQ_STATE, VI_ATTR_GPIB_SRQ_STATE}, {VI_ATTR_GPIB_HS488_CBL_LEN, VI_ATTR_GPIB_HS488_CBL_LEN},
    {VI_ATTR_CMDR_LA, VI_ATTR_CMDR_LA}, {VI_ATTR_MAINFRAME_LA, VI_ATTR_MAINFRAME_LA}, {0x3FFF007B, 0x3FFF007B}, {VI_ATTR_VXI_VME_SYSFAIL_STATE, VI_ATTR_VXI_VME_SYSFAIL_STATE},
    {VI_ATTR_ASRL_CTS_STATE, VI_ATTR_ASRL_DCD_STATE}, {VI_ATTR_ASRL_DSR_STATE, VI_ATTR_ASRL_DTR_STATE}, {VI_ATTR_ASRL_RI_STATE, VI_ATTR_ASRL_RTS_STATE}, {VI_ATTR_VXI_LA, VI_ATTR_VXI_LA},
    {VI_ATTR_SLOT, VI_ATTR_SLOT}, {VI_ATTR_TRIG_ID, VI_ATTR_TRIG_ID}, {VI_ATTR_GPIB_REN_STATE, VI_ATTR_GPIB_REN_STATE}, {VI_ATTR_USB_INTFC_NUM, VI_ATTR_USB_ALT_SETTING},
    {VI_ATTR_USB_NUM_INTFCS, VI_ATTR_USB_INTR_IN_STATUS}, {VI_ATTR_ASRL_BREAK_STATE, VI_ATTR_ASRL_BREAK_LEN}, {VI_ATTR_ASRL_WIRE_MODE, 0x3FFF01C0}, {0x3FFF01C2, 0x3FFF01C2},
    {VI_ATTR_PXI_CHASSIS, VI_ATTR_PXI_CHASSIS}, {VI_ATTR_PXI_SLOT_LBUS_LEFT, VI_ATTR_PXI_DEST_TRIG_BUS}, {VI_ATTR_PXI_SLOT_LWIDTH, VI_ATTR_PXI_DSTAR_SET}, {0x3FFF81A0, 0x3FFF81A1}};
constexpr tRange kU16Attrs[] = {
    {VI_ATTR_FDC_CHNL, VI_ATTR_FDC_CHNL}, {VI_ATTR_FDC_MODE, VI_ATTR_FDC_MODE}, {VI_ATTR_IO_PROT, VI_ATTR_IO_PROT}, {VI_ATTR_ASRL_DATA_BITS, VI_ATTR_ASRL_FLOW_CNTRL},
    {VI_ATTR_DEST_ACCESS_PRIV, VI_ATTR_DEST_BYTE_ORDER}, {VI_ATTR_SRC_ACCESS_PRIV, VI_ATTR_SRC_BYTE_ORDER}, {VI_ATTR_WIN_ACCESS_PRIV, VI_ATTR_WIN_ACCESS_PRIV}, {VI_ATTR_WIN_BYTE_ORDER, VI_ATTR_WIN_BYTE_ORDER},
    {VI_ATTR_GPIB_ADDR_STATE, VI_ATTR_GPIB_ADDR_STATE}, {VI_ATTR_VXI_DEV_CLASS, VI_ATTR_VXI_DEV_CLASS}, {VI_ATTR_VXI_VME_INTR_STATUS, VI_ATTR_VXI_VME_INTR_STATUS}, {VI_ATTR_ASRL_END_IN, VI_ATTR_ASRL_END_OUT},
    {VI_ATTR_MANF_ID, VI_ATTR_MANF_ID}, {VI_ATTR_MEM_SPACE, VI_ATTR_MODEL_CODE}, {VI_ATTR_INTF_PARENT_NUM, VI_ATTR_INTF_PARENT_NUM}, {VI_ATTR_GPIB_PRIMARY_ADDR, VI_ATTR_GPIB_SECONDARY_ADDR},
    {VI_ATTR_RSRC_MANF_ID, VI_ATTR_RSRC_MANF_ID}, {VI_ATTR_TCPIP_PORT, VI_ATTR_TCPIP_PORT}, {VI_ATTR_USB_END_IN, VI_ATTR_USB_END_IN}, {VI_ATTR_USB_MAX_INTR_SIZE, VI_ATTR_USB_MAX_INTR_SIZE},
    {0x3FFF01C1, 0x3FFF01C1}, {0x3FFF01C3, 0x3FFF01C5}, {0x3FFF01C8, 0x3FFF01C8}, {0x3FFF01F0, 0x3FFF01F2},
    {VI_ATTR_PXI_DEV_NUM, VI_ATTR_PXI_FUNC_NUM}, {VI_ATTR_PXI_BUS_NUM, VI_ATTR_PXI_BUS_NUM}, {VI_ATTR_PXI_MEM_TYPE_BAR0, VI_ATTR_PXI_MEM_TYPE_BAR5}, {VI_ATTR_SIGP_STATUS_ID, VI_ATTR_SIGP_STATUS_ID},
    {VI_ATTR_VXI_TRIG_LINES_EN, VI_ATTR_VXI_TRIG_DIR}, {0x3FFF81A2, 0x3FFF81A3}};
// The only attributes read as signed 32-bit values.
constexpr tRange kI32Attrs[] = {{VI_ATTR_SRC_INCREMENT, VI_ATTR_DEST_INCREMENT}};
constexpr tRange kU32Attrs[] = {
    {VI_ATTR_RSRC_IMPL_VERSION, VI_ATTR_MAX_QUEUE_LENGTH}, {VI_ATTR_TMO_VALUE, VI_ATTR_TMO_VALUE}, {VI_ATTR_ASRL_BAUD, VI_ATTR_ASRL_BAUD}, {VI_ATTR_VXI_TRIG_STATUS, VI_ATTR_VXI_TRIG_STATUS},
    {VI_ATTR_WIN_BASE_ADDR_32, VI_ATTR_WIN_BASE_ADDR_32}, {VI_ATTR_WIN_SIZE_32, VI_ATTR_WIN_SIZE_32}, {VI_ATTR_ASRL_AVAIL_NUM, VI_ATTR_MEM_BASE_32}, {VI_ATTR_MEM_SIZE_32, VI_ATTR_MEM_SIZE_32},
    {VI_ATTR_RSRC_SPEC_VERSION, VI_ATTR_RSRC_SPEC_VERSION}, {VI_ATTR_VXI_TRIG_SUPPORT, VI_ATTR_VXI_TRIG_SUPPORT}, {0x3FFF019E, 0x3FFF019E}, {0x3FFF01C6, 0x3FFF01C7},
    {0x3FFF01F3, 0x3FFF01F4}, {VI_ATTR_PXI_MEM_BASE_BAR0_32, VI_ATTR_PXI_MEM_BASE_BAR5_32}, {VI_ATTR_PXI_MEM_SIZE_BAR0_32, VI_ATTR_PXI_MEM_SIZE_BAR5_32}, {VI_ATTR_TCPIP_HISLIP_VERSION, VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB},
    {0x3FFF0F02, 0x3FFF0F03}, {VI_ATTR_INTR_STATUS_ID, VI_ATTR_INTR_STATUS_ID}, {0x3FFF8110, 0x3FFF8110}, {0x3FFF8ABD, 0x3FFF8ABD}};
// Read with kSelPlain through the 64-bit getter, whatever the server's version.
constexpr tRange kU64Attrs[] = {{VI_ATTR_WIN_BASE_ADDR_64, VI_ATTR_WIN_SIZE_64}, {VI_ATTR_MEM_BASE_64, VI_ATTR_MEM_SIZE_64}, {VI_ATTR_PXI_MEM_BASE_BAR0_64, VI_ATTR_PXI_MEM_BASE_BAR5_64},
                                {VI_ATTR_PXI_MEM_SIZE_BAR0_64, VI_ATTR_PXI_MEM_SIZE_BAR5_64}};

// True if a falls inside any range of t. The scan is linear.
template <size_t N>
bool in(const tRange (&t)[N], ViAttr a) {
    return std::any_of(std::begin(t), std::end(t), [a](const tRange& r) { return a >= r.lo && a <= r.hi; });
}

// Returns the first IPv4 address of this machine's own host name, in network byte order as
// getaddrinfo gives it. The result is 0 when either the name or the lookup fails.
ViUInt32 localAddress() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return 0;
    const ViUInt32 a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return a;
}

// ViUInt64 and the stubs' uint64_t are distinct types of one layout.
template <typename T>
auto wire(T* p) {
    if constexpr (sizeof(T) == 8)
        return reinterpret_cast<std::conditional_t<std::is_const_v<T>, const uint64_t, uint64_t>*>(p);
    else
        return p;
}
// The wire type for a value of T: uint64_t when T is 8 bytes, otherwise T itself. It is used for
// the temporaries the stubs write into.
template <typename T>
using tWire = std::conditional_t<sizeof(T) == 8, uint64_t, T>;

// One byte that stands in for a null zero-length buffer on the wire.
uint8_t g_zero = 0;
// Lets a null buffer (normally with a count of 0) be sent; the stub then sees a valid one-byte
// address.
template <typename T>
T* nonNull(T* p) {
    return p != nullptr ? p : reinterpret_cast<T*>(&g_zero);
}

// What a session shares with its event thread. The thread holds its own
// reference: a thread abandoned at close (still blocked on the server) finds
// `abandoned` set when it wakes and ends without touching the session.
struct tEventState {
    // Copies of the session's values, made when the thread starts, so the thread never reads the
    // session object.
    ViSession vi = 0;
    ViUInt32 remote = 0;
    ViUInt32 clientAddr = 0;
    std::string host, target, rsrcName;
    ViUInt16 port = kDefaultPort;
    // The one outstanding asynchronous operation.
    std::atomic<ViJobId> localJob{0};
    // The server's job id for the same operation; the event thread matches completion events
    // against it.
    std::atomic<ViUInt32> remoteJob{0};
    // Nonzero while an asynchronous operation is outstanding, and startAsync refuses a second one
    // meanwhile. It is cleared by the completion (in the event thread or in viWaitOnEvent) or by
    // discarding completion events.
    std::atomic<ViUInt16> pending{0};
    // Nonzero for a read. Only then are asyncCount bytes fetched back into asyncBuf; a write
    // fetches 0 bytes.
    std::atomic<ViUInt16> pendingRead{0};
    std::atomic<ViPBuf> asyncBuf{nullptr};
    std::atomic<ViUInt32> asyncCount{0};
    // Set when the thread is started, and cleared when it ends.
    std::atomic<bool> running{false};
    // Set only after EventsThreadFunc has returned; WaitForEventThread polls it.
    std::atomic<bool> done{false};
    // Set by WaitForEventThread when it gives up. The thread checks it after each wait and leaves.
    std::atomic<bool> abandoned{false};
};

void EventsThreadFunc(tEventState& st);

// Takes over the heap-allocated shared_ptr passed as the argument and deletes it on exit, so the
// state outlives a destroyed session for as long as the thread runs. done is written last.
void* EventThreadStub(void* arg) {
    pthread_testcancel();
    std::unique_ptr<std::shared_ptr<tEventState>> self(static_cast<std::shared_ptr<tEventState>*>(arg));
    EventsThreadFunc(**self);
    (*self)->running = false;
    (*self)->done = true;
    return nullptr;
}

}  // namespace

class CRemoteVisaSesn;

// Operations the library calls on the events this carriol raises; RegisterEventTable registers
// them.
class CRemoteEvent {
public:
    static visaVtbl* sm_vtbl;
    static ViStatus viClose(ViEvent event);
    static ViStatus viGetAttribute(ViEvent event, ViAttr attr, void* value);
};
visaVtbl* CRemoteEvent::sm_vtbl = nullptr;

// One remote VISA session. m_binding is its connection, m_remote the server's session object, and
// m_version the server version that selects which procedures are used.
class CRemoteVisaSesn : public qv::carriol::CCarriolResourceSesn {
public:
    static visaVtbl* sm_vtbl;

    // The client address is looked up once per session and sent with every event enable.
    explicit CRemoteVisaSesn(ViSession vi) : CCarriolResourceSesn(vi), m_clientAddr(localAddress()) {}
    // A session destroyed without a close is closed here. WaitForEventThread(0) then does not
    // wait: it joins a thread that has ended or abandons one still running, and after a close it
    // has nothing left to do.
    ~CRemoteVisaSesn() override {
        if (m_closed == 0) {
            m_destroying = 1;
            viClose();
        }
        WaitForEventThread(0);
    }

    // Null when vi is unknown or is not a remote session.
    static CRemoteVisaSesn* of(ViSession vi) { return dynamic_cast<CRemoteVisaSesn*>(fromSession(vi)); }

    // m_binding is stored before the RPC, so a failed open still drops the connection when
    // OpenRemoteSession deletes the object and its close runs. A port of 0 is taken as
    // kDefaultPort.
    ViStatus open(handle_t b, const tRemoteName& name, ViAccessMode mode, ViUInt32 openTimeout) {
        m_host = name.host;
        m_target = name.target;
        m_rsrcName = name.resource;
        m_port = name.port == 0 ? kDefaultPort : name.port;
        m_binding = b;
        uint32_t count = 0, rs = 0;
        uint32_t types[32] = {};
        ViStatus st = VI_ERROR_CONN_LOST;
        try {
            Remote_viOpen(b, reinterpret_cast<const uint8_t*>(m_rsrcName.c_str()),
                          static_cast<uint32_t>(m_rsrcName.size() + 1), mode, openTimeout, &count, types, &rs, &st);
        } catch (const qvrpc::RpcException& e) {
            // A transport failure returns the status visaStatusForRpc gives, before anything is
            // bound.
            return visaStatusForRpc(e.status);
        }
        m_remote = rs;
        bindSession(m_vi, this);
        // Read once here. It gates later features: version 17 for asynchronous I/O; 48 for events,
        // USB control transfers, discards and the extended parse; 64 for the 64-bit address
        // procedures.
        m_version = CRemoteConnection::rpcServerVersion(b);
        // The server's count is clamped to the room the reply had.
        const auto n = static_cast<ViUInt16>(std::min<uint32_t>(count, VISA_MAX_EVENT_TYPES));
        visaSupportEvents(m_vi, n, types, CRemoteEvent::sm_vtbl);
        // Registers this session's vtable and the server's object id with the library.
        visaSetSessionInfo(m_vi, sm_vtbl, 0, m_vi, m_remote);
        // Sets again, after the open RPC, the timeouts viOpen set before it. viSetAttribute later
        // puts the session's VI_ATTR_TMO_VALUE in place of the 2000.
        CRemoteConnection::rpcSetTimeout(b, 2000, g_config.networkTimeout);
        return st;
    }

    // Runs under the carriol semaphore, which serialises closes, searches
    // and find lists of every process.
    ViStatus viClose() override {
        qv::carriol::tCarriolSemLock sem;
        ViStatus st = VI_SUCCESS;
        // The server object is closed first, while the connection still exists. A failure there is
        // reported, but the rest of the close still happens.
        if (m_remote != 0) st = rpc([&](int32_t* s) { Remote_viClose(m_binding, m_remote, s); });
        m_remote = 0;
        unbind();
        if (m_binding != nullptr) CRemoteConnection::rpcDisconnect(&m_binding);
        m_binding = nullptr;
        // The event thread uses a connection of its own and gets kCloseWaitMs to end. If it does
        // not end, it is abandoned and the close fails, even though the server object and
        // connection are already released.
        if (WaitForEventThread(kCloseWaitMs) < VI_SUCCESS) st = VI_ERROR_CLOSING_FAILED;
        return finishClose(st);
    }

    // The caller's buffer must be large enough for the attribute's type; strings take kNameSize
    // bytes.
    ViStatus viGetAttribute(ViAttr a, void* v) override {
        if (v == nullptr) return VI_ERROR_USER_BUF;
        if (a == VI_ATTR_RSRC_NAME || a == kAttrConfiguredAlias) {
            char buf[kNameSize] = {};
            const ViStatus st = rpc([&](int32_t* s) { Remote_viGetAttrStr(m_binding, m_remote, a, reinterpret_cast<uint8_t*>(buf), kNameSize, s); });
            buf[kNameSize - 1] = '\0';
            copyText(v, st < VI_SUCCESS ? std::string() : FormatRsrcString(m_host, m_target, m_port, buf));
            return st;
        }
        if (a == VI_ATTR_WIN_ACCESS) {
            uint16_t w = 0;
            const ViStatus st = rpc([&](int32_t* s) { Remote_viGetAttrUInt16(m_binding, m_remote, a, &w, s); });
            // Values 3 and 4 (VI_DEREF_ADDR and VI_DEREF_ADDR_BYTE_SWAP in visa.h) are reported as
            // 2 (VI_USE_OPERS), because windows mapped on the server cannot be dereferenced in
            // this process.
            if (st == VI_SUCCESS && (w == 3 || w == 4)) w = 2;
            *static_cast<ViUInt16*>(v) = w;
            return st;
        }
        return getTyped(m_binding, m_remote, a, v);
    }

    // The typed getters of a session attribute (also used for events).
    static ViStatus getTyped(handle_t b, ViUInt32 obj, ViAttr a, void* v) {
        if (in(kStrAttrs, a)) {
            const ViStatus st = rpc([&](int32_t* s) { Remote_viGetAttrStr(b, obj, a, static_cast<uint8_t*>(v), kNameSize, s); });
            static_cast<char*>(v)[kNameSize - 1] = '\0';
            return st;
        }
        if (in(kU8Attrs, a)) return rpc([&](int32_t* s) { Remote_viGetAttrUInt8(b, obj, a, static_cast<uint8_t*>(v), s); });
        if (in(kBoolAttrs, a)) return rpc([&](int32_t* s) { Remote_viGetAttrBool(b, obj, a, static_cast<uint16_t*>(v), s); });
        if (in(kI16Attrs, a)) return rpc([&](int32_t* s) { Remote_viGetAttrInt16(b, obj, a, static_cast<int16_t*>(v), s); });
        if (in(kU16Attrs, a)) return rpc([&](int32_t* s) { Remote_viGetAttrUInt16(b, obj, a, static_cast<uint16_t*>(v), s); });
        if (in(kI32Attrs, a)) return rpc([&](int32_t* s) { Remote_viGetAttrInt32(b, obj, a, static_cast<int32_t*>(v), s); });
        if (in(kU32Attrs, a)) return rpc([&](int32_t* s) { Remote_viGetAttrUInt32(b, obj, a, static_cast<uint32_t*>(v), s); });
        if (in(kU64Attrs, a))
            return rpc([&](int32_t* s) { Remote_viGetAttrUInt64(b, kSelPlain, obj, a, static_cast<uint64_t*>(v), s); });
        return VI_ERROR_NSUP_ATTR;
    }

    // Read-only resource attributes are refused without an RPC. The value crosses as 32 bits, so
    // the upper half of a 64-bit ViAttrState is dropped.
    ViStatus viSetAttribute(ViAttr a, ViAttrState value) override {
        switch (a) {
            case VI_ATTR_RSRC_NAME: case VI_ATTR_INTF_INST_NAME: case VI_ATTR_RSRC_MANF_NAME: case VI_ATTR_RSRC_IMPL_VERSION: case VI_ATTR_RSRC_SPEC_VERSION: case VI_ATTR_RSRC_MANF_ID:
                return VI_ERROR_ATTR_READONLY;
        }
        const auto v = static_cast<uint32_t>(value);
        const ViStatus st = rpc([&](int32_t* s) { Remote_viSetAttribute(m_binding, m_remote, a, v, s); });
        // The new I/O timeout replaces 2000 as the first timeout of the binding.
        if (st >= VI_SUCCESS && a == VI_ATTR_TMO_VALUE)
            CRemoteConnection::rpcSetTimeout(m_binding, v, g_config.networkTimeout);
        return st;
    }

    // Job 0 is sent as 0. Any other job must be the outstanding one and is sent as its server job
    // id: local job 7, started as server job 42, sends 42, while job 8 gives VI_ERROR_INV_JOB_ID.
    ViStatus viTerminate(ViUInt16 degree, ViJobId job) override {
        if (job != 0 && job != m_ev->localJob) return VI_ERROR_INV_JOB_ID;
        const uint32_t sent = job == 0 ? 0 : m_ev->remoteJob.load();
        return rpc([&](int32_t* s) { Remote_viTerminate(m_binding, m_remote, degree, sent, s); });
    }

    // The requested key is sent in a zero-filled field of kNameSize bytes, and a key of kNameSize
    // characters or more is refused. The key the server grants is discarded.
    ViStatus viLock(ViAccessMode type, ViUInt32 timeout, ViConstKeyId requested, ViChar* accessKey) override {
        uint8_t key[kNameSize] = {}, granted[kNameSize] = {};
        if (requested != nullptr) {
            const size_t n = strnlen(requested, kNameSize);
            if (n >= kNameSize) return VI_ERROR_INV_ACCESS_KEY;
            std::memcpy(key, requested, n);
        }
        (void)accessKey;  // the library keeps the access key
        return rpc([&](int32_t* s) { Remote_viLock(m_binding, m_remote, type, timeout, key, granted, s); });
    }
    ViStatus viUnlock() override { return rpc([&](int32_t* s) { Remote_viUnlock(m_binding, m_remote, s); }); }

    // The server's count is clamped to count, so a reply claiming more than the buffer is never
    // passed on as such.
    ViStatus viWrite(ViConstBuf buf, ViUInt32 count, ViPUInt32 ret) override {
        uint32_t n = 0;
        const ViStatus st = rpc([&](int32_t* s) { Remote_viWrite(m_binding, m_remote, nonNull(buf), count, &n, s); });
        if (ret) *ret = std::min(n, count);
        return st;
    }
    ViStatus viRead(ViPBuf buf, ViUInt32 count, ViPUInt32 ret) override {
        uint32_t n = 0;
        const ViStatus st = rpc([&](int32_t* s) { Remote_viRead(m_binding, m_remote, nonNull(buf), count, &n, s); });
        if (ret) *ret = std::min(n, count);
        return st;
    }

    // The cast lets one buffer field in the shared state serve both directions. For a write
    // pendingRead is 0, so the completion fetches 0 bytes into this buffer.
    ViStatus viWriteAsync(ViConstBuf buf, ViUInt32 count, ViPJobId job) override {
        return startAsync(false, const_cast<ViPBuf>(buf), count, job);
    }
    ViStatus viReadAsync(ViPBuf buf, ViUInt32 count, ViPJobId job) override { return startAsync(true, buf, count, job); }

    ViStatus viAssertTrigger(ViUInt16 p) override { return rpc([&](int32_t* s) { Remote_viAssertTrigger(m_binding, m_remote, p, s); }); }
    ViStatus viReadSTB(ViPUInt16 stb) override {
        uint16_t v = 0;
        const ViStatus st = rpc([&](int32_t* s) { Remote_viReadSTB(m_binding, m_remote, &v, s); });
        if (stb) *stb = v;
        return st;
    }
    // Plain forwards: the status is either the server's or the RPC layer's.
    ViStatus viClear() override { return rpc([&](int32_t* s) { Remote_viClear(m_binding, m_remote, s); }); }
    ViStatus viSetBuf(ViUInt16 mask, ViUInt32 size) override { return rpc([&](int32_t* s) { Remote_viSetBuf(m_binding, m_remote, mask, size, s); }); }
    ViStatus viFlush(ViUInt16 mask) override { return rpc([&](int32_t* s) { Remote_viFlush(m_binding, m_remote, mask, s); }); }

    // ---- register access: 32-bit procedures below version 64
    template <typename T, typename P32, typename P64>
    ViStatus inOp(ViUInt16 space, ViBusAddress64 off, T* v, P32 p32, P64 p64, bool ex) {
        tWire<T> tmp{};
        ViStatus st;
        if (m_version >= 64) st = rpc([&](int32_t* s) { p64(m_binding, ex ? kSelEx : kSelPlain, m_remote, space, off, &tmp, s); });
        else if (ex || p32 == nullptr) return VI_ERROR_NSUP_OPER;
        else st = rpc([&](int32_t* s) { p32(m_binding, m_remote, space, static_cast<uint32_t>(off), &tmp, s); });
        if (v) *v = static_cast<T>(tmp);
        return st;
    }
    // Follows the same version rules as inOp.
    template <typename T, typename P32, typename P64>
    ViStatus outOp(ViUInt16 space, ViBusAddress64 off, T v, P32 p32, P64 p64, bool ex) {
        if (m_version >= 64) return rpc([&](int32_t* s) { p64(m_binding, ex ? kSelEx : kSelPlain, m_remote, space, off, v, s); });
        if (ex || p32 == nullptr) return VI_ERROR_NSUP_OPER;
        return rpc([&](int32_t* s) { p32(m_binding, m_remote, space, static_cast<uint32_t>(off), v, s); });
    }
    using In64Fn = void (*)(handle_t, uint32_t, uint16_t, uint32_t, uint64_t*, int32_t*);
    using Out64Fn = void (*)(handle_t, uint32_t, uint16_t, uint32_t, uint64_t, int32_t*);
    // The 64-bit widths pass a null In64Fn or Out64Fn, so on older servers they always give
    // VI_ERROR_NSUP_OPER.
    ViStatus viIn8(ViUInt16 sp, ViBusAddress o, ViPUInt8 v) override { return inOp(sp, o, v, &Remote_viIn8, &Remote_viIn8_Addr64, false); }
    ViStatus viIn16(ViUInt16 sp, ViBusAddress o, ViPUInt16 v) override { return inOp(sp, o, v, &Remote_viIn16, &Remote_viIn16_Addr64, false); }
    ViStatus viIn32(ViUInt16 sp, ViBusAddress o, ViPUInt32 v) override { return inOp(sp, o, v, &Remote_viIn32, &Remote_viIn32_Addr64, false); }
    ViStatus viIn64(ViUInt16 sp, ViBusAddress o, ViPUInt64 v) override { return inOp(sp, o, v, In64Fn{}, &Remote_viIn64_Addr64, false); }
    ViStatus viOut8(ViUInt16 sp, ViBusAddress o, ViUInt8 v) override { return outOp(sp, o, v, &Remote_viOut8, &Remote_viOut8_Addr64, false); }
    ViStatus viOut16(ViUInt16 sp, ViBusAddress o, ViUInt16 v) override { return outOp(sp, o, v, &Remote_viOut16, &Remote_viOut16_Addr64, false); }
    ViStatus viOut32(ViUInt16 sp, ViBusAddress o, ViUInt32 v) override { return outOp(sp, o, v, &Remote_viOut32, &Remote_viOut32_Addr64, false); }
    ViStatus viOut64(ViUInt16 sp, ViBusAddress o, ViUInt64 v) override { return outOp(sp, o, v, Out64Fn{}, &Remote_viOut64_Addr64, false); }
    ViStatus viIn8Ex(ViUInt16 sp, ViBusAddress64 o, ViPUInt8 v) override { return inOp(sp, o, v, &Remote_viIn8, &Remote_viIn8_Addr64, true); }
    ViStatus viIn16Ex(ViUInt16 sp, ViBusAddress64 o, ViPUInt16 v) override { return inOp(sp, o, v, &Remote_viIn16, &Remote_viIn16_Addr64, true); }
    ViStatus viIn32Ex(ViUInt16 sp, ViBusAddress64 o, ViPUInt32 v) override { return inOp(sp, o, v, &Remote_viIn32, &Remote_viIn32_Addr64, true); }
    ViStatus viIn64Ex(ViUInt16 sp, ViBusAddress64 o, ViPUInt64 v) override { return inOp(sp, o, v, In64Fn{}, &Remote_viIn64_Addr64, true); }
    ViStatus viOut8Ex(ViUInt16 sp, ViBusAddress64 o, ViUInt8 v) override { return outOp(sp, o, v, &Remote_viOut8, &Remote_viOut8_Addr64, true); }
    ViStatus viOut16Ex(ViUInt16 sp, ViBusAddress64 o, ViUInt16 v) override { return outOp(sp, o, v, &Remote_viOut16, &Remote_viOut16_Addr64, true); }
    ViStatus viOut32Ex(ViUInt16 sp, ViBusAddress64 o, ViUInt32 v) override { return outOp(sp, o, v, &Remote_viOut32, &Remote_viOut32_Addr64, true); }
    ViStatus viOut64Ex(ViUInt16 sp, ViBusAddress64 o, ViUInt64 v) override { return outOp(sp, o, v, Out64Fn{}, &Remote_viOut64_Addr64, true); }

    // On older servers the offset and length are cut to 32 bits. A null buffer is sent as g_zero,
    // and 8-byte elements cross as uint64_t through wire.
    template <typename T, typename P32, typename P64>
    ViStatus moveOp(ViUInt16 space, ViBusAddress64 off, ViBusSize len, T* buf, P32 p32, P64 p64, bool ex) {
        if (m_version >= 64) return rpc([&](int32_t* s) { p64(m_binding, ex ? kSelEx : kSelPlain, m_remote, space, off, len, wire(nonNull(buf)), s); });
        if (ex || p32 == nullptr) return VI_ERROR_NSUP_OPER;
        return rpc([&](int32_t* s) { p32(m_binding, m_remote, space, static_cast<uint32_t>(off), static_cast<uint32_t>(len), wire(nonNull(buf)), s); });
    }
    using MoveIn64Fn = void (*)(handle_t, uint32_t, uint16_t, uint32_t, uint32_t, uint64_t*, int32_t*);
    using MoveOut64Fn = void (*)(handle_t, uint32_t, uint16_t, uint32_t, uint32_t, const uint64_t*, int32_t*);
    ViStatus viMoveIn8(ViUInt16 sp, ViBusAddress o, ViBusSize n, ViAUInt8 b) override { return moveOp(sp, o, n, b, &Remote_viMoveIn8, &Remote_viMoveIn8_Addr64, false); }
    ViStatus viMoveIn16(ViUInt16 sp, ViBusAddress o, ViBusSize n, ViAUInt16 b) override { return moveOp(sp, o, n, b, &Remote_viMoveIn16, &Remote_viMoveIn16_Addr64, false); }
    ViStatus viMoveIn32(ViUInt16 sp, ViBusAddress o, ViBusSize n, ViAUInt32 b) override { return moveOp(sp, o, n, b, &Remote_viMoveIn32, &Remote_viMoveIn32_Addr64, false); }
    ViStatus viMoveIn64(ViUInt16 sp, ViBusAddress o, ViBusSize n, ViAUInt64 b) override { return moveOp(sp, o, n, b, MoveIn64Fn{}, &Remote_viMoveIn64_Addr64, false); }
    ViStatus viMoveOut8(ViUInt16 sp, ViBusAddress o, ViBusSize n, ViAUInt8 b) override { return moveOp(sp, o, n, static_cast<const uint8_t*>(b), &Remote_viMoveOut8, &Remote_viMoveOut8_Addr64, false); }
    ViStatus viMoveOut16(ViUInt16 sp, ViBusAddress o, ViBusSize n, ViAUInt16 b) override { return moveOp(sp, o, n, static_cast<const uint16_t*>(b), &Remote_viMoveOut16, &Remote_viMoveOut16_Addr64, false); }
    ViStatus viMoveOut32(ViUInt16 sp, ViBusAddress o, ViBusSize n, ViAUInt32 b) override { return moveOp(sp, o, n, static_cast<const uint32_t*>(b), &Remote_viMoveOut32, &Remote_viMoveOut32_Addr64, false); }
    ViStatus viMoveOut64(ViUInt16 sp, ViBusAddress o, ViBusSize n, ViAUInt64 b) override { return moveOp(sp, o, n, static_cast<const ViUInt64*>(b), MoveOut64Fn{}, &Remote_viMoveOut64_Addr64, false); }
    ViStatus viMoveIn8Ex(ViUInt16 sp, ViBusAddress64 o, ViBusSize n, ViAUInt8 b) override { return moveOp(sp, o, n, b, &Remote_viMoveIn8, &Remote_viMoveIn8_Addr64, true); }
    ViStatus viMoveIn16Ex(ViUInt16 sp, ViBusAddress64 o, ViBusSize n, ViAUInt16 b) override { return moveOp(sp, o, n, b, &Remote_viMoveIn16, &Remote_viMoveIn16_Addr64, true); }
    ViStatus viMoveIn32Ex(ViUInt16 sp, ViBusAddress64 o, ViBusSize n, ViAUInt32 b) override { return moveOp(sp, o, n, b, &Remote_viMoveIn32, &Remote_viMoveIn32_Addr64, true); }
    ViStatus viMoveIn64Ex(ViUInt16 sp, ViBusAddress64 o, ViBusSize n, ViAUInt64 b) override { return moveOp(sp, o, n, b, MoveIn64Fn{}, &Remote_viMoveIn64_Addr64, true); }
    ViStatus viMoveOut8Ex(ViUInt16 sp, ViBusAddress64 o, ViBusSize n, ViAUInt8 b) override { return moveOp(sp, o, n, static_cast<const uint8_t*>(b), &Remote_viMoveOut8, &Remote_viMoveOut8_Addr64, true); }
    ViStatus viMoveOut16Ex(ViUInt16 sp, ViBusAddress64 o, ViBusSize n, ViAUInt16 b) override { return moveOp(sp, o, n, static_cast<const uint16_t*>(b), &Remote_viMoveOut16, &Remote_viMoveOut16_Addr64, true); }
    ViStatus viMoveOut32Ex(ViUInt16 sp, ViBusAddress64 o, ViBusSize n, ViAUInt32 b) override { return moveOp(sp, o, n, static_cast<const uint32_t*>(b), &Remote_viMoveOut32, &Remote_viMoveOut32_Addr64, true); }
    ViStatus viMoveOut64Ex(ViUInt16 sp, ViBusAddress64 o, ViBusSize n, ViAUInt64 b) override { return moveOp(sp, o, n, static_cast<const ViUInt64*>(b), MoveOut64Fn{}, &Remote_viMoveOut64_Addr64, true); }

    // Source and destination widths must match. If either side is VI_LOCAL_SPACE, that side's
    // offset is a pointer in this process and the move becomes a block transfer of that width: ss
    // VI_A16_SPACE, so 0x100, ds VI_LOCAL_SPACE, dO a buffer and width 2 call
    // viMoveIn16(VI_A16_SPACE, 0x100, len, buffer). Otherwise the server moves data between its
    // own spaces.
    ViStatus move(bool ex, ViUInt16 ss, ViBusAddress64 so, ViUInt16 sw, ViUInt16 ds, ViBusAddress64 dO, ViUInt16 dw, ViBusSize len) {
        if (sw != dw) return VI_ERROR_NSUP_VAR_WIDTH;
        if (ds == VI_LOCAL_SPACE || ss == VI_LOCAL_SPACE) {
            const bool toLocal = ds == VI_LOCAL_SPACE;
            const ViUInt16 sp = toLocal ? ss : ds;
            const ViBusAddress64 off = toLocal ? so : dO;
            void* local = reinterpret_cast<void*>(static_cast<uintptr_t>(toLocal ? dO : so));
            switch (sw) {
                case 1: return toLocal ? (ex ? viMoveIn8Ex(sp, off, len, static_cast<ViAUInt8>(local)) : viMoveIn8(sp, off, len, static_cast<ViAUInt8>(local)))
                                       : (ex ? viMoveOut8Ex(sp, off, len, static_cast<ViAUInt8>(local)) : viMoveOut8(sp, off, len, static_cast<ViAUInt8>(local)));
                case 2: return toLocal ? (ex ? viMoveIn16Ex(sp, off, len, static_cast<ViAUInt16>(local)) : viMoveIn16(sp, off, len, static_cast<ViAUInt16>(local)))
                                       : (ex ? viMoveOut16Ex(sp, off, len, static_cast<ViAUInt16>(local)) : viMoveOut16(sp, off, len, static_cast<ViAUInt16>(local)));
                case 4: return toLocal ? (ex ? viMoveIn32Ex(sp, off, len, static_cast<ViAUInt32>(local)) : viMoveIn32(sp, off, len, static_cast<ViAUInt32>(local)))
                                       : (ex ? viMoveOut32Ex(sp, off, len, static_cast<ViAUInt32>(local)) : viMoveOut32(sp, off, len, static_cast<ViAUInt32>(local)));
                case 8: return toLocal ? (ex ? viMoveIn64Ex(sp, off, len, static_cast<ViAUInt64>(local)) : viMoveIn64(sp, off, len, static_cast<ViAUInt64>(local)))
                                       : (ex ? viMoveOut64Ex(sp, off, len, static_cast<ViAUInt64>(local)) : viMoveOut64(sp, off, len, static_cast<ViAUInt64>(local)));
                // Local moves accept only widths 1, 2, 4 and 8. A move between two remote spaces
                // leaves the width check to the server.
                default: return VI_ERROR_INV_WIDTH;
            }
        }
        if (m_version >= 64)
            return rpc([&](int32_t* s) { Remote_viMove_Addr64(m_binding, ex ? kSelEx : kSelPlain, m_remote, ss, so, sw, ds, dO, dw, len, s); });
        if (ex) return VI_ERROR_NSUP_OPER;
        return rpc([&](int32_t* s) {
            Remote_viMove(m_binding, m_remote, ss, static_cast<uint32_t>(so), sw, ds, static_cast<uint32_t>(dO), dw, static_cast<uint32_t>(len), s);
        });
    }
    ViStatus viMove(ViUInt16 ss, ViBusAddress so, ViUInt16 sw, ViUInt16 ds, ViBusAddress dO, ViUInt16 dw, ViBusSize n) override { return move(false, ss, so, sw, ds, dO, dw, n); }
    ViStatus viMoveEx(ViUInt16 ss, ViBusAddress64 so, ViUInt16 sw, ViUInt16 ds, ViBusAddress64 dO, ViUInt16 dw, ViBusSize n) override { return move(true, ss, so, sw, ds, dO, dw, n); }

    // The returned address is the server's, carried in a ViAddr. On older servers the suggested
    // address is sent as 0, and the offset and size are cut to 32 bits.
    ViStatus mapAddress(bool ex, ViUInt16 sp, ViBusAddress64 off, ViBusSize size, ViBoolean acc, ViAddr sug, ViPAddr addr) {
        uint64_t a = 0;
        ViStatus st;
        if (m_version >= 64) {
            st = rpc([&](int32_t* s) { Remote_viMapAddress_Addr64(m_binding, ex ? kSelEx : kSelPlain, m_remote, sp, off, size, acc, reinterpret_cast<uintptr_t>(sug), &a, s); });
        } else if (ex) {
            return VI_ERROR_NSUP_OPER;
        } else {
            uint32_t a32 = 0;
            st = rpc([&](int32_t* s) { Remote_viMapAddress(m_binding, m_remote, sp, static_cast<uint32_t>(off), static_cast<uint32_t>(size), acc, 0, &a32, s); });
            a = a32;
        }
        if (addr) *addr = reinterpret_cast<ViAddr>(static_cast<uintptr_t>(a));
        return st;
    }
    ViStatus viMapAddress(ViUInt16 sp, ViBusAddress o, ViBusSize n, ViBoolean acc, ViAddr sug, ViPAddr a) override { return mapAddress(false, sp, o, n, acc, sug, a); }
    ViStatus viMapAddressEx(ViUInt16 sp, ViBusAddress64 o, ViBusSize n, ViBoolean acc, ViAddr sug, ViPAddr a) override { return mapAddress(true, sp, o, n, acc, sug, a); }
    ViStatus viUnmapAddress() override { return rpc([&](int32_t* s) { Remote_viUnmapAddress(m_binding, m_remote, s); }); }

    // Peek and poke report nothing, failures included.
    template <typename T, typename P32, typename P64>
    void peek(ViAddr a, T* v, P32 p32, P64 p64) {
        const auto addr = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(a));
        tWire<T> tmp{};
        // The value is left untouched when the call throws, or when the width has no procedure on
        // an older server.
        try {
            if (m_version >= 64) p64(m_binding, kSelPlain, m_remote, addr, &tmp);
            else if (p32 != nullptr) p32(m_binding, m_remote, static_cast<uint32_t>(addr), &tmp);
            else return;
        } catch (const qvrpc::RpcException&) {
            return;
        }
        if (v) *v = static_cast<T>(tmp);
    }
    template <typename T, typename P32, typename P64>
    void poke(ViAddr a, T v, P32 p32, P64 p64) {
        const auto addr = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(a));
        try {
            if (m_version >= 64) p64(m_binding, kSelPlain, m_remote, addr, v);
            else if (p32 != nullptr) p32(m_binding, m_remote, static_cast<uint32_t>(addr), v);
        } catch (const qvrpc::RpcException&) {
        }
    }
    using Peek64Fn = void (*)(handle_t, uint32_t, uint32_t, uint64_t*);
    using Poke64Fn = void (*)(handle_t, uint32_t, uint32_t, uint64_t);
    void viPeek8(ViAddr a, ViPUInt8 v) override { peek(a, v, &Remote_viPeek8, &Remote_viPeek8_Addr64); }
    void viPeek16(ViAddr a, ViPUInt16 v) override { peek(a, v, &Remote_viPeek16, &Remote_viPeek16_Addr64); }
    void viPeek32(ViAddr a, ViPUInt32 v) override { peek(a, v, &Remote_viPeek32, &Remote_viPeek32_Addr64); }
    void viPeek64(ViAddr a, ViPUInt64 v) override { peek(a, v, Peek64Fn{}, &Remote_viPeek64_Addr64); }
    void viPoke8(ViAddr a, ViUInt8 v) override { poke(a, v, &Remote_viPoke8, &Remote_viPoke8_Addr64); }
    void viPoke16(ViAddr a, ViUInt16 v) override { poke(a, v, &Remote_viPoke16, &Remote_viPoke16_Addr64); }
    void viPoke32(ViAddr a, ViUInt32 v) override { poke(a, v, &Remote_viPoke32, &Remote_viPoke32_Addr64); }
    void viPoke64(ViAddr a, ViUInt64 v) override { poke(a, v, Poke64Fn{}, &Remote_viPoke64_Addr64); }

    // On older servers, sizes above 32 bits give VI_ERROR_INV_SIZE without an RPC, and the 32-bit
    // offset returned is widened. off is written even when the RPC fails.
    ViStatus memAlloc(bool ex, ViBusSize size, ViBusAddress64* off) {
        uint64_t o = 0;
        ViStatus st;
        if (m_version >= 64) {
            st = rpc([&](int32_t* s) { Remote_viMemAlloc_Addr64(m_binding, ex ? kSelEx : kSelPlain, m_remote, size, &o, s); });
        } else if (ex) {
            return VI_ERROR_NSUP_OPER;
        } else {
            if (size > 0xFFFFFFFFull) return VI_ERROR_INV_SIZE;
            uint32_t o32 = 0;
            st = rpc([&](int32_t* s) { Remote_viMemAlloc(m_binding, m_remote, static_cast<uint32_t>(size), &o32, s); });
            o = o32;
        }
        if (off) *off = o;
        return st;
    }
    // On older servers the offset is cut to 32 bits.
    ViStatus memFree(bool ex, ViBusAddress64 off) {
        if (m_version >= 64) return rpc([&](int32_t* s) { Remote_viMemFree_Addr64(m_binding, ex ? kSelEx : kSelPlain, m_remote, off, s); });
        if (ex) return VI_ERROR_NSUP_OPER;
        return rpc([&](int32_t* s) { Remote_viMemFree(m_binding, m_remote, static_cast<uint32_t>(off), s); });
    }
    ViStatus viMemAlloc(ViBusSize n, ViPBusAddress o) override { return memAlloc(false, n, o); }
    ViStatus viMemAllocEx(ViBusSize n, ViPBusAddress64 o) override { return memAlloc(true, n, o); }
    ViStatus viMemFree(ViBusAddress o) override { return memFree(false, o); }
    ViStatus viMemFreeEx(ViBusAddress64 o) override { return memFree(true, o); }

    ViStatus viGpibControlREN(ViUInt16 m) override { return rpc([&](int32_t* s) { Remote_viGpibControlREN(m_binding, m_remote, m, s); }); }
    ViStatus viGpibControlATN(ViUInt16 m) override { return rpc([&](int32_t* s) { Remote_viGpibControlATN(m_binding, m_remote, m, s); }); }
    ViStatus viGpibSendIFC() override { return rpc([&](int32_t* s) { Remote_viGpibSendIFC(m_binding, m_remote, s); }); }
    ViStatus viGpibCommand(ViConstBuf buf, ViUInt32 count, ViPUInt32 ret) override {
        uint32_t n = 0;
        const ViStatus st = rpc([&](int32_t* s) { Remote_viGpibCommand(m_binding, m_remote, nonNull(buf), count, &n, s); });
        if (ret) *ret = std::min(n, count);
        return st;
    }
    ViStatus viGpibPassControl(ViUInt16 p, ViUInt16 q) override { return rpc([&](int32_t* s) { Remote_viGpibPassControl(m_binding, m_remote, p, q, s); }); }
    // The response is written only when a pointer was given, and the server is told whether one
    // was.
    ViStatus viVxiCommandQuery(ViUInt16 mode, ViUInt32 cmd, ViPUInt32 response) override {
        uint32_t r = 0;
        const ViStatus st = rpc([&](int32_t* s) { Remote_viVxiCommandQuery(m_binding, m_remote, mode, cmd, response == nullptr ? 1 : 0, &r, s); });
        if (response) *response = r;
        return st;
    }
    // The caller's ViInt16 arrays cross as uint16_t, and cnt is sent as unsigned.
    ViStatus viPxiReserveTriggers(ViInt16 cnt, ViAInt16 buses, ViAInt16 lines, ViPInt16 failure) override {
        uint16_t f = 0;
        const ViStatus st = rpc([&](int32_t* s) {
            Remote_viPxiReserveTriggers(m_binding, m_remote, static_cast<uint16_t>(cnt), reinterpret_cast<const uint16_t*>(nonNull(buses)),
                                        reinterpret_cast<const uint16_t*>(nonNull(lines)), &f, s);
        });
        if (failure) *failure = static_cast<ViInt16>(f);
        return st;
    }
    ViStatus viMapTrigger(ViInt16 src, ViInt16 dst, ViUInt16 m) override { return rpc([&](int32_t* s) { Remote_viMapTrigger(m_binding, m_remote, src, dst, m, s); }); }
    ViStatus viUnmapTrigger(ViInt16 src, ViInt16 dst) override { return rpc([&](int32_t* s) { Remote_viUnmapTrigger(m_binding, m_remote, src, dst, s); }); }
    ViStatus viAssertUtilSignal(ViUInt16 l) override { return rpc([&](int32_t* s) { Remote_viAssertUtilSignal(m_binding, m_remote, l, s); }); }
    ViStatus viAssertIntrSignal(ViInt16 m, ViUInt32 id) override { return rpc([&](int32_t* s) { Remote_viAssertIntrSignal(m_binding, m_remote, m, id, s); }); }
    // Servers below version 48 give VI_ERROR_NIMPL_OPER without an RPC.
    ViStatus viUsbControlOut(ViInt16 t, ViInt16 r, ViUInt16 v, ViUInt16 i, ViUInt16 len, ViConstBuf buf) override {
        if (m_version < 48) return VI_ERROR_NIMPL_OPER;
        return rpc([&](int32_t* s) { Remote_viUsbControlOut(m_binding, m_remote, t, r, v, i, len, nonNull(buf), s); });
    }
    ViStatus viUsbControlIn(ViInt16 t, ViInt16 r, ViUInt16 v, ViUInt16 i, ViUInt16 len, ViPBuf buf, ViPUInt16 ret) override {
        if (m_version < 48) return VI_ERROR_NIMPL_OPER;
        uint16_t n = 0;
        const ViStatus st = rpc([&](int32_t* s) { Remote_viUsbControlIn(m_binding, m_remote, t, r, v, i, len, nonNull(buf), &n, s); });
        // The returned count is clamped to len, as in viRead.
        if (ret) *ret = std::min(n, len);
        return st;
    }

    // ---- events
    ViStatus viEnableEvent(ViEventType type, ViUInt16 mech, ViEventFilter context) override;
    // Exception events are never sent to the server: both enabling and disabling them succeed
    // locally.
    ViStatus viDisableEvent(ViEventType type, ViUInt16 mech) override {
        if (type == VI_EVENT_EXCEPTION) return VI_SUCCESS;
        return rpc([&](int32_t* s) { Remote_viDisableEvent(m_binding, m_remote, type, mech, s); });
    }
    ViStatus viDiscardEvents(ViEventType type, ViUInt16 mech) override {
        // Older servers have no discard, so success is reported with nothing discarded.
        if (m_version < 48) return VI_SUCCESS;
        const ViStatus st = rpc([&](int32_t* s) { Remote_viDiscardEvents(m_binding, m_remote, type, mech, s); });
        // A discarded completion will never arrive, so the outstanding operation is forgotten and
        // startAsync accepts a new one.
        if (type == VI_EVENT_IO_COMPLETION && st == VI_SUCCESS) m_ev->pending = 0;
        return st;
    }
    ViStatus viWaitOnEvent(ViEventType type, ViUInt32 timeout, ViPEventType, ViPEvent) override;

    // Accessors for CRemoteEvent, which reaches a session only through its ViSession.
    handle_t binding() const { return m_binding; }
    ViUInt32 remote() const { return m_remote; }
    void* asyncBuffer() const { return m_ev->asyncBuf; }
    ViUInt32 asyncCount() const { return m_ev->asyncCount; }
    ViUInt8 version() const { return m_version; }

private:
    // Servers below version 17 have no asynchronous I/O. The job fields are set before the RPC.
    // The server's job id is stored from the reply even when the call fails, and pending is then
    // cleared again.
    ViStatus startAsync(bool read, ViPBuf buf, ViUInt32 count, ViPJobId job) {
        if (m_version < 17) return VI_ERROR_NSUP_OPER;
        if (m_ev->pending) return VI_ERROR_IN_PROGRESS;
        m_ev->localJob = job ? *job : 0;
        m_ev->pending = 1;
        m_ev->pendingRead = read ? 1 : 0;
        m_ev->asyncBuf = buf;
        m_ev->asyncCount = count;
        uint32_t rj = 0;
        const ViStatus st = rpc([&](int32_t* s) {
            if (read) Remote_viReadAsync(m_binding, m_remote, nonNull(buf), count, &rj, s);
            else Remote_viWriteAsync(m_binding, m_remote, nonNull(buf), count, &rj, s);
        });
        m_ev->remoteJob = rj;
        if (st < VI_SUCCESS) m_ev->pending = 0;
        return st;
    }

    // Waits up to `ms` for the event thread to end; one that does not is
    // abandoned: VI_ERROR_CLOSING_FAILED.
    ViStatus WaitForEventThread(ViUInt32 ms) {
        // No thread was started, so there is nothing to wait for.
        if (!m_hasEvThread) return VI_SUCCESS;
        const ViUInt32 start = visaGetTickCount();
        while (!m_ev->done && visaGetTickCount() - start < ms) visaSleep(10);
        // Cleared either way, so a second call returns at once.
        m_hasEvThread = false;
        if (m_ev->done) {
            pthread_join(m_evThread, nullptr);
            return VI_SUCCESS;
        }
        // The detached thread keeps its own reference to m_ev and exits by itself once its pending
        // wait returns.
        m_ev->abandoned = true;
        pthread_detach(m_evThread);
        return VI_ERROR_CLOSING_FAILED;
    }

    // Host, target and resource of the session's name. They are used to rewrite names and to open
    // the event connection.
    std::string m_host, m_target, m_rsrcName;
    ViUInt16 m_port = kDefaultPort;
    // This machine's IPv4 address, sent when enabling events.
    ViUInt32 m_clientAddr;
    // The server's session object; 0 once the session is closed.
    ViUInt32 m_remote = 0;
    handle_t m_binding = nullptr;
    // The server version read at open; 0 until then.
    ViUInt8 m_version = 0;
    // Shared with the event thread, which holds its own reference.
    std::shared_ptr<tEventState> m_ev = std::make_shared<tEventState>();
    std::mutex m_threadStart;  // one event thread per session, however many enables race
    // Valid only while m_hasEvThread is true.
    pthread_t m_evThread{};
    bool m_hasEvThread = false;
};
visaVtbl* CRemoteVisaSesn::sm_vtbl = nullptr;

// Requires server version 48. The low three bits of mech must name exactly one mechanism, and the
// library must have no mechanism enabled yet for the type, so a type already queued cannot also
// get a handler. A suspended handler is enabled on the server as a plain handler, and the context
// crosses as 32 bits.
ViStatus CRemoteVisaSesn::viEnableEvent(ViEventType type, ViUInt16 mech, ViEventFilter context) {
    if (m_version < 48) return VI_ERROR_NSUP_OPER;
    if (type == VI_EVENT_EXCEPTION) return VI_SUCCESS;
    const ViUInt16 bits = mech & 7;
    if (bits != VI_QUEUE && bits != VI_HNDLR && bits != VI_SUSPEND_HNDLR) return VI_ERROR_NSUP_MECH;
    ViUInt16 enabled = 0;
    if (visaGetEventMech(m_vi, type, &enabled) < VI_SUCCESS || enabled != 0) return VI_ERROR_NSUP_MECH;
    const ViUInt16 sent = bits == VI_SUSPEND_HNDLR ? VI_HNDLR : bits;
    const ViStatus st = rpc([&](int32_t* s) {
        Remote_viEnableEventForProcess(m_binding, m_clientAddr, m_remote, m_vi, g_procId, type, sent,
                                       static_cast<uint32_t>(context), s);
    });
    // viWaitOnEvent fetches queued events. Any handler mechanism needs the event thread, which is
    // started once per session under m_threadStart and reused by later enables.
    if (st >= VI_SUCCESS && sent != VI_QUEUE) {
        std::lock_guard<std::mutex> g(m_threadStart);
        if (!m_hasEvThread) {
            // The shared state is filled in before the thread starts, so the thread reads settled
            // values.
            tEventState& e = *m_ev;
            e.vi = m_vi;
            e.remote = m_remote;
            e.clientAddr = m_clientAddr;
            e.host = m_host;
            e.target = m_target;
            e.rsrcName = m_rsrcName;
            e.port = m_port;
            e.running = true;
            // A heap reference handed to the thread. EventThreadStub deletes it, or it is deleted
            // here if the thread cannot start.
            auto* arg = new std::shared_ptr<tEventState>(m_ev);
            if (pthread_create(&m_evThread, nullptr, &EventThreadStub, arg) == 0) {
                m_hasEvThread = true;
                // Yields the processor once the thread has started.
                visaSleep(0);
            } else {
                delete arg;
                e.running = false;
            }
        }
    }
    return st;
}

// If an operation is outstanding and this wait could return its completion, the buffer variant is
// used, so the server delivers a read's data into the caller's async buffer. The result is raised
// as a queued event whose info holds the server's event object; the event-type and event
// out-parameters are not written here.
ViStatus CRemoteVisaSesn::viWaitOnEvent(ViEventType type, ViUInt32 timeout, ViPEventType, ViPEvent) {
    uint32_t outType = 0, ctx = 0;
    ViStatus st;
    if (m_ev->pending && (type == VI_EVENT_IO_COMPLETION || type == VI_ALL_ENABLED_EVENTS)) {
        // A read fetches asyncCount bytes; a write fetches 0.
        const uint32_t n = m_ev->pendingRead ? m_ev->asyncCount.load() : 0;
        st = rpc([&](int32_t* s) {
            Remote_viWaitOnEventBuf(m_binding, m_remote, type, timeout, &outType, &ctx, nonNull(m_ev->asyncBuf.load()), n, s);
        });
    } else {
        st = rpc([&](int32_t* s) { Remote_viWaitOnEvent(m_binding, m_remote, type, timeout, &outType, &ctx, s); });
    }
    // A failed wait raises nothing.
    if (st < VI_SUCCESS) return st;
    implViEventPublic *q = nullptr, *h = nullptr;
    // If no queue record is created, the server's status is returned and no event reaches the
    // caller.
    if (visaCreateEvent(m_vi, outType, &q, &h) < VI_SUCCESS || q == nullptr) return st;
    auto* info = new tEventInfo;
    info->session = m_vi;
    info->origin = 1;
    // The server's event object goes in the info, not in the record's count.
    info->serverEvent = ctx;
    q->buffer = info;
    // The count stays on the server and is read through serverCount.
    q->count.retCount = 0;
    q->eventType = outType;
    // A completion received here ends the outstanding operation: the caller's job id goes into the
    // record, and startAsync may run again.
    if (outType == VI_EVENT_IO_COMPLETION) {
        q->jobId = m_ev->localJob;
        m_ev->pending = 0;
    }
    visaRaiseEvent(m_vi, q, nullptr);
    return st;
}

namespace {

// Runs on the event thread. It opens its own connection and blocks in the server's handler-event
// wait. Each reply names a session and carries hex attribute text of the form "id=value;...", plus
// an operation name; each accepted reply becomes a handler record raised on the session. The loop
// ends when a wait fails or the thread has been abandoned.
void EventsThreadFunc(tEventState& e) {
    handle_t b = nullptr;
    // A failed connect ends the thread at once; EventThreadStub still sets done.
    if (CRemoteConnection::rpcConnect(e.host.c_str(), e.target.c_str(), e.port, &b, kEventThreadRpcTimeout,
                                      kConnEvent, g_config.connMethodEvent, e.rsrcName.c_str()) < VI_SUCCESS)
        return;
    const ViSession own = e.vi;
    const ViUInt32 remote = e.remote;
    // These values persist across events, so a reply that omits one keeps the previous event's
    // value; the counts are the exception.
    ViEventType type = 0;
    ViUInt32 recvJob = 0, eventJob = 0, w1 = 0, w2 = 0;
    ViStatus evStatus = 0;
    for (;;) {
        // Departs from keeping an earlier event's values: a completion's count is the one its own text gives.
        std::optional<ViUInt32> countLow, countHigh;
        uint32_t sessionOfEvent = 0;
        uint8_t text[kNameSize] = {}, op[kNameSize] = {};
        const ViStatus st = rpc([&](int32_t* s) {
            Remote_viWaitOnHandlerEventForProcess(b, e.clientAddr, g_procId, remote, &sessionOfEvent, text, op, s);
        });
        // abandoned is checked after every wait, so an abandoned thread never raises an event on a
        // closed session.
        if (st < VI_SUCCESS || e.abandoned) break;
        // The server names the session; only this thread's own is accepted.
        if (sessionOfEvent != own) continue;
        char list[kNameSize];
        copyField(list, text, sizeof text);
        // Example: the piece "<VI_ATTR_JOB_ID in hex>=2A" sets recvJob to 42. If 42 is the
        // outstanding operation's server job, it also sets eventJob to that operation's local job.
        // Pieces that do not scan as two hex numbers are skipped.
        for (char* piece = list; piece != nullptr;) {
            char* next = std::strchr(piece, ';');
            if (next) *next++ = '\0';
            if (*piece == '\0') break;  // an empty piece ends the text
            unsigned id = 0, value = 0;
            if (std::sscanf(piece, "%X=%X", &id, &value) == 2) {
                if (id == VI_ATTR_RET_COUNT_32) countLow = value;
                if (id == VI_ATTR_RET_COUNT_64) countHigh = value;
                switch (id) {
                    case VI_ATTR_EVENT_TYPE: type = value; break;
                    case VI_ATTR_JOB_ID:
                        recvJob = value;
                        if (value == e.remoteJob) eventJob = e.localJob;
                        break;
                    case VI_ATTR_STATUS: evStatus = static_cast<ViStatus>(value); break;
                    // w1 and w2 are the two data words the record carries for event types other
                    // than completions. Which of them an attribute fills depends only on the
                    // attribute's id.
                    case VI_ATTR_SIGP_STATUS_ID: case VI_ATTR_INTR_STATUS_ID: case VI_ATTR_RET_COUNT_32: case 0x3FFF4038: case VI_ATTR_GPIB_RECV_CIC_STATE:
                    case VI_ATTR_USB_RECV_INTR_SIZE: case VI_ATTR_PXI_RECV_INTR_DATA: w1 = value; break;
                    case VI_ATTR_RECV_TRIG_ID: case VI_ATTR_RET_COUNT_64: case 0x3FFF4037: case VI_ATTR_RECV_INTR_LEVEL: case 0x3FFF409C:
                    case VI_ATTR_PXI_RECV_INTR_SEQ: w2 = value; break;
                    default: break;
                }
            }
            piece = next;
        }
        implViEventPublic *q = nullptr, *h = nullptr;
        // Only a handler record is needed here; if none is created, the event is dropped.
        if (visaCreateEvent(own, type, &q, &h) < VI_SUCCESS || h == nullptr) continue;
        switch (type) {
            case VI_EVENT_IO_COMPLETION: {
                // The job's buffer and size, taken together: a job started after this one has its own.
                const ViPBuf jobBuffer = e.asyncBuf.load();
                const ViUInt32 jobSize = e.asyncCount.load();
                // The low word alone is the 32-bit count, widened; without it the server gave no count.
                const ViUInt64 given = (ViUInt64(countHigh.value_or(0)) << 32) | countLow.value_or(0);
                // A count beyond the caller's buffer is the server's fault: the event reports what the buffer holds.
                const ViUInt64 count = std::min<ViUInt64>(given, jobSize);
                // Example: a low word of 0x10 and no high word gives 16, and with an 8-byte job
                // buffer the event reports 8. The count is stored split into the record's low and
                // high words.
                h->count.u.dataLength = static_cast<ViUInt32>(count);
                h->count.u.retCountHigh = static_cast<ViUInt32>(count >> 32);
                h->status = evStatus;
                h->jobId = eventJob;
                auto* info = new tEventInfo;
                info->session = own;
                info->jobBuffer = jobBuffer;
                // A completion without the low word answers kNoCount for both counts.
                info->noCount = !countLow;
                copyField(info->opName, op, sizeof op);
                h->buffer = info;
                // The thread clears pending itself and, for a read, pulls asyncCount bytes into
                // the caller's buffer over its own connection.
                if (e.pending && !e.abandoned) {
                    e.pending = 0;
                    const uint32_t n = e.pendingRead ? e.asyncCount.load() : 0;
                    rpc([&](int32_t* s) { Remote_viGetAsyncIOBuf(b, remote, type, nonNull(e.asyncBuf.load()), n, s); });
                }
                break;
            }
            // The interrupt data, at most kMaxUsbIntrData bytes, is fetched now with recvJob as
            // the object. Only on success does the record get the copy and its clamped size.
            // Otherwise dataLength stays w1 with no buffer, and reading the data attribute later
            // gives VI_ERROR_ALLOC.
            case VI_EVENT_USB_INTR: {
                h->status = evStatus;
                h->count.u.dataLength = w1;
                const ViUInt32 size = std::min(w1, kMaxUsbIntrData);
                if (size != 0) {
                    auto* data = static_cast<uint8_t*>(std::calloc(size, 1));
                    if (data && rpc([&](int32_t* s) { Remote_viGetAsyncIOBuf(b, recvJob, type, data, size, s); }) >= VI_SUCCESS) {
                        auto* info = new tEventInfo;
                        info->buffer = data;
                        info->session = own;
                        h->buffer = info;
                        h->count.u.dataLength = size;
                    } else {
                        std::free(data);
                    }
                }
                break;
            }
            // A GPIB CIC event uses w1 only, a trigger event w2 only, and the interrupt types use
            // both.
            case VI_EVENT_GPIB_CIC: h->count.u.dataLength = w1; break;
            case VI_EVENT_VXI_SIGP: case VI_EVENT_PXI_INTR: case VI_EVENT_VXI_VME_INTR: case 0xBFFF200F:
                h->count.u.dataLength = w1;
                h->count.u.retCountHigh = w2;
                break;
            case VI_EVENT_TRIG: h->count.u.retCountHigh = w2; break;
            default: break;
        }
        // Raised with a handler record and no queue record.
        visaRaiseEvent(own, nullptr, h);
    }
    // Reached only after the loop ends; the thread's connection is dropped here.
    CRemoteConnection::rpcDisconnect(&b);
}

}  // namespace

// ---- event objects

namespace {

// Null for events that were raised without info.
tEventInfo* infoOf(implViEventPublic* rec) { return static_cast<tEventInfo*>(rec->buffer); }

// A completion's count the server does not give: the count is an attribute of
// the event, but it has no value; VI_ERROR_NSUP_ATTR would leave the count to
// the library's record, which holds none.
constexpr ViStatus kNoCount = VI_ERROR_NSUP_ATTR_STATE;

// The count of the completion the server holds as event object `event`, in
// the width `a` asks for or else in the other one the server knows.
ViStatus serverCount(handle_t b, ViUInt8 version, ViUInt32 event, ViAttr a, uint64_t* n) {
    auto get64 = [&]() -> ViStatus {
        // Departs from asking every server: one below version 64 has no 64-bit getter.
        if (version < 64) return VI_ERROR_NSUP_ATTR;
        return rpc([&](int32_t* p) { Remote_viGetAttrUInt64(b, kSelPlain, event, VI_ATTR_RET_COUNT_64, n, p); });
    };
    auto get32 = [&] {
        uint32_t n32 = 0;
        const ViStatus st = rpc([&](int32_t* p) { Remote_viGetAttrUInt32(b, event, VI_ATTR_RET_COUNT_32, &n32, p); });
        *n = n32;
        return st;
    };
    // Example: VI_ATTR_RET_COUNT_32 asked of a server that lacks it tries get64 next (only on
    // version 64 or above). A second VI_ERROR_NSUP_ATTR becomes kNoCount.
    ViStatus st = a == VI_ATTR_RET_COUNT_64 ? get64() : get32();
    // Departs from one getter for each count: the other count stands in where the server lacks the one asked for.
    if (st == VI_ERROR_NSUP_ATTR) st = a == VI_ATTR_RET_COUNT_64 ? get32() : get64();
    // Departs from passing the server's answer on: its VI_ERROR_NSUP_ATTR would read as "the library answers".
    return st == VI_ERROR_NSUP_ATTR ? kNoCount : st;
}

// The buffer goes through std::free. The record's pointer is cleared, so a second call finds
// nothing to free.
void freeInfo(implViEventPublic* rec) {
    tEventInfo* info = infoOf(rec);
    if (info == nullptr) return;
    std::free(info->buffer);
    delete info;
    rec->buffer = nullptr;
}

}  // namespace

// Exception events and events without info close with success and no RPC. A queued event's server
// object is closed over the session's connection, and the info is freed in every case, even when
// that close fails.
ViStatus CRemoteEvent::viClose(ViEvent event) {
    return qv::carriol::Barrier([&]() -> ViStatus {
        implViEventPublic* rec = visaGetEventImpl(event);
        if (rec == nullptr || rec->eventType == VI_EVENT_EXCEPTION) return VI_SUCCESS;
        tEventInfo* info = infoOf(rec);
        if (info == nullptr) return VI_SUCCESS;
        ViStatus st = VI_SUCCESS;
        if (info->origin == 1) {
            // The session may be gone: then there is no server event to close.
            if (CRemoteVisaSesn* s = CRemoteVisaSesn::of(info->session)) {
                const ViUInt32 ctx = info->serverEvent;
                st = rpc([&](int32_t* p) { Remote_viClose(s->binding(), ctx, p); });
            }
        }
        freeInfo(rec);
        return st;
    });
}

// Queued events (origin 1) are answered by the server over the session's connection, except for
// the buffer and job id. Handler events are answered from the words the event thread stored, and
// only for attributes belonging to the event's type; any other attribute gives VI_ERROR_NSUP_ATTR.
ViStatus CRemoteEvent::viGetAttribute(ViEvent event, ViAttr a, void* v) {
    return qv::carriol::Barrier([&]() -> ViStatus {
        implViEventPublic* rec = visaGetEventImpl(event);
        if (rec == nullptr) return VI_ERROR_INV_OBJECT;
        if (v == nullptr) return VI_ERROR_USER_BUF;
        tEventInfo* info = infoOf(rec);
        CRemoteVisaSesn* s = info ? CRemoteVisaSesn::of(info->session) : nullptr;
        const ViEventType t = rec->eventType;
        // The server's event object for an event it holds, else the event's first data word.
        const ViUInt32 w1 = info != nullptr && info->origin == 1 ? info->serverEvent : rec->count.u.dataLength;
        const ViUInt32 w2 = rec->count.u.retCountHigh;
        if (info != nullptr && info->origin == 1) {
            // Returns the session's current async buffer, or 0 when the session is gone.
            if (a == VI_ATTR_BUFFER) {
                *static_cast<ViUInt64*>(v) = reinterpret_cast<uintptr_t>(s ? s->asyncBuffer() : nullptr);
                return VI_SUCCESS;
            }
            if (a == VI_ATTR_JOB_ID) {
                *static_cast<ViJobId*>(v) = rec->jobId;
                return VI_SUCCESS;
            }
            // The queries that follow need the server, and so a live session; a closed session
            // gives VI_ERROR_INV_OBJECT.
            if (s == nullptr) return VI_ERROR_INV_OBJECT;
            if (t == VI_EVENT_IO_COMPLETION && (a == VI_ATTR_RET_COUNT_32 || a == VI_ATTR_RET_COUNT_64)) {
                uint64_t n = 0;
                const ViStatus st = serverCount(s->binding(), s->version(), w1, a, &n);
                if (st < VI_SUCCESS) return st;
                // A count beyond the caller's buffer is the server's fault: no more than the buffer holds is reported.
                n = std::min<uint64_t>(n, s->asyncCount());
                if (a == VI_ATTR_RET_COUNT_64)
                    *static_cast<ViUInt64*>(v) = n;
                else
                    *static_cast<ViUInt32*>(v) = static_cast<ViUInt32>(n);
                return st;
            }
            switch (a) {
                case VI_ATTR_OPER_NAME: case VI_ATTR_RECV_TCPIP_ADDR: {
                    const ViStatus st = rpc([&](int32_t* p) { Remote_viGetAttrStr(s->binding(), w1, a, static_cast<uint8_t*>(v), kNameSize, p); });
                    static_cast<char*>(v)[kNameSize - 1] = '\0';
                    return st;
                }
                // The size is read first, and exactly that many bytes are fetched, so the caller's
                // buffer must hold the size. A size of 0 returns success with nothing written.
                case VI_ATTR_USB_RECV_INTR_DATA: {
                    ViUInt16 size = 0;
                    const ViStatus st = rpc([&](int32_t* p) {
                        Remote_viGetAttrUInt16(s->binding(), w1, VI_ATTR_USB_RECV_INTR_SIZE, &size, p);
                    });
                    if (st < VI_SUCCESS || size == 0) return st < VI_SUCCESS ? st : VI_SUCCESS;
                    return rpc([&](int32_t* p) {
                        Remote_viGetAttrAUInt8(s->binding(), kSelPlain, w1, a, size, static_cast<uint8_t*>(v), p);
                    });
                }
                // Each remaining event attribute is read from the server with a getter of its
                // width.
                case VI_ATTR_USB_RECV_INTR_SIZE: case VI_ATTR_SIGP_STATUS_ID: return rpc([&](int32_t* p) { Remote_viGetAttrUInt16(s->binding(), w1, a, static_cast<uint16_t*>(v), p); });
                case VI_ATTR_GPIB_RECV_CIC_STATE: case 0x3FFF409C: return rpc([&](int32_t* p) { Remote_viGetAttrBool(s->binding(), w1, a, static_cast<uint16_t*>(v), p); });
                case VI_ATTR_RECV_TRIG_ID: case 0x3FFF4037: case VI_ATTR_RECV_INTR_LEVEL: case VI_ATTR_PXI_RECV_INTR_SEQ:
                    return rpc([&](int32_t* p) { Remote_viGetAttrInt16(s->binding(), w1, a, static_cast<int16_t*>(v), p); });
                case VI_ATTR_INTR_STATUS_ID: case VI_ATTR_RET_COUNT_32: case 0x3FFF4038: case VI_ATTR_PXI_RECV_INTR_DATA:
                    return rpc([&](int32_t* p) { Remote_viGetAttrUInt32(s->binding(), w1, a, static_cast<uint32_t*>(v), p); });
                case VI_ATTR_STATUS: return rpc([&](int32_t* p) { Remote_viGetAttrInt32(s->binding(), w1, a, static_cast<int32_t*>(v), p); });
                case VI_ATTR_RET_COUNT_64: return rpc([&](int32_t* p) { Remote_viGetAttrUInt64(s->binding(), kSelPlain, w1, a, static_cast<uint64_t*>(v), p); });
                default: return VI_ERROR_NSUP_ATTR;
            }
        }
        // Departs from answering the record's words: a completion whose text gave no count has none to give.
        if (info != nullptr && info->noCount && (a == VI_ATTR_RET_COUNT_32 || a == VI_ATTR_RET_COUNT_64))
            return kNoCount;
        // u16 and u32 write the value in the caller's width and return success.
        auto u16 = [&](ViUInt32 x) { *static_cast<ViUInt16*>(v) = static_cast<ViUInt16>(x); return VI_SUCCESS; };
        auto u32 = [&](ViUInt32 x) { *static_cast<ViUInt32*>(v) = x; return VI_SUCCESS; };
        switch (a) {
            case VI_ATTR_EVENT_TYPE: return u32(t);
            case VI_ATTR_OPER_NAME:
                if (t != VI_EVENT_IO_COMPLETION) break;
                qv::carriol::CCarriolResourceSesn::copyText(v, info ? info->opName : "");
                return VI_SUCCESS;
            case VI_ATTR_USB_RECV_INTR_DATA:
                if (t != VI_EVENT_USB_INTR) break;
                // Here w1 is the size the event thread stored, clamped to kMaxUsbIntrData when the
                // data was fetched. A nonzero size with no buffer means the fetch failed, and
                // VI_ERROR_ALLOC is returned.
                if (w1 == 0) return VI_SUCCESS;
                if (info == nullptr || info->buffer == nullptr) return VI_ERROR_ALLOC;
                std::memcpy(v, info->buffer, w1);
                return VI_SUCCESS;
            case VI_ATTR_USB_RECV_INTR_SIZE: if (t == VI_EVENT_USB_INTR) return u16(w1); break;
            case VI_ATTR_GPIB_RECV_CIC_STATE: if (t == VI_EVENT_GPIB_CIC) return u16(w1); break;
            case VI_ATTR_SIGP_STATUS_ID: if (t == VI_EVENT_VXI_SIGP) return u16(w1); break;
            case 0x3FFF409C: if (t == VI_EVENT_VXI_SIGP) return u16(w2); break;
            case VI_ATTR_PXI_RECV_INTR_DATA: if (t == VI_EVENT_PXI_INTR) return u32(w1); break;
            case VI_ATTR_PXI_RECV_INTR_SEQ: if (t == VI_EVENT_PXI_INTR) return u16(w2); break;
            case VI_ATTR_RECV_TRIG_ID: if (t == VI_EVENT_TRIG) return u16(w2); break;
            case 0x3FFF4037: if (t == 0xBFFF200F) return u16(w2); break;
            case 0x3FFF4038: if (t == 0xBFFF200F) return u32(w1); break;
            case VI_ATTR_RECV_INTR_LEVEL: if (t == VI_EVENT_VXI_VME_INTR) return u16(w2); break;
            case VI_ATTR_INTR_STATUS_ID: if (t == VI_EVENT_VXI_VME_INTR) return u32(w1); break;
            case VI_ATTR_JOB_ID: if (t == VI_EVENT_IO_COMPLETION) return u32(rec->jobId); break;
            case VI_ATTR_STATUS:
                if (t == VI_EVENT_IO_COMPLETION || t == VI_EVENT_USB_INTR) return u32(static_cast<ViUInt32>(rec->status));
                break;
            case VI_ATTR_RET_COUNT_32: if (t == VI_EVENT_IO_COMPLETION) return u32(w1); break;
            case VI_ATTR_BUFFER:
                if (t != VI_EVENT_IO_COMPLETION) break;
                // The event's own job's buffer, which its count is of: a job started since has another.
                *static_cast<ViUInt64*>(v) = info ? reinterpret_cast<uintptr_t>(info->jobBuffer) : 0;
                return VI_SUCCESS;
            // Joins the two words: w1 0x10 and w2 1 give 0x100000010.
            case VI_ATTR_RET_COUNT_64:
                if (t != VI_EVENT_IO_COMPLETION) break;
                *static_cast<ViUInt64*>(v) = (ViUInt64(w2) << 32) | w1;
                return VI_SUCCESS;
            default: break;
        }
        return VI_ERROR_NSUP_ATTR;
    });
}

// Fills CRemoteVisaSesn::sm_vtbl, which open passes to visaSetSessionInfo; a session opened before
// this runs gets a null table.
ViStatus RegisterSessionTable() {
    using S = CCarriolSesn;
    static const qv::carriol::tOperRow rows[] = {
        QV_CARRIOL_OPER(S, Close), QV_CARRIOL_OPER(S, GetAttribute), QV_CARRIOL_OPER(S, SetAttribute),
        QV_CARRIOL_OPER(S, Terminate), QV_CARRIOL_OPER(S, EnableEvent), QV_CARRIOL_OPER(S, DisableEvent),
        QV_CARRIOL_OPER(S, WaitOnEvent), QV_CARRIOL_OPER(S, DiscardEvents), QV_CARRIOL_OPER(S, Lock),
        QV_CARRIOL_OPER(S, Unlock), QV_CARRIOL_OPER(S, Write), QV_CARRIOL_OPER(S, WriteAsync),
        QV_CARRIOL_OPER(S, Read), QV_CARRIOL_OPER(S, ReadAsync), QV_CARRIOL_OPER(S, AssertTrigger),
        QV_CARRIOL_OPER(S, ReadSTB), QV_CARRIOL_OPER(S, Clear), QV_CARRIOL_OPER(S, SetBuf), QV_CARRIOL_OPER(S, Flush),
        QV_CARRIOL_OPER(S, In8), QV_CARRIOL_OPER(S, In16), QV_CARRIOL_OPER(S, In32), QV_CARRIOL_OPER(S, In64),
        QV_CARRIOL_OPER(S, Out8), QV_CARRIOL_OPER(S, Out16), QV_CARRIOL_OPER(S, Out32), QV_CARRIOL_OPER(S, Out64),
        QV_CARRIOL_OPER(S, In8Ex), QV_CARRIOL_OPER(S, In16Ex), QV_CARRIOL_OPER(S, In32Ex), QV_CARRIOL_OPER(S, In64Ex),
        QV_CARRIOL_OPER(S, Out8Ex), QV_CARRIOL_OPER(S, Out16Ex), QV_CARRIOL_OPER(S, Out32Ex), QV_CARRIOL_OPER(S, Out64Ex),
        QV_CARRIOL_OPER(S, MoveIn8), QV_CARRIOL_OPER(S, MoveIn16), QV_CARRIOL_OPER(S, MoveIn32), QV_CARRIOL_OPER(S, MoveIn64),
        QV_CARRIOL_OPER(S, MoveOut8), QV_CARRIOL_OPER(S, MoveOut16), QV_CARRIOL_OPER(S, MoveOut32), QV_CARRIOL_OPER(S, MoveOut64),
        QV_CARRIOL_OPER(S, MoveIn8Ex), QV_CARRIOL_OPER(S, MoveIn16Ex), QV_CARRIOL_OPER(S, MoveIn32Ex), QV_CARRIOL_OPER(S, MoveIn64Ex),
        QV_CARRIOL_OPER(S, MoveOut8Ex), QV_CARRIOL_OPER(S, MoveOut16Ex), QV_CARRIOL_OPER(S, MoveOut32Ex), QV_CARRIOL_OPER(S, MoveOut64Ex),
        QV_CARRIOL_OPER(S, Move), QV_CARRIOL_OPER(S, MoveEx), QV_CARRIOL_OPER(S, MapAddress), QV_CARRIOL_OPER(S, MapAddressEx),
        QV_CARRIOL_OPER(S, UnmapAddress), QV_CARRIOL_OPER(S, Peek8), QV_CARRIOL_OPER(S, Peek16), QV_CARRIOL_OPER(S, Peek32),
        QV_CARRIOL_OPER(S, Peek64), QV_CARRIOL_OPER(S, Poke8), QV_CARRIOL_OPER(S, Poke16), QV_CARRIOL_OPER(S, Poke32),
        QV_CARRIOL_OPER(S, Poke64), QV_CARRIOL_OPER(S, MemAlloc), QV_CARRIOL_OPER(S, MemFree), QV_CARRIOL_OPER(S, MemAllocEx),
        QV_CARRIOL_OPER(S, MemFreeEx), QV_CARRIOL_OPER(S, GpibControlREN), QV_CARRIOL_OPER(S, GpibControlATN),
        QV_CARRIOL_OPER(S, GpibSendIFC), QV_CARRIOL_OPER(S, GpibCommand), QV_CARRIOL_OPER(S, GpibPassControl),
        QV_CARRIOL_OPER(S, VxiCommandQuery), QV_CARRIOL_OPER(S, PxiReserveTriggers), QV_CARRIOL_OPER(S, MapTrigger),
        QV_CARRIOL_OPER(S, UnmapTrigger), QV_CARRIOL_OPER(S, AssertUtilSignal), QV_CARRIOL_OPER(S, AssertIntrSignal),
        QV_CARRIOL_OPER(S, UsbControlOut), QV_CARRIOL_OPER(S, UsbControlIn),
    };
    return qv::carriol::RegisterTable("QvViRpc C++ RemoteVisaSesn Vector Table", rows, std::size(rows),
                                      &CRemoteVisaSesn::sm_vtbl);
}

// Fills CRemoteEvent::sm_vtbl, which open passes to visaSupportEvents for the server's event
// types.
ViStatus RegisterEventTable() {
    static const qv::carriol::tOperRow eventRows[] = {
        {"viClose", reinterpret_cast<visaProc>(&CRemoteEvent::viClose)},
        {"viGetAttribute", reinterpret_cast<visaProc>(&CRemoteEvent::viGetAttribute)},
    };
    return qv::carriol::RegisterTable("QV-Carriol for RPC EventLists", eventRows, std::size(eventRows),
                                      &CRemoteEvent::sm_vtbl);
}

// Builds the session object and runs its open inside Barrier; the binding goes with the object.
ViStatus OpenRemoteSession(ViSession vi, handle_t binding, const tRemoteName& name, ViAccessMode mode,
                           ViUInt32 openTimeout) {
    return qv::carriol::Barrier([&]() -> ViStatus {
        auto* s = new CRemoteVisaSesn(vi);
        const ViStatus st = s->open(binding, name, mode, openTimeout);
        // A failed open leaves neither the object nor its connection.
        if (st < VI_SUCCESS) delete s;
        return st;
    });
}

}  // namespace remotelink
