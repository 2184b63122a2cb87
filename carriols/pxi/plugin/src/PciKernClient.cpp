// The command client of the VISA PCI kernel extension: one function per
// command, each a packed request and reply over the shared command socket.
#include <cstring>

#include "PciKern.h"

// These are set and cleared only together by LoadPciKernel and UnloadPciKernel; every command
// reads the socket through kernCall.
iLib* s_hPciKernel = nullptr;
iLibSocket* g_pPciSocket = nullptr;

namespace {

// What a command answers while no socket is loaded: the code the extension
// gives for a device it does not know, so the caller sees its link to the
// device gone (VI_ERROR_CONN_LOST once translated).
constexpr int32_t kKernNoSocket = kPalErrNotFound;
// At most this many data bytes travel inside a request or reply.
constexpr uint64_t kKernInlineBytes = 8;

// One command; the transport status (negative: the command did not run).
int32_t kernCall(uint32_t command, void* request, uint32_t requestSize, void* reply, uint32_t replySize) {
    // The socket is read once so that the null check and the call use the same pointer.
    iLibSocket* socket = g_pPciSocket;
    if (socket == nullptr) return kKernNoSocket;
    uint32_t used = 0;
    // The socket writes the transport status here; the byte count it reports is not used.
    int32_t status = 0;
    (*socket)(request, requestSize, reply, replySize, &used, command, 0, &status);
    return status;
}

// Request and reply sizes come from their types, so each fixed-size command can only send and
// accept its own record.
template <class Request, class Reply>
int32_t kernCall(uint32_t command, Request& request, Reply& reply) {
    return kernCall(command, &request, sizeof request, &reply, sizeof reply);
}

// Commands that answer only a status.
template <class Request>
int32_t kernStatusCall(uint32_t command, Request request) {
    tPciStatusReply reply{};
    const int32_t transport = kernCall(command, request, reply);
    // A negative transport status wins, because then the reply was never filled and its zeroed
    // status would read as success.
    return transport < 0 ? transport : reply.status;
}

// width x count of an inline transfer, or false when it exceeds the record.
bool kernInlineSize(uint64_t width, uint64_t count, uint64_t& bytes) {
    // Each factor is bounded before the product is formed, so the product cannot overflow. Width 2
    // x count 4 passes with 8 bytes; width 8 x count 2 gives 16 and is refused.
    if (width > kKernInlineBytes || count > kKernInlineBytes || width * count > kKernInlineBytes) return false;
    bytes = width * count;
    return true;
}

// Buffers and strings go to the kernel by user address, not inline, so they must stay valid until
// the command returns.
uint64_t kernAddress(const void* p) { return reinterpret_cast<uintptr_t>(p); }

int32_t kernName(uint32_t command, uint32_t handle, char* name) {
    tPciHandleRequest request{handle};
    tPciNameReply reply{};
    const int32_t transport = kernCall(command, request, reply);
    // The last byte is forced to NUL so strlen stays inside the record. After a failed transport
    // the zeroed reply copies an empty string, and the caller's buffer needs room for the whole
    // record text.
    reply.text[sizeof reply.text - 1] = 0;
    if (name != nullptr) std::memcpy(name, reply.text, std::strlen(reply.text) + 1);
    return transport < 0 ? transport : reply.status;
}

}  // namespace

// The reply is variable length: the fixed head plus one u32 per location, so capacity 4 asks for
// sizeof(tPciFindResourceData) + 16 bytes; the caller must supply that much.
int32_t kernelInstrFindResources(uint32_t capacity, uint32_t userOnly, tPciFindResourceData* reply) {
    if (reply == nullptr) return kPalErrNullOrUnregistered;
    // The reply length is a u32: a capacity it cannot hold is refused.
    if (capacity > (UINT32_MAX - sizeof(tPciFindResourceData)) / sizeof(uint32_t)) return kPalErrValueRange;
    tPciFindResourcesRequest request{0, capacity, userOnly};
    // The head is cleared so a failed transport leaves a count of 0 rather than stale data.
    reply->status = 0;
    reply->count = 0;
    const int32_t transport =
        kernCall(kPciCmdInstrFindResources, &request, sizeof request, reply,
                 static_cast<uint32_t>(sizeof(tPciFindResourceData) + sizeof(uint32_t) * capacity));
    return transport < 0 ? transport : reply->status;
}

