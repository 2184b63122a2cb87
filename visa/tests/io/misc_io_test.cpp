// File transfers, control entries and viTerminate through the public API
// against the I/O test carriol, with real files in the sandbox's /tmp.
#include "io_fixture.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace iotest {
namespace {

using Lines = std::vector<std::string>;

// Builds n bytes cycling through the 23 letters A to W. Since 23 divides neither 4096 nor 65536, a
// chunk stored at the wrong file offset changes the content the tests compare.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 23);
  return s;
}

// Returns the whole file as raw bytes, opened in binary mode so nothing is translated on the way
// in.
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One row of the read table: the file must end up with the first min(message, cnt) bytes, and
// reads lists the Read slot calls in the order they were made.
struct ReadCase {
  std::size_t message;  // bytes the device sends, END after the last
  ViUInt32 cnt;
  ViStatus expected;
  Lines reads;
};

class ReadToFileTest : public IoTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadToFileTest, ReadsInChunksUntilEndOrCount) {
  const ReadCase &c = GetParam();
  const ViSession vi = Open("IOTEST0::FULL::INSTR");
  const std::string data = Pattern(c.message);
  state_->message = data;
  // A sentinel, so the check below proves the entry stores the moved count rather than leaving the
  // variable alone.
  ViUInt32 ret = 12345;
  EXPECT_EQ(viReadToFile(vi, "/tmp/read.bin", c.cnt, &ret), c.expected);
  // Bytes that reach the file are the smaller of what the device sends and the count; for example,
  // the 200000/100000 row moves 100000.
  const std::size_t moved = c.message < c.cnt ? c.message : c.cnt;
  EXPECT_EQ(ret, moved);
  EXPECT_EQ(Slurp("/tmp/read.bin"), data.substr(0, moved));
  EXPECT_EQ(Log(), c.reads);
  viClose(vi);
}

// Each Read asks for at most 65536 bytes: 100000 splits into 65536 and 34464, while 10000 goes in
// one call and stops at the 3000-byte END. A count of 0 makes no Read and reports
// VI_SUCCESS_MAX_CNT, as does a count reached before END, such as 4097 of 9000.
INSTANTIATE_TEST_SUITE_P(Table, ReadToFileTest,
                         ::testing::Values(ReadCase{100, 0, VI_SUCCESS_MAX_CNT, {}},
                                           ReadCase{3000, 10000, VI_SUCCESS, {"Read 10000"}},
                                           ReadCase{100000, 100000, VI_SUCCESS, {"Read 65536", "Read 34464"}},
                                           ReadCase{200000, 100000, VI_SUCCESS_MAX_CNT, {"Read 65536", "Read 34464"}},
                                           ReadCase{4096, 4096, VI_SUCCESS, {"Read 4096"}},
                                           ReadCase{5000, 5000, VI_SUCCESS, {"Read 5000"}},
                                           ReadCase{9000, 4097, VI_SUCCESS_MAX_CNT, {"Read 4097"}}));

TEST_F(IoTest, ReadToFileAppendsTruncatesAndReportsErrors) {
  const ViSession vi = Open("IOTEST0::FULL::INSTR");
  iotest::WriteFile("/tmp/log.bin", "old");
  state_->message = "abc";
  ViUInt32 ret = 0;
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_FILE_APPEND_EN, VI_TRUE), VI_SUCCESS);
  // With append on, a count of 0 leaves the existing content as it was.
  EXPECT_EQ(viReadToFile(vi, "/tmp/log.bin", 0, &ret), VI_SUCCESS_MAX_CNT);
  EXPECT_EQ(Slurp("/tmp/log.bin"), "old");
  // The three message bytes land after the old content.
  EXPECT_EQ(viReadToFile(vi, "/tmp/log.bin", 10, &ret), VI_SUCCESS);
  EXPECT_EQ(Slurp("/tmp/log.bin"), "oldabc");
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_FILE_APPEND_EN, VI_FALSE), VI_SUCCESS);
  // A null return count is accepted, and with append off the file is truncated even though no byte
  // is read.
  EXPECT_EQ(viReadToFile(vi, "/tmp/log.bin", 0, nullptr), VI_SUCCESS_MAX_CNT);
  EXPECT_EQ(Slurp("/tmp/log.bin"), "");

  // The device has nothing more: the read's error ends the transfer.
  EXPECT_EQ(viReadToFile(vi, "/tmp/log.bin", 10, &ret), VI_ERROR_TMO);
  // The count is written as 0 when the first read fails.
  EXPECT_EQ(ret, 0u);

  // A file that cannot be created reports VI_ERROR_FILE_ACCESS.
  EXPECT_EQ(viReadToFile(vi, "/no/such/dir/x.bin", 10, &ret), VI_ERROR_FILE_ACCESS);
  EXPECT_EQ(viReadToFile(vi, nullptr, 10, &ret), VI_ERROR_USER_BUF);
  const ViSession bare = Open("IOTEST0::BARE::INSTR");
  // The same null name on a session without the slot gives VI_ERROR_NSUP_OPER, so the slot is
  // checked before the name.
  EXPECT_EQ(viReadToFile(bare, nullptr, 10, &ret), VI_ERROR_NSUP_OPER);
  viClose(bare);
  viClose(vi);
}

