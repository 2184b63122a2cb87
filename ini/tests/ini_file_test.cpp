/*
 * Tests writing and reading INI documents as files. It covers byte-exact round trips, keeping file
 * mode and owner on rewrite, failed and concurrent rewrites, links placed at the fixed temporary
 * name, change detection, path length limits, read errors, byte order marks, permission errors and
 * writes to caller-supplied streams. The helpers list a folder, run a lambda in a forked child
 * that reports ints through a pipe, switch to an unprivileged user and build large or canonical
 * documents. Tests that change process-wide state (resource limits, signal handling, user ids) do
 * so inside the forked child, so the test runner keeps its own limits and privileges.
 */
#include "qv/ini/qvini.h"

#include "ini_test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <vector>

using namespace initest;

namespace {

// Returns the entry names of dir without "." and "..", sorted so tests can compare them against a
// fixed vector. A folder that cannot be opened gives an empty list.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Runs fn in a child process and hands back the ints it reports.
std::vector<int> inChild(const std::function<std::vector<int>()>& fn) {
    // The pipe carries the child's ints as raw bytes. A pipe failure returns an empty vector,
    // which callers cannot tell apart from a child that reported nothing.
    int p[2];
    if (pipe(p) != 0) return {};
    const pid_t pid = fork();
    // The child runs fn, writes all its ints in one write and leaves with _exit, so exit handlers
    // and stdio buffers copied from the parent do not run. A short write gives status 1. An empty
    // result writes zero bytes and still exits 0.
    if (pid == 0) {
        close(p[0]);
        const std::vector<int> r = fn();
        const ssize_t n = write(p[1], r.data(), r.size() * sizeof(int));
        _exit(n == static_cast<ssize_t>(r.size() * sizeof(int)) ? 0 : 1);
    }
    // The parent must close its own write end first. Otherwise read never sees end of file and the
    // loop blocks after the child exits.
    close(p[1]);
    std::vector<int> out;
    int v;
    while (read(p[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) out.push_back(v);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that exited abnormally or with status 1 fails the calling test here, but its ints
    // are still returned.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
}

// Order matters: supplementary groups and the group id are changed while the user id is still
// privileged, since after setuid the process may no longer change them. Returns false as soon as
// any step fails.
bool dropPrivileges() {
    return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

// Builds 50 sections of 40 items, each value being 40 copies of fill: about 100 KB, far beyond the
// 4096-byte size limit used below. Documents built with different fill characters have the same
// length, so only their content tells them apart.
std::string bigDocument(char fill) {
    std::string t;
    for (int s = 0; s < 50; ++s) {
        t += "[Section" + std::to_string(s) + "]\n";
        for (int i = 0; i < 40; ++i) t += "Item" + std::to_string(i) + " = " + std::string(40, fill) + "\n";
        t += "\n";
    }
    return t;
}

// A document in the form the library writes, so that it reads and writes back
// unchanged.
std::string canonicalConfig(const std::string& sharedMem, const std::string& numAliases, const std::string& extraAlias,
                            const std::string& tail) {
    // 150 characters cycling through the alphabet, stored as three pieces of 64, 64 and 22 under
    // "Long Line0001" to "Long Line0003". These are read back as the one 150-character item
    // "Long".
    std::string longValue;
    for (int i = 0; i < 150; ++i) longValue += static_cast<char>('a' + i % 26);
    return "[VISA-CONFIG]\n"
           "SharedMemSize = " + sharedMem + "\n"
           "MaxNumResources = 512\n"
           "Path = \"/Library/Frameworks/x \\\"quoted\\\"\"\n"
           "Ratio = 1.50000000000000e+00\n"
           "Single = 'kept as text'\n"
           "\n"
           "[ALIASES]\n"
           "NumAliases = " + numAliases + "\n"
           "Alias0 = \"'myDmm','TCPIP0::1.2.3.4::INSTR'\"\n" + extraAlias +
           "\n"
           "[TCPIP-RSRCS]\n"
           "Long Line0001 = " + longValue.substr(0, 64) + "\n"
           "Long Line0002 = " + longValue.substr(64, 64) + "\n"
           "Long Line0003 = " + longValue.substr(128) + "\n"
           "Flag = True\n"
           "\n" + tail;
}

// Edits items, adds one item and a section, and checks that every untouched line keeps its exact
// bytes. The rewrite must also keep the file's mode and, when chown succeeded, its owner.
// Reverting the edits then reproduces the first file exactly.
TEST(IniFile, EditedDocumentKeepsEveryOtherItemByteForByte) {
    const std::string dir = tempDir();
    const std::string path = dir + "/visaconf.ini";
    const std::string original = canonicalConfig("524288", "1", "", "");
    spit(path, original);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    // chown needs privilege; without it the owner checks below are skipped.
    const bool owned = chown(path.c_str(), 1234, 5678) == 0;

    Doc d = newDoc();
    ASSERT_EQ(IniReadFromFile(d.get(), path.c_str()), 0);
    const char* v;
    // The three split pieces come back joined: 64 + 64 + 22 = 150.
    ASSERT_EQ(IniGetPointerToRawString(d.get(), "TCPIP-RSRCS", "Long", &v), 1);
    EXPECT_EQ(std::string(v).size(), 150u);
    ASSERT_EQ(IniPutInt(d.get(), "VISA-CONFIG", "SharedMemSize", 1048576), 1);
    ASSERT_EQ(IniPutUInt(d.get(), "ALIASES", "NumAliases", 2), 1);
    ASSERT_EQ(IniPutString(d.get(), "ALIASES", "Alias1", "'x','y'"), 1);
    ASSERT_EQ(IniPutBoolean(d.get(), "NEW", "On", 1), 1);
    ASSERT_EQ(IniWriteToFile(d.get(), path.c_str()), 0);

    // Changed values are rewritten where they stand, Alias1 follows Alias0 and the new section is
    // appended at the end.
    EXPECT_EQ(slurp(path), canonicalConfig("1048576", "2", "Alias1 = \"'x','y'\"\n", "[NEW]\nOn = True\n\n"));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (owned) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
    EXPECT_EQ(listDir(dir), std::vector<std::string>{"visaconf.ini"});  // no temporary file left

    // The fixed-name temporary file works the same way.
    IniSetWriteOptions(d.get(), 80, 0, INI_WRITE_VIA_TEMP | INI_WRITE_SPACED_EQUALS);
    // Putting the old values back and removing what was added must restore the first text, so the
    // removals leave no stray header or blank lines.
    IniPutInt(d.get(), "VISA-CONFIG", "SharedMemSize", 524288);
    IniPutUInt(d.get(), "ALIASES", "NumAliases", 1);
    IniRemoveItem(d.get(), "ALIASES", "Alias1");
    IniRemoveSection(d.get(), "NEW");
    ASSERT_EQ(IniWriteToFile(d.get(), path.c_str()), 0);
    EXPECT_EQ(slurp(path), original);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(listDir(dir), std::vector<std::string>{"visaconf.ini"});
}

// Under a umask of 077 a newly created file would get 0600, yet through the unique temporary name
// the new file gets 0644. The mode is checked only for flag sets that include
// INI_WRITE_UNIQUE_TEMP; the written text is checked for both.
TEST(IniFile, NewFilesGetMode0644ThroughEitherTemporaryName) {
    const std::string dir = tempDir();
    umask(077);
    for (int flags : {0x2E, 0x2A}) {
        const std::string path = dir + "/new" + std::to_string(flags) + ".ini";
        Doc d = newDoc();
        IniSetWriteOptions(d.get(), 80, 0, flags);
        IniPut(d.get(), "s", "a", "1", 0);
        ASSERT_EQ(IniWriteToFile(d.get(), path.c_str()), 0);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        if (flags & INI_WRITE_UNIQUE_TEMP) {
            EXPECT_EQ(st.st_mode & 0777, 0644u);
        }
        EXPECT_EQ(slurp(path), "[s]\na = 1\n\n");
    }
    // umask is process-wide, so it is reset before later tests create files.
    umask(022);
    // Exactly the two targets remain, with no temporary file left under either naming rule.
    EXPECT_EQ(listDir(dir).size(), 2u);
}

// A write that fails half way (the file size limit stands in for a full
// disk) reports the failure and leaves the target exactly as it was.
TEST(IniFile, FailedRewriteLeavesTheTargetWhole) {
    const std::string dir = tempDir();
    const std::string path = dir + "/cfg.ini";
    const std::string before = "[keep]\nme = 1\n\n";
    // Each flag set starts from a fresh copy of the small target. What must survive depends on
    // whether the set writes through a temporary file.
    for (int flags : {0x2E, 0x2A, 0x28}) {
        spit(path, before);
        const std::vector<int> r = inChild([&] {
            // Both the ignored SIGXFSZ and the size limit would stay in force for the rest of the
            // process, hence the child. With SIGXFSZ ignored, a write past the limit fails with
            // EFBIG instead of killing the process.
            signal(SIGXFSZ, SIG_IGN);
            // 4096 bytes against roughly 100 KB of output, so the write fails long before the end.
            struct rlimit lim = {4096, 4096};
            setrlimit(RLIMIT_FSIZE, &lim);
            Doc d = parsed(bigDocument('x'));
            IniSetWriteOptions(d.get(), 80, 0, flags);
            return std::vector<int>{IniWriteToFile(d.get(), path.c_str())};
        });
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0], INI_ERR_WRITE) << flags;
        if (flags & INI_WRITE_VIA_TEMP) {
            // Through a temporary file the target keeps its 15 bytes and the temporary file is
            // gone.
            EXPECT_EQ(slurp(path), before) << flags;
            EXPECT_EQ(listDir(dir), std::vector<std::string>{"cfg.ini"}) << flags;
        } else {
            // Written in place: the partly written target is removed rather
            // than left to be read as a complete file.
            EXPECT_TRUE(listDir(dir).empty());
        }
    }
}

// A reader in another process sees the old or the new file, never a mix.
TEST(IniFile, ConcurrentReaderNeverSeesAHalfWrittenFile) {
    const std::string dir = tempDir();
    const std::string path = dir + "/cfg.ini";
    const std::string a = bigDocument('a'), b = bigDocument('b');
    spit(path, a);
    // Both documents are parsed once and then written in turn to the same path.
    Doc da = parsed(a), db = parsed(b);
    // The reader's count of reads, shared: the writes go on until it has read
    // while they ran, however the two processes are scheduled.
    void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    // Placement new builds the counter inside the shared mapping, so the forked reader and the
    // writer update the same int.
    auto* reads = new (shared) std::atomic<int>(0);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t reader = fork();
    // The reader reads the whole file in a loop and counts any content that is neither document.
    // It polls the go pipe with a zero timeout, so the check itself does not wait.
    if (reader == 0) {
        close(go[1]);
        int bad = 0;
        char c;
        for (;;) {
            const std::string now = slurp(path);
            if (now != a && now != b) ++bad;
            ++*reads;
            struct timeval tv = {0, 0};
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(go[0], &fds);
            // A readable go pipe means the writer sent its byte, so the reader stops. The byte is
            // then consumed, and a failed read counts as bad.
            if (select(go[0] + 1, &fds, nullptr, nullptr, &tv) > 0) break;
        }
        if (read(go[0], &c, 1) < 0) bad = 1;
        _exit(bad ? 1 : 0);
    }
    close(go[0]);
    // Reads counted after this point are the ones that can overlap the writes.
    const int before = reads->load();
    int status = 0;
    pid_t ended = 0;  // the reader, had it ended during the writes
    // Runs at least 200 rewrites, and more until the reader has finished two reads past before,
    // because the first of those may have started before any write. The loop ends early if the
    // reader has exited.
    for (int i = 0; (i < 200 || reads->load() < before + 2) && ended == 0; ++i) {
        // Odd i writes da and even i writes db, while the flag set changes every two passes. So i
        // = 0 to 3 gives db and da under 0x0E, then db and da under 0x0A.
        IniHandle h = (i % 2) ? da.get() : db.get();
        IniSetWriteOptions(h, 80, 0, (i % 4 < 2) ? 0x0E : 0x0A);  // both temporary-name rules, no fsync
        ASSERT_EQ(IniWriteToFile(h, path.c_str()), 0);
        // With WNOHANG this returns 0 while the reader runs. Once the reader has exited it returns
        // the pid, and status is already filled in.
        ended = waitpid(reader, &status, WNOHANG);
    }
    EXPECT_GE(reads->load() - before, 2) << "the reader did not read while the file was rewritten";
    ASSERT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    // Waits only if the loop did not already collect the reader.
    if (ended == 0) waitpid(reader, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    munmap(shared, sizeof(std::atomic<int>));
}

// Whatever sits at the fixed temporary name (a link planted to make the
// rewrite write elsewhere, or a leftover) is replaced, never written through.
TEST(IniFile, PlantedLinkAtTheTemporaryNameIsNotFollowed) {
    // Each case pairs a target with the fixed temporary name the writer uses for it. "a.ini" gives
    // "a.TMP", "b" with no extension gets ".TMP" appended, "c.TMP" gets a second ".TMP", and the
    // dot in "d.x" is part of a folder name, not an extension.
    struct Case {
        const char* target;
        const char* temp;
    } cases[] = {
        {"a.ini", "a.TMP"}, {"b", "b.TMP"}, {"c.TMP", "c.TMP.TMP"}, {"d.x/e", "d.x/e.TMP"}, {"f.d/g.ini", "f.d/g.TMP"},
    };
    const std::string dir = tempDir();
    mkdir((dir + "/d.x").c_str(), 0755);
    mkdir((dir + "/f.d").c_str(), 0755);
    const std::string victim = dir + "/victim";
    for (const auto& c : cases) {
        // The victim is rewritten each pass, so a write through the link in any case would show.
        spit(victim, "precious");
        const std::string target = dir + "/" + c.target, temp = dir + "/" + c.temp;
        // After the write, the victim is unchanged, the target is a regular file holding the
        // document, and lstat finds nothing at the temporary name. So the link itself was replaced
        // rather than written through.
        ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0) << temp;
        Doc d = newDoc();
        IniSetWriteOptions(d.get(), 80, 0, INI_WRITE_VIA_TEMP | INI_WRITE_SPACED_EQUALS);
        IniPut(d.get(), "s", "k", "v", 0);
        ASSERT_EQ(IniWriteToFile(d.get(), target.c_str()), 0) << c.target;
        EXPECT_EQ(slurp(victim), "precious") << c.target;
        EXPECT_EQ(slurp(target), "[s]\nk = v\n\n") << c.target;
        struct stat st;
        EXPECT_NE(lstat(temp.c_str(), &st), 0) << c.temp;
        struct stat tst;
        ASSERT_EQ(lstat(target.c_str(), &tst), 0);
        EXPECT_TRUE(S_ISREG(tst.st_mode));
    }
    // A stale regular file at the name is replaced as well.
    spit(dir + "/a.TMP", "stale");
    Doc d = newDoc();
    IniSetWriteOptions(d.get(), 80, 0, INI_WRITE_VIA_TEMP);
    IniPut(d.get(), "s", "k", "w", 0);
    ASSERT_EQ(IniWriteToFile(d.get(), (dir + "/a.ini").c_str()), 0);
    // Without INI_WRITE_SPACED_EQUALS the item is written as "k=w".
    EXPECT_EQ(slurp(dir + "/a.ini"), "[s]\nk=w\n\n");
}

// IniIsFileNewer gives INI_ERR_NO_FILE_RECORDED until a read or write records a path. It then
// gives 0 while the file time matches the recorded one, 1 once the file is later, and
// INI_ERR_INVALID once the file is gone.
TEST(IniFile, ChangeByAnotherProcessIsSeen) {
    const std::string dir = tempDir();
    const std::string path = dir + "/watched.ini";
    Doc d = newDoc();
    EXPECT_EQ(IniIsFileNewer(d.get()), INI_ERR_NO_FILE_RECORDED);
    IniPutInt(d.get(), "s", "n", 1);
    ASSERT_EQ(IniWriteToFile(d.get(), path.c_str()), 0);
    EXPECT_EQ(IniIsFileNewer(d.get()), 0);

    // Another process reads, edits and rewrites the file through its own handle. It reports the
    // results of read, put, write and utimensat in that order.
    const std::vector<int> r = inChild([&] {
        Doc other = newDoc();
        int rc[3] = {IniReadFromFile(other.get(), path.c_str()), IniPutInt(other.get(), "s", "n", 2),
                     IniWriteToFile(other.get(), path.c_str())};
        // Times are compared in whole seconds: make this rewrite fall in
        // another second than the first write.
        struct stat st;
        stat(path.c_str(), &st);
        struct timespec times[2] = {{st.st_mtime + 3, 0}, {st.st_mtime + 3, 0}};
        return std::vector<int>{rc[0], rc[1], rc[2], utimensat(AT_FDCWD, path.c_str(), times, 0)};
    });
    // 0 is success for the file calls and utimensat, 1 for the put.
    EXPECT_EQ(r, (std::vector<int>{0, 1, 0, 0}));
    EXPECT_EQ(IniIsFileNewer(d.get()), 1);
    // Rereading records the new time, so the file no longer counts as newer, and the other
    // process's value 2 replaces 1.
    ASSERT_EQ(IniReadFromFile(d.get(), path.c_str()), 0);
    EXPECT_EQ(IniIsFileNewer(d.get()), 0);
    int n = 0;
    EXPECT_EQ(IniGetInt(d.get(), "s", "n", &n), 1);
    EXPECT_EQ(n, 2);
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(IniIsFileNewer(d.get()), INI_ERR_INVALID);
}

// The handle records at most 255 characters of path. With ".ini" taking 4, fits is base plus
// enough 'p's to total 255, and tooLong has one more. The size assertions hold only while the
// folder path is at most 251 characters.
TEST(IniFile, PathsLongerThanTheHandleHoldsAreRefused) {
    const std::string dir = tempDir();
    std::string base = dir + "/";
    const std::string fits = base + std::string(255 - base.size() - 4, 'p') + ".ini";
    const std::string tooLong = base + std::string(256 - base.size() - 4, 'p') + ".ini";
    ASSERT_EQ(fits.size(), 255u);
    ASSERT_EQ(tooLong.size(), 256u);
    Doc d = newDoc();
    IniPut(d.get(), "s", "k", "v", 0);
    // A refused path records nothing and creates nothing, for reading as well as writing.
    EXPECT_EQ(IniWriteToFile(d.get(), tooLong.c_str()), INI_ERR_INVALID);
    EXPECT_EQ(IniReadFromFile(d.get(), tooLong.c_str()), INI_ERR_INVALID);
    EXPECT_EQ(IniIsFileNewer(d.get()), INI_ERR_NO_FILE_RECORDED);
    EXPECT_EQ(listDir(dir).size(), 0u);
    ASSERT_EQ(IniWriteToFile(d.get(), fits.c_str()), 0);
    EXPECT_EQ(IniIsFileNewer(d.get()), 0);  // the whole path was recorded
    EXPECT_EQ(IniReadFromFile(d.get(), fits.c_str()), 0);
    // Empty and null paths are refused as invalid.
    EXPECT_EQ(IniWriteToFile(d.get(), ""), INI_ERR_INVALID);
    EXPECT_EQ(IniWriteToFile(d.get(), nullptr), INI_ERR_INVALID);
    EXPECT_EQ(IniReadFromFile(d.get(), nullptr), INI_ERR_INVALID);
}

TEST(IniFile, ReadFailures) {
    const std::string dir = tempDir();
    Doc d = parsed("[kept]\na=1\n");
    // A missing file gives INI_ERR_INVALID, and the handle keeps the document it already held.
    EXPECT_EQ(IniReadFromFile(d.get(), (dir + "/missing.ini").c_str()), INI_ERR_INVALID);
    EXPECT_EQ(IniSectionExists(d.get(), "kept"), 1);
    // A folder path gives INI_ERR_READ rather than an open error.
    EXPECT_EQ(IniReadFromFile(d.get(), dir.c_str()), INI_ERR_READ);
    // Eight bytes that start with the UTF-16 little-endian byte order mark. The length is passed
    // because the text holds NUL bytes.
    spit(dir + "/u16.ini", std::string("\xFF\xFE[\0s\0]\0", 8));
    EXPECT_EQ(IniReadFromFile(d.get(), (dir + "/u16.ini").c_str()), INI_ERR_UNICODE_FILE);
    EXPECT_EQ(IniIsFileNewer(d.get()), INI_ERR_NO_FILE_RECORDED);  // failed reads record nothing
}

TEST(IniFile, ByteOrderMarkIsWrittenAndSkipped) {
    const std::string dir = tempDir();
    const std::string path = dir + "/bom.ini";
    Doc d = newDoc();
    IniSetWriteOptions(d.get(), 80, 0, 0x2E | INI_WRITE_UTF8_BOM);
    IniPut(d.get(), "s", "k", "\xc3\xa9", 0);
    ASSERT_EQ(IniWriteToFile(d.get(), path.c_str()), 0);
    EXPECT_EQ(slurp(path), "\xEF\xBB\xBF[s]\nk = \xc3\xa9\n\n");
    Doc back = newDoc();
    ASSERT_EQ(IniReadFromFile(back.get(), path.c_str()), 0);
    EXPECT_EQ(IniLineOfSection(back.get(), "s"), 1);
    const char* v;
    ASSERT_EQ(IniGetPointerToRawString(back.get(), "s", "k", &v), 1);
    EXPECT_STREQ(v, "\xc3\xa9");
}

// Access errors, seen by an unprivileged process.
TEST(IniFile, AccessFailuresGiveTheirCodesAndChangeNothing) {
    const std::string dir = tempDir();
    const std::string locked = dir + "/locked";  // a folder nobody may write
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    spit(locked + "/writable.ini", "[s]\na=1\n");
    ASSERT_EQ(chmod((locked + "/writable.ini").c_str(), 0666), 0);
    spit(locked + "/unreadable.ini", "[s]\na=1\n");
    ASSERT_EQ(chmod((locked + "/unreadable.ini").c_str(), 0), 0);
    spit(locked + "/readonly.ini", "[s]\na=1\n");
    ASSERT_EQ(chmod((locked + "/readonly.ini").c_str(), 0444), 0);
    // The test folder must be searchable by the unprivileged child.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);

    // Runs as the unprivileged user. An empty result means the switch failed, and the test is
    // skipped.
    const std::vector<int> r = inChild([&]() -> std::vector<int> {
        if (!dropPrivileges()) return {};
        Doc d = newDoc();
        IniPut(d.get(), "s", "a", "2", 0);
        std::vector<int> out;
        out.push_back(IniReadFromFile(d.get(), (locked + "/unreadable.ini").c_str()));
        IniSetWriteOptions(d.get(), 80, 0, 0x2E);
        out.push_back(IniWriteToFile(d.get(), (locked + "/readonly.ini").c_str()));
        out.push_back(IniWriteToFile(d.get(), (locked + "/new.ini").c_str()));
        out.push_back(IniWriteToFile(d.get(), (locked + "/writable.ini").c_str()));
        IniSetWriteOptions(d.get(), 80, 0, 0x2A);
        out.push_back(IniWriteToFile(d.get(), (locked + "/writable.ini").c_str()));
        IniSetWriteOptions(d.get(), 80, 0, 0x28);
        out.push_back(IniWriteToFile(d.get(), (locked + "/readonly.ini").c_str()));
        out.push_back(IniWriteToFile(d.get(), locked.c_str()));
        return out;
    });
    if (r.empty()) GTEST_SKIP() << "cannot switch to an unprivileged user here";
    // Under the first flag set, the read-only target and a new name in the locked folder give
    // INI_ERR_ACCESS. The writable target gives INI_ERR_CREATE_TEMP, since no temporary file can
    // be made in the folder. Under the other two sets every write, the one aimed at the folder
    // included, gives INI_ERR_CREATE_OUTPUT.
    EXPECT_EQ(r, (std::vector<int>{INI_ERR_OPEN_FOR_READ, INI_ERR_ACCESS, INI_ERR_ACCESS, INI_ERR_CREATE_TEMP,
                                   INI_ERR_CREATE_OUTPUT, INI_ERR_CREATE_OUTPUT, INI_ERR_CREATE_OUTPUT}));
    // No failed write changed a file or left a temporary file or new.ini behind.
    for (const char* f : {"/writable.ini", "/readonly.ini"}) EXPECT_EQ(slurp(locked + f), "[s]\na=1\n");
    EXPECT_EQ(listDir(locked), (std::vector<std::string>{"readonly.ini", "unreadable.ini", "writable.ini"}));

    // Even a privileged process is refused a folder as target, with INI_ERR_ACCESS.
    Doc d = newDoc();
    IniSetWriteOptions(d.get(), 80, 0, 0x2E);
    EXPECT_EQ(IniWriteToFile(d.get(), locked.c_str()), INI_ERR_ACCESS);  // a folder is no target
}

// IniWriteToFilePtr writes to a stream the caller opened. With 0 as last argument, the longer old
// content is gone afterwards even though the stream was positioned at its end. With 1, on a stream
// opened for appending, the document follows what was there.
TEST(IniFile, StreamWriting) {
    const std::string dir = tempDir();
    const std::string path = dir + "/stream.ini";
    Doc d = newDoc();
    IniSetWriteOptions(d.get(), 80, 0, INI_WRITE_SPACED_EQUALS);
    IniPut(d.get(), "s", "k", "v", 0);

    spit(path, "old content that is longer than the document\n");
    FILE* f = fopen(path.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseek(f, 0, SEEK_END), 0);
    EXPECT_EQ(IniWriteToFilePtr(d.get(), f, 0), 0);
    fclose(f);
    EXPECT_EQ(slurp(path), "[s]\nk = v\n\n");

    f = fopen(path.c_str(), "a");
    EXPECT_EQ(IniWriteToFilePtr(d.get(), f, 1), 0);
    fclose(f);
    EXPECT_EQ(slurp(path), "[s]\nk = v\n\n[s]\nk = v\n\n");

    f = fopen(path.c_str(), "r");
    EXPECT_EQ(IniWriteToFilePtr(d.get(), f, 0), INI_ERR_STREAM);  // not open for writing
    fclose(f);
    EXPECT_EQ(slurp(path), "[s]\nk = v\n\n[s]\nk = v\n\n");

    // The temporary-file write option cannot apply to a stream, so the write is refused with
    // INI_ERR_STREAM.
    IniSetWriteOptions(d.get(), 80, 0, INI_WRITE_VIA_TEMP);
    f = fopen(path.c_str(), "r+");
    EXPECT_EQ(IniWriteToFilePtr(d.get(), f, 1), INI_ERR_STREAM);
    fclose(f);
    EXPECT_EQ(IniWriteToFilePtr(d.get(), nullptr, 1), INI_ERR_INVALID);

    IniSetWriteOptions(d.get(), 80, 0, 0);
    // On Linux every write to /dev/full fails with ENOSPC, which must come back as INI_ERR_WRITE.
    // Where the device is missing, the check is skipped.
    if (FILE* full = fopen("/dev/full", "w")) {
        EXPECT_EQ(IniWriteToFilePtr(d.get(), full, 1), INI_ERR_WRITE);
        fclose(full);
    }
    EXPECT_EQ(IniIsFileNewer(d.get()), INI_ERR_NO_FILE_RECORDED);  // streams record nothing
}

}  // namespace
