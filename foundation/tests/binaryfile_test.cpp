/*
 * Tests BinaryFile against real files in a fresh temporary directory and against a pipe. One group
 * checks that exact-size reads return -1 and leave both the file position and any AutoBuffer as
 * they were when too few bytes remain, that plain reads return whatever arrived, and how
 * length-prefixed byte vectors are laid out. Further cases cover creation permissions under the
 * umask, truncation, errors from missing or already open files, calls on a closed file, and exact
 * transfers over a pipe interrupted by signals.
 */
#include "qv/foundation/osdep/BinaryFile.h"

#include "qv/foundation/AutoBuffer.h"
#include "qv/foundation/String.h"
#include "qv/foundation/osdep/OSException.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace qv::dsc;
using namespace qv::dsc::osdep;
using namespace std::chrono_literals;

class BinaryFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place and creates the directory, so each test gets its
        // own; the template must therefore be a writable array. If it fails, ASSERT_NE in SetUp
        // ends the test.
        char tmpl[] = "/tmp/binfileXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // Builds the full path under the test directory as the WideString that BinaryFile takes.
    WideString path(const char* name) const { return WideString(NarrowString((dir + "/" + name).c_str())); }
    void put(const char* name, const std::string& bytes) const
    {
        // The temporary ofstream is flushed and closed at the end of this statement, before the
        // caller opens the file.
        std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    }
    std::string dir;
};

TEST_F(BinaryFileTest, ExactReadsAndWrites)
{
    // The third argument, false, makes a failed open raise PosixError, as OpenModesAndClosedFiles
    // checks.
    BinaryFile f(path("data"), BinaryFile::ModeReadWrite | BinaryFile::ModeCreate, false);
    EXPECT_EQ(f.writeExactSize("0123456789", 10), 10);
    EXPECT_EQ(f.writeExactSize("", 0), 0);
    EXPECT_EQ(f.seek(4, BinaryFile::OriginBegin), 4);

    char buf[16] = {};
    // 10 wanted, 6 left: fails and gives the 6 back.
    EXPECT_EQ(f.readExactSize(buf, 10), -1);
    EXPECT_EQ(f.seek(0, BinaryFile::OriginCurrent), 4);
    EXPECT_EQ(f.readExactSize(buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "456789");
    EXPECT_EQ(f.readExactSize(buf, 0), 0);
    // Six bytes read from position 4 leave the position at 10, the end, so a plain read returns 0.
    EXPECT_EQ(f.read(buf, 4), 0); // end of file

    // Shrinking the file to 3 bytes moves its end, which a seek from OriginEnd then reports as 3.
    f.resize(3);
    EXPECT_EQ(f.seek(0, BinaryFile::OriginEnd), 3);
    f.sync();
}

TEST_F(BinaryFileTest, ReadsGrowAnAutoBuffer)
{
    put("grow", "abcdefgh");
    BinaryFile f(path("grow"), BinaryFile::ModeRead, false);
    AutoBuffer b;
    b.Append("xy", 2);
    // Reads append after the buffer's existing contents: "xy", then "abc", then "de".
    EXPECT_EQ(f.read(b, 3), 3);
    EXPECT_EQ(f.readExactSize(b, 2), 2);
    EXPECT_EQ(b.Len(), 7u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.Data()), b.Len()), "xyabcde");
    // A short plain read keeps what came; a short exact read keeps nothing.
    EXPECT_EQ(f.read(b, 100), 3);
    EXPECT_EQ(b.Len(), 10u);
    f.seek(6, BinaryFile::OriginBegin);
    // From position 6 only 2 bytes remain, fewer than the 5 asked for.
    EXPECT_EQ(f.readExactSize(b, 5), -1);
    EXPECT_EQ(b.Len(), 10u);
    EXPECT_EQ(f.seek(0, BinaryFile::OriginCurrent), 6);
}

