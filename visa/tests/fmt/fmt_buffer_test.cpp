/*
 * Tests the buffering layer beneath the formatted entries by calling bufWriteBody, bufReadBody,
 * sprintBody and a session's io.flush and io.setBuf directly. A test::Session pairs the session's
 * buffer state (s.bufs) with a ScriptedDevice (s.dev). Results are checked both through the buffer
 * pointers and sizes and through what the device recorded: pieces sent with their END flag,
 * requested read sizes, flush masks received and replies still pending.
 */
#include "qv/visa/fmt/fmt_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv/visa/fmt/fmt_engine.h"
#include "scripted_device.h"

namespace qvfmt {
namespace {

using test::Sent;
using test::Session;

TEST(FmtBuffer, BufWriteSendsFullBuffersWithoutEndAndKeepsTheRest) {
  Session s;
  const std::string data(5000, 'x');
  ViUInt32 ret = 0;
  ASSERT_EQ(VI_SUCCESS, bufWriteBody(s.io, data.data(), 5000, &ret));
  EXPECT_EQ(5000u, ret);
  ASSERT_EQ(1u, s.dev.sent.size());
  EXPECT_EQ((Sent{std::string(4096, 'x'), false}), s.dev.sent[0]);
  // 5000 - 4096 = 904 bytes stay between wrBuf and wrCur.
  EXPECT_EQ(904, s.bufs.wrCur - s.bufs.wrBuf);
  EXPECT_EQ(VI_TRUE, s.dev.sendEnd);  // the no-END flush put the setting back
  ASSERT_EQ(VI_SUCCESS, s.io.flush(VI_WRITE_BUF, FMT_SEND_END_KEEP));
  EXPECT_EQ((Sent{std::string(904, 'x'), true}), s.dev.sent[1]);
}

TEST(FmtBuffer, FlushOnAccessAndUnbufferedWrites) {
  Session s;
  // In this mode, each call's data goes to the device with END at the end of the call, with no
  // explicit flush.
  s.bufs.wrBufOperMode = VI_FLUSH_ON_ACCESS;
  ViUInt32 ret = 0;
  ASSERT_EQ(VI_SUCCESS, bufWriteBody(s.io, "abc", 3, &ret));
  EXPECT_EQ((std::vector<Sent>{{"abc", true}}), s.dev.sent);
  // Size 0: each piece goes straight to the device.
  Session u;
  ASSERT_EQ(VI_SUCCESS, u.io.setBuf(VI_WRITE_BUF, 0));
  ASSERT_EQ(VI_SUCCESS, bufWriteBody(u.io, "de", 2, &ret));
  ASSERT_EQ(VI_SUCCESS, bufWriteBody(u.io, "f", 1, &ret));
  EXPECT_EQ((std::vector<Sent>{{"de", true}, {"f", true}}), u.dev.sent);
}

TEST(FmtBuffer, FailedWriteStillEmptiesTheBuffer) {
  Session s;
  ViUInt32 ret = 0;
  ASSERT_EQ(VI_SUCCESS, bufWriteBody(s.io, "abc", 3, &ret));
  s.dev.writeStatus = VI_ERROR_TMO;
  EXPECT_EQ(VI_ERROR_TMO, s.io.flush(VI_WRITE_BUF, FMT_SEND_END_KEEP));
  EXPECT_EQ(s.bufs.wrBuf, s.bufs.wrCur);
  s.dev.writeStatus = VI_SUCCESS;
  // The device recorded only the failed write: the buffer was reset anyway, so this flush has
  // nothing left to send.
  EXPECT_EQ(VI_SUCCESS, s.io.flush(VI_WRITE_BUF, FMT_SEND_END_KEEP));
  EXPECT_EQ(1u, s.dev.sent.size());  // nothing left to send
}

TEST(FmtBuffer, BufReadCountsAndMessageEnd) {
  Session s;
  s.dev.reply("0123456789");
  char buf[16] = {};
  ViUInt32 ret = 99;
  // A zero count reports max-count with ret 0. Four of ten bytes also reports max-count, since the
  // request was filled. The next read takes the remaining six and returns VI_SUCCESS, because the
  // message ended.
  EXPECT_EQ(VI_SUCCESS_MAX_CNT, bufReadBody(s.io, buf, 0, &ret));
  EXPECT_EQ(0u, ret);
  EXPECT_EQ(VI_SUCCESS_MAX_CNT, bufReadBody(s.io, buf, 4, &ret));
  EXPECT_EQ(4u, ret);
  EXPECT_EQ(VI_SUCCESS, bufReadBody(s.io, buf + 4, 10, &ret));
  EXPECT_EQ(6u, ret);
  EXPECT_STREQ("0123456789", buf);
}

TEST(FmtBuffer, BufReadTimeoutHandsOverWhatArrived) {
  Session s;
  s.dev.reply("abc", VI_ERROR_TMO);
  char buf[16] = {};
  ViUInt32 ret = 0;
  EXPECT_EQ(VI_ERROR_TMO, bufReadBody(s.io, buf, 10, &ret));
  EXPECT_EQ(3u, ret);
  EXPECT_STREQ("abc", buf);
  // The buffer was left empty: the next read starts a new device read.
  s.dev.reply("d");
  EXPECT_EQ(VI_SUCCESS, bufReadBody(s.io, buf, 10, &ret));
  EXPECT_EQ(1u, ret);
}

TEST(FmtBuffer, BufReadAcrossRefillsAndUnbuffered) {
  Session s;
  ASSERT_EQ(VI_SUCCESS, s.io.setBuf(VI_READ_BUF, 4));
  s.dev.reply("0123456789");
  char buf[16] = {};
  ViUInt32 ret = 0;
  EXPECT_EQ(VI_SUCCESS, bufReadBody(s.io, buf, 16, &ret));
  EXPECT_EQ(10u, ret);
  // With a 4-byte buffer, the 10-byte message is refilled in requests of 4, 4 and 4; the last
  // request gets 2 bytes.
  EXPECT_EQ((std::vector<ViUInt32>{4, 4, 4}), s.dev.readSizes);
  Session u;
  ASSERT_EQ(VI_SUCCESS, u.io.setBuf(VI_READ_BUF, 0));
  u.dev.reply("xyz");
  EXPECT_EQ(VI_SUCCESS, bufReadBody(u.io, buf, 7, &ret));
  EXPECT_EQ(3u, ret);
  // A read buffer of size 0 passes the caller's count of 7 straight to the device.
  EXPECT_EQ((std::vector<ViUInt32>{7}), u.dev.readSizes);  // straight to the caller's space
}

TEST(FmtBuffer, FlushOfAReadBufferDropsTheRestOfTheMessage) {
  Session s;
  ASSERT_EQ(VI_SUCCESS, s.io.setBuf(VI_READ_BUF, 8));
  s.dev.reply(std::string(30, 'a'));
  s.dev.reply("next");
  char buf[4];
  ViUInt32 ret = 0;
  EXPECT_EQ(VI_SUCCESS_MAX_CNT, bufReadBody(s.io, buf, 3, &ret));
  // After 3 of the 30 bytes are read, the flush discards the rest of that message, both the
  // buffered bytes and those the device still holds.
  EXPECT_EQ(VI_SUCCESS, s.io.flush(VI_READ_BUF, FMT_SEND_END_KEEP));
  EXPECT_EQ(1u, s.dev.replies.size());  // only the next message is left
  EXPECT_EQ(VI_SUCCESS, bufReadBody(s.io, buf, 4, &ret));
  EXPECT_EQ(std::string("next"), std::string(buf, 4));
}

TEST(FmtBuffer, InvalidMasks) {
  Session s;
  for (ViUInt16 mask : {0x0, 0x100, 0x5, 0xA, 0x50, 0xA0, 0x10})
    EXPECT_EQ(VI_ERROR_INV_MASK, s.io.flush(mask, FMT_SEND_END_KEEP)) << std::hex << mask;
  for (ViUInt16 mask : {0x0, 0x40, 0x4, 0x10, 0x101})
    EXPECT_EQ(VI_ERROR_INV_MASK, s.io.setBuf(mask, 64)) << std::hex << mask;
  // With a carriol Flush the low-level bits go on to it, with the whole mask.
  s.dev.withFlush = true;
  // The carriol's Flush receives the whole mask, including the buffered-write bit.
  EXPECT_EQ(VI_SUCCESS, s.io.flush(VI_WRITE_BUF | VI_IO_OUT_BUF, FMT_SEND_END_KEEP));
  EXPECT_EQ((std::vector<ViUInt16>{VI_WRITE_BUF | VI_IO_OUT_BUF}), s.dev.flushMasks);
}

TEST(FmtBuffer, SetBufFlushesTheOldContentsAndOwnsTheNewBuffer) {
  Session s;
  ViUInt32 ret = 0;
  ASSERT_EQ(VI_SUCCESS, bufWriteBody(s.io, "keep", 4, &ret));
  // The pending "keep" goes out with END before the buffers are replaced. Afterwards both 16-byte
  // buffers are marked as owned by the session.
  ASSERT_EQ(VI_SUCCESS, s.io.setBuf(VI_WRITE_BUF | VI_READ_BUF, 16));
  EXPECT_EQ((std::vector<Sent>{{"keep", true}}), s.dev.sent);
  EXPECT_EQ(16u, s.bufs.wrBufSize);
  EXPECT_EQ(16u, s.bufs.rdBufSize);
  EXPECT_TRUE(s.bufs.wrBufOwned && s.bufs.rdBufOwned);
}

TEST(FmtBuffer, StringDestinationLeavesTheSessionAlone) {
  Session s;
  ViUInt32 ret = 0;
  ASSERT_EQ(VI_SUCCESS, bufWriteBody(s.io, "pending", 7, &ret));
  char out[64];
  va_list none{};
  // The format has no directives, so the empty va_list is never read. Output goes only to out; the
  // 7 pending bytes stay in the write buffer unsent.
  EXPECT_EQ(VI_SUCCESS, sprintBody(s.bufs, &s.dev, out, "text\n", &none));
  EXPECT_STREQ("text\n", out);
  EXPECT_TRUE(s.dev.sent.empty());
  EXPECT_EQ(7, s.bufs.wrCur - s.bufs.wrBuf);
}

}  // namespace
}  // namespace qvfmt