// The first colon field is dropped and the remaining fields are joined with slashes under the
// root, so Disk:tmp:out.bin opens /tmp/out.bin.
TEST_F(IoTest, ColonSeparatedFileNamesAreOpenedThroughTheirPosixForm) {
  const ViSession vi = Open("IOTEST0::FULL::INSTR");
  state_->message = "hfs";
  EXPECT_EQ(viReadToFile(vi, "Macintosh HD:tmp:hfs.bin", 3, nullptr), VI_SUCCESS);
  EXPECT_EQ(Slurp("/tmp/hfs.bin"), "hfs");
  iotest::WriteFile("/tmp/out.bin", "xyz");
  EXPECT_EQ(viWriteFromFile(vi, "Disk:tmp:out.bin", 3, nullptr), VI_SUCCESS);
  EXPECT_EQ(state_->written, "xyz");
  viClose(vi);
}

// One row of the write table: total is the count the entry reports and the prefix of the file the
// device must receive; writes lists the Write slot calls, with END marking the call that sent it.
struct WriteCase {
  std::size_t fileSize;
  ViUInt32 cnt;
  ViBoolean sendEnd;
  std::vector<ViStatus> writeStatus;
  ViStatus expected;
  ViUInt32 total;
  Lines writes;
};

class WriteFromFileTest : public IoTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteFromFileTest, OnlyTheLastChunkCarriesEnd) {
  const WriteCase &c = GetParam();
  const ViSession vi = Open("IOTEST0::FULL::INSTR");
  const std::string data = Pattern(c.fileSize);
  iotest::WriteFile("/tmp/send.bin", data);
  // The session's VI_ATTR_SEND_END_EN. The entry must restore it after the call, which is checked
  // at the end of the test.
  state_->sendEnd = c.sendEnd;
  state_->writeStatus = c.writeStatus;
  // A sentinel, so the check proves the entry writes the count.
  ViUInt32 ret = 99;
  EXPECT_EQ(viWriteFromFile(vi, "/tmp/send.bin", c.cnt, &ret), c.expected);
  EXPECT_EQ(ret, c.total);
  EXPECT_EQ(state_->written, data.substr(0, c.total));
  EXPECT_EQ(Log(), c.writes);
  EXPECT_EQ(state_->sendEnd, c.sendEnd);  // the session's setting is back
  viClose(vi);
}

