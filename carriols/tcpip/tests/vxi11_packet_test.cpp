/*
 * Checks the byte layout of the VXI-11 packet class: record marking, the RPC call header, XDR
 * padding, reply-header parsing, and the bounds on both building and extracting. The helpers write
 * replies straight into the wire buffer and mark them received, so each test drives ResetRead and
 * the extraction operators without a network.
 */
#include "TcpipVxi11Packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace qvvisa::tcpip {
namespace {

// Copies n wire bytes starting at `from`. The record mark sits at offset 0 and the call header
// starts at 4.
std::vector<ViUInt8> bytes(CVxi11Packet& p, ViUInt32 from, ViUInt32 n) {
    return std::vector<ViUInt8>(p.wire() + from, p.wire() + from + n);
}

// Writes the word big-endian, the order in which XDR words go on the wire.
void putWord(ViUInt8* at, ViUInt32 v) {
    at[0] = static_cast<ViUInt8>(v >> 24);
    at[1] = static_cast<ViUInt8>(v >> 16);
    at[2] = static_cast<ViUInt8>(v >> 8);
    at[3] = static_cast<ViUInt8>(v);
}

// Writes a reply into the packet as if received: record mark, then words.
void receive(CVxi11Packet& p, std::vector<ViUInt32> words, bool last = true) {
    // Only the payload after the record mark counts: three words give len 12, and SetReceived
    // takes the same count.
    const ViUInt32 len = static_cast<ViUInt32>(words.size() * 4);
    // The top bit marks the last fragment, and the low 31 bits hold the payload length.
    putWord(p.wire(), len | (last ? 0x80000000u : 0));
    for (size_t i = 0; i < words.size(); ++i) putWord(p.wire() + 4 + i * 4, words[i]);
    p.SetReceived(len);
}

TEST(Vxi11Packet, CreateLinkCallLayout) {
    CVxi11Packet p(kProcCreateLink, kProgDeviceCore, 1);
    EXPECT_EQ(p.GetRpcNum(), 10u);
    EXPECT_EQ(p.GetChannelNum(), 0x0607AFu);
    p << ViUInt32{7} << ViUInt32{0} << ViUInt32{0} << "inst0";
    ASSERT_TRUE(p.ok());
    // 68 = 4 for the mark, 40 for the header, 12 for three words and 12 for "inst0" (a 4-byte
    // length, 5 bytes and 3 of padding). The mark holds 64 with the last-fragment bit set.
    EXPECT_EQ(p.PrepareWrite(true), 68u);
    EXPECT_EQ(bytes(p, 0, 4), (std::vector<ViUInt8>{0x80, 0x00, 0x00, 0x40}));
    // xid, CALL, RPC version 2, program, version, procedure, two empty auths.
    const ViUInt32 xid = p.GetXid();
    const std::vector<ViUInt8> header = bytes(p, 4, 40);
    std::vector<ViUInt8> want(40, 0);
    putWord(want.data(), xid);
    putWord(want.data() + 8, 2);
    putWord(want.data() + 12, 0x0607AF);
    putWord(want.data() + 16, 1);
    putWord(want.data() + 20, 10);
    EXPECT_EQ(header, want);
    // Offset 56 skips the mark, the header and the three parameter words.
    EXPECT_EQ(bytes(p, 44 + 12, 12),
              (std::vector<ViUInt8>{0, 0, 0, 5, 'i', 'n', 's', 't', '0', 0, 0, 0}));
    // Building again starts over at the parameters with the same header.
    p.ResetWrite();
    p << ViUInt32{1};
    // One word gives 4 + 40 + 4 = 48. Without `last`, the mark holds just 0x2C = 44.
    EXPECT_EQ(p.PrepareWrite(false), 48u);
    EXPECT_EQ(bytes(p, 0, 4), (std::vector<ViUInt8>{0, 0, 0, 0x2C}));
    EXPECT_EQ(p.GetXid(), xid);
}

TEST(Vxi11Packet, OpaquePaddingAndRoundTrip) {
    CVxi11Packet p(kProcDeviceWrite, kProgDeviceCore, 1);
    char data[] = "abcdef";
    p << ViUInt32{6} << CCountedBuf{data, 6};
    // CCountedBuf writes no length of its own; the count is the preceding word at 44..47. The six
    // bytes start at 48 and are padded to 8.
    EXPECT_EQ(p.PrepareWrite(true), 4u + 40u + 4u + 8u);
    EXPECT_EQ(bytes(p, 48, 8), (std::vector<ViUInt8>{'a', 'b', 'c', 'd', 'e', 'f', 0, 0}));

    // Read it back as an incoming call.
    p.SetReceived(40 + 12);
    bool last = false;
    ViUInt32 len = 0;
    ASSERT_EQ(p.ResetRead(false, false, &last, &len), VI_SUCCESS);
    EXPECT_TRUE(last);
    EXPECT_EQ(len, 52u);
    ViUInt32 count = 0;
    char out[7] = {};
    p >> count >> CCountedBuf{out, count};
    EXPECT_TRUE(p.ok());
    EXPECT_STREQ(out, "abcdef");
    // Remaining is 0 only if extraction also stepped over the two padding bytes.
    EXPECT_EQ(p.Remaining(), 0u);
}

TEST(Vxi11Packet, ReplyHeaderStatuses) {
    struct Case {
        const char* what;
        bool sameXid;
        std::vector<ViUInt32> afterXid;  // message type onwards
        ViStatus want;
    };
    // After the xid, each case follows the RPC reply: message type, then reply status (0 accepted,
    // 1 denied). An accepted reply continues with verifier flavor, verifier length and body,
    // accept status, then results. A denied reply carries a reject status and its details instead.
    const std::vector<Case> cases = {
        {"accepted, success", true, {1, 0, 0, 0, 0, 42}, VI_SUCCESS},
        {"other transaction", false, {1, 0, 0, 0, 0}, VI_ERROR_INV_PROT},
        {"a call, not a reply", true, {0, 0, 0, 0, 0}, VI_ERROR_INV_PROT},
        {"denied: auth error", true, {1, 1, 1, 0}, VI_ERROR_NPERMISSION},
        {"denied: rpc mismatch", true, {1, 1, 0, 2, 2}, VI_ERROR_INV_PROT},
        {"prog unavail", true, {1, 0, 0, 0, 1}, VI_ERROR_INV_PROT},
        {"prog mismatch", true, {1, 0, 0, 0, 2, 1, 1}, VI_ERROR_INV_PROT},
        {"proc unavail", true, {1, 0, 0, 0, 3}, VI_ERROR_NSUP_OPER},
        {"garbage args", true, {1, 0, 0, 0, 4}, VI_ERROR_INV_PARAMETER},
        {"system error", true, {1, 0, 0, 0, 5}, VI_ERROR_SYSTEM_ERROR},
        {"unknown accept status", true, {1, 0, 0, 0, 9}, VI_ERROR_INV_PROT},
        {"verifier body skipped", true, {1, 0, 1, 8, 0xAAAAAAAA, 0xBBBBBBBB, 0, 42}, VI_SUCCESS},
        {"cut short", true, {1, 0}, VI_ERROR_INV_PROT},
        {"verifier too long", true, {1, 0, 1, 0x10000, 0}, VI_ERROR_INV_PROT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CVxi11Packet p(kProcDeviceReadStb, kProgDeviceCore, 1);
        std::vector<ViUInt32> words{c.sameXid ? p.GetXid() : p.GetXid() + 1};
        words.insert(words.end(), c.afterXid.begin(), c.afterXid.end());
        receive(p, words);
        EXPECT_EQ(p.ResetRead(true, true, nullptr, nullptr), c.want);
        if (c.want == VI_SUCCESS) {
            ViUInt32 result = 0;
            // On success the read position rests on the first result word, so 42 comes out next.
            p >> result;
            EXPECT_EQ(result, 42u);
        }
    }
}

TEST(Vxi11Packet, IncomingCallLengthIsChecked) {
    for (ViUInt32 len : {0u, 8193u, 0x7FFFFFFFu}) {
        CVxi11Packet p(kProcDeviceIntrSrq, kProgDeviceIntr, 1);
        // Zero, one past 8192, and the largest 31-bit length are each rejected, even with the
        // last-fragment bit set.
        putWord(p.wire(), len | 0x80000000u);
        p.SetReceived(0);
        EXPECT_EQ(p.ResetRead(false, false, nullptr, nullptr), VI_ERROR_INV_PROT) << len;
    }
}

TEST(Vxi11Packet, ExtractionStopsAtReceivedBytes) {
    CVxi11Packet p(kProcDeviceRead, kProgDeviceCore, 1);
    // The record mark announces far more than arrived.
    receive(p, {p.GetXid(), 1, 0, 0, 0, 0, 0, 0, 100});
    // The mark now announces 0x1000 bytes although only 36 were received, so only the received
    // count can bound extraction.
    putWord(p.wire(), 0x80001000u);
    ASSERT_EQ(p.ResetRead(true, true, nullptr, nullptr), VI_SUCCESS);
    ViUInt32 error = 0, reason = 0, len = 0;
    p >> error >> reason >> len;
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(len, 100u);
    std::vector<char> out(len, 'x');
    p >> CCountedBuf{out.data(), len};
    EXPECT_FALSE(p.ok());
    EXPECT_EQ(out[0], 'x');  // nothing copied from beyond the received bytes
    ViUInt32 more = 7;
    // Once failed, the packet stays failed and each further extraction yields 0.
    p >> more;
    EXPECT_EQ(more, 0u);
}

TEST(Vxi11Packet, InsertionNeverOverflows) {
    CVxi11Packet p(kProcDeviceWrite, kProgDeviceCore, 1);
    std::vector<char> big(CVxi11Packet::kWireSize, 'a');
    // kWireSize bytes cannot fit beside the header, so insertion stops and sets the failed state.
    p << CCountedBuf{big.data(), static_cast<ViUInt32>(big.size())};
    EXPECT_FALSE(p.ok());
    p.ResetWrite();
    // The largest chunk a write sends fits, with its call header.
    p << ViUInt32{1} << ViUInt32{2} << ViUInt32{3} << ViUInt32{8} << ViUInt32{8128}
      << CCountedBuf{big.data(), 8128};
    EXPECT_TRUE(p.ok());
    // 4 + 40 + five words (20) + 8128 = 8192 bytes.
    EXPECT_EQ(p.PrepareWrite(true), 4u + 40u + 20u + 8128u);
}

}  // namespace
}  // namespace qvvisa::tcpip