int32_t kernelInstrOpenDevice(uint16_t bus, uint16_t device, uint16_t function, uint32_t* handle, tPciDeviceInfo* info,
                              tPciDeviceAddrSpacesInfo* spaces) {
    tPciOpenDeviceRequest request{bus, device, function};
    tPciOpenDeviceReply reply{};
    // The handle starts at the no-handle marker, so a reply that fails before setting it gives the
    // caller a value the destructor will not close.
    reply.handle = 0xFFFFFFFFu;
    const int32_t transport = kernCall(kPciCmdInstrOpenDevice, request, reply);
    if (transport < 0) return transport;
    // Outputs are copied whenever the transport worked, even when the reply status is an error.
    if (handle != nullptr) *handle = reply.handle;
    if (info != nullptr) *info = reply.info;
    if (spaces != nullptr) *spaces = reply.spaces;
    return reply.status;
}

int32_t kernelInstrCloseDevice(uint32_t handle) {
    return kernStatusCall(kPciCmdInstrCloseDevice, tPciHandleRequest{handle});
}

int32_t kernelInstrGetManfName(uint32_t handle, char* name) { return kernName(kPciCmdInstrGetManfName, handle, name); }

int32_t kernelInstrGetModelName(uint32_t handle, char* name) {
    return kernName(kPciCmdInstrGetModelName, handle, name);
}

int32_t kernelAddSequencesToInterruptHandler(uint32_t handle, const char* isThisMine, uint32_t isThisMineLength,
                                             const char* howToSquelch, uint32_t howToSquelchLength,
                                             uint32_t pairIndex) {
    // Both sequences go by address and explicit length; pairIndex places them in the handler's
    // slot.
    return kernStatusCall(kPciCmdAddSequencesToInterruptHandler,
                          tPciAddSequencesRequest{handle, isThisMineLength, kernAddress(isThisMine),
                                                  kernAddress(howToSquelch), howToSquelchLength, pairIndex});
}

int32_t kernelInstallEmergencyHandler(uint32_t handle, const char* text, uint32_t length) {
    return kernStatusCall(kPciCmdInstallEmergencyHandler,
                          tPciInstallEmergencyRequest{handle, length, kernAddress(text)});
}

int32_t kernelRemoveEmergencyHandler(uint32_t handle) {
    return kernStatusCall(kPciCmdRemoveEmergencyHandler, tPciHandleRequest{handle});
}

int32_t kernelMemaccMemFree(uint64_t busAddress) {
    return kernStatusCall(kPciCmdMemaccMemFree, tPciMemaccFreeRequest{busAddress});
}

int32_t kernelMemaccMapAddress(uint64_t busAddress, uint64_t size, void** userAddress) {
    tPciMemaccMapRequest request{size, busAddress};
    tPciAddressReply reply{};
    const int32_t transport = kernCall(kPciCmdMemaccMapAddress, request, reply);
    if (transport < 0) return transport;
    // The reply carries the mapped user address as a 64-bit number, turned back into a pointer
    // here.
    if (userAddress != nullptr) *userAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(reply.address));
    return reply.status;
}

int32_t kernelMemaccUnmapAddress(void* userAddress) {
    return kernStatusCall(kPciCmdMemaccUnmapAddress, tPciMemaccUnmapRequest{kernAddress(userAddress)});
}

int32_t kernelMemaccGetPreallocSetting(uint16_t* setting) {
    tPciPreallocReply reply{};
    // This command sends no request body, only a reply to fill.
    const int32_t transport = kernCall(kPciCmdMemaccGetPreallocSetting, nullptr, 0, &reply, sizeof reply);
    if (transport < 0) return transport;
    if (setting != nullptr) *setting = reply.setting;
    return reply.status;
}

int32_t kernelMemaccMemAlloc(uint64_t size, uint32_t below4GB, uint32_t usePreallocated, uint64_t* busAddress) {
    tPciMemaccAllocRequest request{size, below4GB, usePreallocated};
    tPciAddressReply reply{};
    const int32_t transport = kernCall(kPciCmdMemaccMemAlloc, request, reply);
    if (transport < 0) return transport;
    if (busAddress != nullptr) *busAddress = reply.address;
    return reply.status;
}

int32_t kernelInstallInterruptHandler(uint64_t owner, uint32_t handle, const tMsgQBoundaryHandle& queue,
                                      uint32_t pairCount, void*, void*, uint32_t, uint16_t* handlerExisted) {
    tPciInstallInterruptRequest request{handle, owner, queue, pairCount};
    tPciInstallInterruptReply reply{};
    const int32_t transport = kernCall(kPciCmdInstallInterruptHandler, request, reply);
    if (transport < 0) return transport;
    // existed is non-zero when the kernel already had a handler for the device; callers use it to
    // skip uploading sequences.
    if (handlerExisted != nullptr) *handlerExisted = reply.existed;
    return reply.status;
}