// Chunks are at most 65536 bytes, and only the last carries END, and then only when send-end is
// on: 70000 of 100000 sends 65536, then 4464 with END. When the second Write fails with
// VI_ERROR_TMO, that status is returned and total counts only the first chunk. A count of 0 sends
// nothing, while an empty file still sends one zero-length END write.
INSTANTIATE_TEST_SUITE_P(
    Table, WriteFromFileTest,
    ::testing::Values(
        WriteCase{10000, 20000, VI_TRUE, {}, VI_SUCCESS, 10000, {"Write 10000 END"}},
        WriteCase{100000, 100000, VI_TRUE, {}, VI_SUCCESS, 100000, {"Write 65536", "Write 34464 END"}},
        WriteCase{100000, 70000, VI_TRUE, {}, VI_SUCCESS, 70000, {"Write 65536", "Write 4464 END"}},
        // A file of exactly two chunks and a larger count: the end shows only
        // after the second full chunk, so a zero-length write carries END.
        WriteCase{131072, 200000, VI_TRUE, {}, VI_SUCCESS, 131072, {"Write 65536", "Write 65536", "Write 0 END"}},
        WriteCase{10000, 20000, VI_FALSE, {}, VI_SUCCESS, 10000, {"Write 10000"}},
        WriteCase{200000, 200000, VI_TRUE, {VI_SUCCESS, VI_ERROR_TMO}, VI_ERROR_TMO, 65536,
                  {"Write 65536", "Write 65536"}},
        WriteCase{100, 0, VI_TRUE, {}, VI_SUCCESS, 0, {}},
        WriteCase{0, 10, VI_TRUE, {}, VI_SUCCESS, 0, {"Write 0 END"}}));

TEST_F(IoTest, WriteFromFileErrors) {
  const ViSession vi = Open("IOTEST0::FULL::INSTR");
  ViUInt32 ret = 7;
  EXPECT_EQ(viWriteFromFile(vi, "/tmp/missing.bin", 10, &ret), VI_ERROR_FILE_ACCESS);
  // The count is cleared even though no file was opened.
  EXPECT_EQ(ret, 0u);
  EXPECT_EQ(viWriteFromFile(vi, nullptr, 10, &ret), VI_ERROR_USER_BUF);
  // A directory opens for reading on Linux but cannot be read: that is the
  // file's error, and the transfer does not spin.
  ::mkdir("/tmp/adir", 0755);
  // Only this call reaches the slot, because the missing and null names fail before any Write. The
  // single zero-length END write in the log therefore comes from the directory.
  EXPECT_EQ(viWriteFromFile(vi, "/tmp/adir", 10, &ret), VI_ERROR_FILE_IO);
  EXPECT_EQ(Log(), (Lines{"Write 0 END"}));
  const ViSession bare = Open("IOTEST0::BARE::INSTR");
  // With no slot the error is VI_ERROR_NSUP_OPER even though the file is also missing, so the slot
  // check comes before the file is opened.
  EXPECT_EQ(viWriteFromFile(bare, "/tmp/missing.bin", 10, &ret), VI_ERROR_NSUP_OPER);
  viClose(bare);
  viClose(vi);
}

