// Codec for connection-oriented DCE 1.1 RPC protocol data units, shared by
// the client runtime and the test server (testing/fakes/remote-visa-server).
// Every read is bounds-checked; integers follow the PDU's own data
// representation.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "qv/platform/qvrpc/rpc.h"

namespace qvrpc {

enum PduType : uint8_t {
    kRequest = 0,
    kResponse = 2,
    kFault = 3,
    kBind = 11,
    kBindAck = 12,
    kBindNak = 13,
    kAlterContext = 14,
    kAlterContextResp = 15,
};
enum PduFlags : uint8_t { kFirstFrag = 0x01, kLastFrag = 0x02, kObjectUuid = 0x80 };

constexpr size_t kHeaderSize = 16;
constexpr size_t kRequestHeaderSize = 24;   // header + alloc_hint, p_cont_id, opnum
constexpr size_t kResponseHeaderSize = 24;  // header + alloc_hint, p_cont_id, cancel_count, pad
constexpr uint16_t kOfferedFragSize = 4280;
constexpr uint8_t kDrepLittle = 0x10;
constexpr uint8_t kDrepBig = 0x00;

// NDR transfer syntax 8a885d04-1ceb-11c9-9fe8-08002b104860 v2.0.
extern const RPC_SYNTAX_IDENTIFIER kNdrSyntax;
// Endpoint mapper interface e1af8308-5d1f-11c9-91a4-08002b14a0fa v3.0.
extern const RPC_SYNTAX_IDENTIFIER kEpmSyntax;
constexpr uint16_t kEpmPort = 135;
constexpr uint16_t kEptMapOpnum = 3;

bool parseUuid(std::string_view text, RPC_UUID& out);
std::string uuidText(const RPC_UUID& u);
bool operator==(const RPC_SYNTAX_IDENTIFIER& a, const RPC_SYNTAX_IDENTIFIER& b);

// Bounds-checked reader over a byte range in one integer byte order.
// A read past the end sets fail() and yields zeros; alignment counts from
// the reader's origin.
class Reader {
public:
    Reader(const uint8_t* data, size_t size, bool bigEndian = false)
        : m_data(data), m_size(size), m_big(bigEndian) {}
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    RPC_UUID uuid();
    const uint8_t* bytes(size_t n);  // nullptr (and fail) when short
    void align(size_t a);
    void skip(size_t n) { (void)bytes(n); }
    size_t pos() const { return m_pos; }
    size_t left() const { return m_size - m_pos; }
    bool fail() const { return m_fail; }
    bool bigEndian() const { return m_big; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    bool m_big;
    bool m_fail = false;
};

// Appending writer; alignment counts from byte `origin` of the buffer.
class Writer {
public:
    explicit Writer(std::vector<uint8_t>& out, bool bigEndian = false, size_t origin = 0)
        : m_out(out), m_big(bigEndian), m_origin(origin) {}
    void u8(uint8_t v) { m_out.push_back(v); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void uuid(const RPC_UUID& u);
    void bytes(const void* p, size_t n);
    void align(size_t a);
    size_t size() const { return m_out.size(); }

private:
    std::vector<uint8_t>& m_out;
    bool m_big;
    size_t m_origin;
};

struct Header {
    uint8_t ptype = 0;
    uint8_t flags = 0;
    uint8_t drep[4] = {kDrepLittle, 0, 0, 0};
    uint16_t fragLength = 0;
    uint16_t authLength = 0;
    uint32_t callId = 0;
    bool bigEndian() const { return (drep[0] & 0xF0) == 0; }
};

// Parses the common header (version 5.0). False when the bytes are not one.
bool decodeHeader(const uint8_t* p, Header& h);
// Appends a header; fragLength is patched later with patchFragLength.
void encodeHeader(std::vector<uint8_t>& out, const Header& h);
void patchFragLength(std::vector<uint8_t>& pdu, size_t start, bool bigEndian);

// One presentation context offered in bind / alter_context.
struct PresContext {
    uint16_t id = 0;
    RPC_SYNTAX_IDENTIFIER abstract{};
    std::vector<RPC_SYNTAX_IDENTIFIER> transfer;
};
struct BindBody {
    uint16_t maxXmit = kOfferedFragSize;
    uint16_t maxRecv = kOfferedFragSize;
    uint32_t assocGroup = 0;
    std::vector<PresContext> contexts;
};
void encodeBind(std::vector<uint8_t>& out, const BindBody& b, bool bigEndian = false);
bool decodeBind(Reader& r, BindBody& b);

struct BindResult {
    uint16_t result = 0;  // 0 accepted, 2 provider rejection
    uint16_t reason = 0;
    RPC_SYNTAX_IDENTIFIER transfer{};
};
struct BindAckBody {
    uint16_t maxXmit = 0;
    uint16_t maxRecv = 0;
    uint32_t assocGroup = 0;
    std::string secondaryAddr;
    std::vector<BindResult> results;
};
void encodeBindAck(std::vector<uint8_t>& out, const BindAckBody& b, bool bigEndian = false);
bool decodeBindAck(Reader& r, BindAckBody& b);

// One whole PDU: header, then body. Builds a PDU in `out` (cleared).
void buildPdu(std::vector<uint8_t>& out, uint8_t ptype, uint8_t flags, uint32_t callId,
              const std::vector<uint8_t>& body, bool bigEndian = false);

// Endpoint-mapper towers (5 floors: interface, NDR, 0x0b, TCP port, IPv4).
std::vector<uint8_t> buildTower(const RPC_SYNTAX_IDENTIFIER& iface, uint16_t port, uint32_t ipv4);
// Finds the interface and TCP port of a tower; false when it is not one.
bool parseTower(const uint8_t* p, size_t n, RPC_SYNTAX_IDENTIFIER& iface, uint16_t& port);

}  // namespace qvrpc