TEST_F(BinaryFileTest, ByteVectorRecords)
{
    BinaryFile f(path("records"), BinaryFile::ModeReadWrite | BinaryFile::ModeCreate, false);
    const unsigned char one[1] = {0x42};
    // Each record is a 4-byte length word followed by the payload, so one byte costs 5 and an
    // empty vector costs 4; the return value counts both parts.
    EXPECT_EQ(f.writeByteVector(BufferWrapper(one, one + 1), BinaryFile::EndianBig), 5);
    EXPECT_EQ(f.writeByteVector(BufferWrapper(one, one + 1), BinaryFile::EndianNative), 5);
    EXPECT_EQ(f.writeByteVector(BufferWrapper(), BinaryFile::EndianNative), 4);
    std::vector<unsigned char> big(300, 0x7);
    EXPECT_EQ(f.writeByteVector(BufferWrapper(big.data(), big.data() + big.size()), BinaryFile::EndianBig), 304);

    f.seek(0, BinaryFile::OriginBegin);
    unsigned char raw[14];
    ASSERT_EQ(f.readExactSize(raw, 14), 14);
    // The big-endian length comes out as 0,0,0,1 and the native one as 1,0,0,0, so this
    // expectation holds on a little-endian host.
    const unsigned char expected[14] = {0, 0, 0, 1, 0x42, 1, 0, 0, 0, 0x42, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(raw, expected, 14), 0);

    f.seek(0, BinaryFile::OriginBegin);
    AutoBuffer b;
    EXPECT_EQ(f.readByteVector(b, BinaryFile::EndianBig), 5);
    EXPECT_EQ(f.readByteVector(b, BinaryFile::EndianNative), 5);
    EXPECT_EQ(f.readByteVector(b, BinaryFile::EndianNative), 4);
    EXPECT_EQ(f.readByteVector(b, BinaryFile::EndianBig), 304);
    // The four reads append their payloads: 1 + 1 + 0 + 300 = 302 bytes.
    EXPECT_EQ(b.Len(), 302u);
    EXPECT_EQ(b.Data()[0], 0x42);
    EXPECT_EQ(b.Data()[301], 0x7);
    EXPECT_EQ(f.readByteVector(b, BinaryFile::EndianBig), -1); // end of file
}

TEST_F(BinaryFileTest, DamagedRecordsLeaveFileAndBufferAsTheyWere)
{
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Holds 100 as a native length word on a little-endian host; only 40 payload bytes follow it.
    std::string says100(4, '\0');
    says100[0] = 100;
    std::string huge = "\xff\xff\xff\x7f"; // 2^31-1: more than the file holds
    // Read as a signed 32-bit length, 0x80000000 is negative.
    std::string negative("\x00\x00\x00\x80", 4);
    const Case cases[] = {
        {"truncated payload", says100 + std::string(40, 'p')},
        {"short length word", std::string("\x01\x00", 2)},
        {"length beyond the file", huge + "abc"},
        {"negative length", negative + "abc"},
    };
    for (const Case& c : cases) {
        // Four header bytes come before the record, so the test can check that the position goes
        // back to 4 rather than 0.
        put("damaged", "HEAD" + c.bytes);
        BinaryFile f(path("damaged"), BinaryFile::ModeRead, false);
        f.seek(4, BinaryFile::OriginBegin);
        AutoBuffer b;
        b.Append("keep", 4);
        EXPECT_EQ(f.readByteVector(b, BinaryFile::EndianNative), -1) << c.what;
        EXPECT_EQ(f.seek(0, BinaryFile::OriginCurrent), 4) << c.what;
        EXPECT_EQ(b.Len(), 4u) << c.what;
    }
}