int32_t kernelRemoveInterruptHandler(uint64_t owner, uint32_t handle) {
    return kernStatusCall(kPciCmdRemoveInterruptHandler, tPciCookieRequest{handle, owner});
}

int32_t kernelInstrMapAddress(uint32_t handle, uint64_t owner, uint32_t window, uint64_t offset, uint64_t size,
                              uint32_t* kernelWord, void** userAddress) {
    tPciInstrMapRequest request{handle, window, offset, size, owner};
    tPciInstrMapReply reply{};
    const int32_t transport = kernCall(kPciCmdInstrMapAddress, request, reply);
    if (transport < 0) return transport;
    if (userAddress != nullptr) *userAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(reply.address));
    // The reply's byteSwap word is handed back as the kernel word.
    if (kernelWord != nullptr) *kernelWord = reply.byteSwap;
    return reply.status;
}

int32_t kernelInstrUnmapAddress(uint32_t handle, uint64_t owner) {
    return kernStatusCall(kPciCmdInstrUnmapAddress, tPciCookieRequest{handle, owner});
}

int32_t kernelInstrMoveData(uint32_t handle, uint32_t direction, uint32_t increment, uint32_t window, uint64_t offset,
                            uint32_t width, uint64_t count, uint32_t transferFlags, void* buffer) {
    // Large transfers do not travel inline: the kernel moves data directly to or from the caller's
    // buffer at the address sent.
    return kernStatusCall(kPciCmdInstrMoveData, tPciInstrMoveRequest{handle, direction, window, offset, width, count,
                                                                     increment, transferFlags, kernAddress(buffer)});
}

int32_t kernelMemaccMoveData(uint64_t busAddress, uint32_t direction, uint64_t length, void* buffer) {
    return kernStatusCall(kPciCmdMemaccMoveData,
                          tPciMemaccMoveRequest{busAddress, length, direction, kernAddress(buffer)});
}

int32_t kernelInstrRead(uint32_t handle, uint32_t increment, uint32_t window, uint64_t offset, uint32_t width,
                        uint64_t count, uint32_t transferFlags, void* data) {
    uint64_t bytes = 0;
    if (!kernInlineSize(width, count, bytes)) return kPalErrValueRange;
    // A null buffer is allowed only when nothing is transferred, for example count 0.
    if (data == nullptr && bytes != 0) return kPalErrNullOrUnregistered;
    tPciInstrReadRequest request{handle, window, offset, width, count, increment, transferFlags};
    tPciDataReply reply{};
    const int32_t transport = kernCall(kPciCmdInstrRead, request, reply);
    if (transport < 0) return transport;
    // The inline bytes are copied only on success, so a failed read leaves the caller's buffer
    // untouched.
    if (reply.status >= 0 && bytes != 0) std::memcpy(data, reply.data, bytes);
    return reply.status;
}

int32_t kernelInstrWrite(uint32_t handle, uint32_t increment, uint32_t window, uint64_t offset, uint32_t width,
                         uint64_t count, uint32_t transferFlags, const void* data) {
    uint64_t bytes = 0;
    if (!kernInlineSize(width, count, bytes)) return kPalErrValueRange;
    if (data == nullptr && bytes != 0) return kPalErrNullOrUnregistered;
    // The payload is copied into the request record, so the caller's buffer is not needed after
    // this line.
    tPciInstrWriteRequest request{{handle, window, offset, width, count, increment, transferFlags}, {}};
    if (bytes != 0) std::memcpy(request.data, data, bytes);
    return kernStatusCall(kPciCmdInstrWrite, request);
}

int32_t kernelMemaccRead(uint64_t busAddress, uint64_t length, void* data) {
    // Memory-access reads carry a byte length, not width x count, with the same 8-byte inline
    // limit.
    if (length > kKernInlineBytes) return kPalErrValueRange;
    if (data == nullptr && length != 0) return kPalErrNullOrUnregistered;
    tPciMemaccReadRequest request{busAddress, length};
    tPciDataReply reply{};
    const int32_t transport = kernCall(kPciCmdMemaccRead, request, reply);
    if (transport < 0) return transport;
    if (reply.status >= 0 && length != 0) std::memcpy(data, reply.data, length);
    return reply.status;
}

int32_t kernelMemaccWrite(uint64_t busAddress, uint64_t length, const void* data) {
    if (length > kKernInlineBytes) return kPalErrValueRange;
    if (data == nullptr && length != 0) return kPalErrNullOrUnregistered;
    tPciMemaccWriteRequest request{busAddress, {}, length};
    if (length != 0) std::memcpy(request.data, data, length);
    return kernStatusCall(kPciCmdMemaccWrite, request);
}