TEST_F(IoTest, ControlEntriesCheckInTheirOrderAndPassArgumentsOn) {
  const ViSession vi = Open("IOTEST0::FULL::INSTR");
  const ViSession bare = Open("IOTEST0::BARE::INSTR");
  ViUInt32 ret32 = 9;
  ViUInt16 ret16 = 9;
  ViInt16 failure = 9;
  ViInt16 buses[] = {1, 2}, lines[] = {3, 4};
  ViUInt32 response = 0;
  ViByte data[8] = {};

  // A null return count is accepted here.
  EXPECT_EQ(viGpibCommand(vi, reinterpret_cast<ViConstBuf>("AB"), 2, nullptr), VI_SUCCESS);
  // A null buffer with a nonzero count fails and clears the return count.
  EXPECT_EQ(viGpibCommand(vi, nullptr, 3, &ret32), VI_ERROR_USER_BUF);
  EXPECT_EQ(ret32, 0u);
  EXPECT_EQ(viGpibCommand(bare, nullptr, 3, &ret32), VI_ERROR_NSUP_OPER);  // the slot is checked first
  EXPECT_EQ(viGpibControlREN(vi, 2), VI_SUCCESS);
  // This gives VI_ERROR_NSUP_OPER even on FULL, and no line for it appears in the log, so no slot
  // ran.
  EXPECT_EQ(viGpibControlATN(vi, 1), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(viVxiCommandQuery(vi, 0x0202, 0x1234, nullptr), VI_SUCCESS);
  EXPECT_EQ(viVxiCommandQuery(vi, 0x0202, 0x1234, &response), VI_SUCCESS);
  // The carriol's VxiCommandQuery slot answers with this response when a pointer is given.
  EXPECT_EQ(response, 0xBEEFu);
  EXPECT_EQ(viMapTrigger(vi, -1, 5, 0), VI_SUCCESS);

  // A null line array fails before the slot and sets the failure index to -1; a count of 0 does
  // the same with VI_ERROR_INV_LENGTH.
  EXPECT_EQ(viPxiReserveTriggers(vi, 2, buses, nullptr, &failure), VI_ERROR_USER_BUF);
  EXPECT_EQ(failure, -1);
  failure = 9;
  EXPECT_EQ(viPxiReserveTriggers(vi, 0, buses, lines, &failure), VI_ERROR_INV_LENGTH);
  EXPECT_EQ(failure, -1);
  EXPECT_EQ(viPxiReserveTriggers(bare, 2, buses, lines, &failure), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(viPxiReserveTriggers(vi, 2, buses, lines, &failure), VI_SUCCESS);

  // A length of 0 needs no buffer.
  EXPECT_EQ(viUsbControlIn(vi, 0xC0, 6, 0, 0, 0, nullptr, &ret16), VI_SUCCESS);
  ret16 = 9;
  // A nonzero length needs a buffer, and the failure clears the return count.
  EXPECT_EQ(viUsbControlIn(vi, 0xC0, 6, 0, 0, 8, nullptr, &ret16), VI_ERROR_USER_BUF);
  EXPECT_EQ(ret16, 0);
  // A null return count is allowed; the slot fills the buffer, whose last byte must be 0x5A.
  EXPECT_EQ(viUsbControlIn(vi, 0xC0, 6, 0, 0, 8, data, nullptr), VI_SUCCESS);
  EXPECT_EQ(data[7], 0x5A);
  EXPECT_EQ(viUsbControlOut(vi, 0x40, 1, 2, 3, 0, nullptr), VI_SUCCESS);
  EXPECT_EQ(viUsbControlOut(vi, 0x40, 1, 2, 3, 4, nullptr), VI_ERROR_USER_BUF);
  // The slot check again comes before the buffer check.
  EXPECT_EQ(viUsbControlOut(bare, 0x40, 1, 2, 3, 4, nullptr), VI_ERROR_NSUP_OPER);

  // Only calls that passed their checks appear, in call order; 0x0202 shows as 514, 0xC0 as 192
  // and 0x40 as 64.
  EXPECT_EQ(Log(), (Lines{"GpibCommand AB 2", "GpibControlREN 2", "VxiCommandQuery 514 0x1234 null",
                          "VxiCommandQuery 514 0x1234 ptr", "MapTrigger -1 5 0", "PxiReserveTriggers 2 1:3 -1",
                          "UsbControlIn 192 6 0 null ret", "UsbControlIn 192 6 8 buf ret",
                          "UsbControlOut 64 1 2 3 0 null"}));
  viClose(bare);
  viClose(vi);
}

TEST_F(IoTest, TerminateWithoutAJob) {
  const ViSession vi = Open("IOTEST0::FULL::INSTR");
  const ViSession bare = Open("IOTEST0::BARE::INSTR");
  // With no job pending, a null degree and null job reach the slot and succeed.
  EXPECT_EQ(viTerminate(vi, VI_NULL, VI_NULL), VI_SUCCESS);
  // Any other job id, or a nonzero degree, fails before the slot, as the single log line shows.
  EXPECT_EQ(viTerminate(vi, VI_NULL, 5), VI_ERROR_INV_JOB_ID);
  EXPECT_EQ(viTerminate(vi, 1, VI_NULL), VI_ERROR_INV_DEGREE);
  EXPECT_EQ(viTerminate(bare, VI_NULL, VI_NULL), VI_ERROR_NSUP_OPER);
  // Neither an unknown handle nor the resource manager session is accepted.
  EXPECT_EQ(viTerminate(0x0FFF, VI_NULL, VI_NULL), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viTerminate(rm_, VI_NULL, VI_NULL), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(Log(), (Lines{"Terminate 0 0x0"}));
  viClose(bare);
  viClose(vi);
}

}  // namespace
}  // namespace iotest