TEST_F(BinaryFileTest, OpenModesAndClosedFiles)
{
    // With umask 0, the created file keeps exactly the permissions BinaryFile asks for, which the
    // stat below expects to be 0600; under umask 0277 only owner read survives, giving 0400.
    mode_t old = ::umask(0);
    {
        BinaryFile f(path("created"), BinaryFile::ModeWrite | BinaryFile::ModeCreate, false);
        EXPECT_TRUE(f.isOpen());
        char c;
        EXPECT_EQ(f.read(&c, 1), -1); // write only
    }
    ::umask(0277);
    { BinaryFile f(path("masked"), BinaryFile::ModeWrite | BinaryFile::ModeCreate, false); }
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat((dir + "/created").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir + "/masked").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);

    put("trunc", "old content");
    { BinaryFile f(path("trunc"), BinaryFile::ModeReadWrite | BinaryFile::ModeTruncate, false); }
    ASSERT_EQ(::stat((dir + "/trunc").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    BinaryFile f;
    // openNoThrow reports failure as -1 and leaves the cause in errno.
    EXPECT_EQ(f.openNoThrow(path("missing"), BinaryFile::ModeRead), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_THROW(f.open(path("missing"), BinaryFile::ModeRead), PosixError);
    EXPECT_THROW(BinaryFile(path("missing"), BinaryFile::ModeRead, false), PosixError);
    // true suppresses the exception, leaving the object constructed but not open.
    BinaryFile quiet(path("missing"), BinaryFile::ModeRead, true);
    EXPECT_FALSE(quiet.isOpen());

    // Closed: reads, writes and seeks fail; sync, resize and close do nothing.
    char c;
    AutoBuffer b;
    EXPECT_EQ(f.read(&c, 1), -1);
    EXPECT_EQ(f.read(b, 1), -1);
    EXPECT_EQ(b.Len(), 0u);
    EXPECT_EQ(f.readExactSize(&c, 1), -1);
    EXPECT_EQ(f.readByteVector(b, BinaryFile::EndianNative), -1);
    EXPECT_EQ(f.write("x", 1), -1);
    EXPECT_EQ(f.writeExactSize("x", 1), -1);
    EXPECT_EQ(f.writeByteVector(BufferWrapper(), BinaryFile::EndianNative), -1);
    EXPECT_EQ(f.seek(0, BinaryFile::OriginBegin), -1);
    f.sync();
    f.resize(0);
    f.close();

    // Opening an open file fails and keeps the first descriptor.
    ASSERT_EQ(f.openNoThrow(path("trunc"), BinaryFile::ModeRead), 0);
    int first = f.descriptor();
    EXPECT_EQ(f.openNoThrow(path("created"), BinaryFile::ModeRead), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_THROW(f.open(path("created"), BinaryFile::ModeRead), PosixError);
    EXPECT_EQ(f.descriptor(), first);
}

void ignoreSignal(int) {}

TEST(BinaryFilePipe, ExactTransfersSurvivePiecesAndSignals)
{
    struct sigaction sa{};
    sa.sa_handler = ignoreSignal; // no SA_RESTART: blocked reads see EINTR
    sigaction(SIGUSR2, &sa, nullptr);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The writer signals this thread while it is blocked in ReadExactSize, so the read is
    // interrupted between pieces.
    pthread_t reader = pthread_self();
    std::thread writer([&] {
        const char* pieces[] = {"abc", "defg", "hij"};
        for (const char* piece : pieces) {
            // A signal arrives 10 ms before each write, so the reader sees EINTR and then a
            // partial arrival of 3, 4 and 3 bytes that must add up to 10.
            std::this_thread::sleep_for(30ms);
            pthread_kill(reader, SIGUSR2);
            std::this_thread::sleep_for(10ms);
            BinaryFile::WriteExactSize(fds[1], piece, std::strlen(piece));
        }
    });
    char buf[10];
    EXPECT_EQ(BinaryFile::ReadExactSize(fds[0], buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "abcdefghij");
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    // Restores the default action so the empty handler does not outlive this test.
    signal(SIGUSR2, SIG_DFL);
}

} // namespace
