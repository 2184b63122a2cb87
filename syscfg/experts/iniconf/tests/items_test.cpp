/*
 * Exercises the ini configuration API through gtest. Each fixture test writes a visaconf.ini into
 * a fresh temporary directory, opens it, reads and sets items by numeric id, saves, and checks the
 * text that lands on disk. Opening without a path reads and saves the fixed kDefaultPath, so SetUp
 * creates that directory and TearDown deletes the file after closing any handle still held in t.
 * The cases run from defaults and round trips, through escaping, change detection and damaged
 * input, to carriol descriptor directories and two forked writers sharing CfgWriterLock.
 */
#include "qv/syscfg/experts/iniconf/iniconf.h"

#include "qv/syscfg/experts/iniconf/iniconf_lock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* const kDefaultPath = "/Library/Preferences/QVvisa/visaconf.ini";

// A missing file reads as an empty string, because streaming an unopened file's buffer inserts
// nothing.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next call reads it; trunc replaces any earlier content.
    std::ofstream(path, std::ios::trunc) << text;
}

// python3's configparser must read every file we write.
void expectConfigParserReads(const std::string& path) {
    // interpolation=None stops % signs in values being read as references. Any parse error makes
    // python3 exit nonzero, and the failure message prints the file's text.
    std::string cmd = "python3 -c 'import configparser,sys; c=configparser.ConfigParser(interpolation=None); "
                      "c.read_file(open(sys.argv[1]))' " + path;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << slurp(path);
}

class Items : public ::testing::Test {
protected:
    void SetUp() override {
        // Needed because handles opened without a path save into this directory.
        ASSERT_EQ(std::system("mkdir -p /Library/Preferences/QVvisa"), 0);
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
        char tmpl[] = "/tmp/iniconfXXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        path = dir + "/visaconf.ini";
    }
    void TearDown() override {
        // Tests that close t themselves set it to null so it is not closed twice.
        if (t) cfgCloseWithOptionalSave(t, 0, 0);
        // Removed so each test starts without a default file, which NoFileGivesExactlyTheDefaults
        // relies on.
        std::remove(kDefaultPath);
    }
    void open(const std::string& text) {
        spit(path, text);
        // The last argument is 1 here; in NoFileGivesExactlyTheDefaults, 0 leaves a missing file
        // without defaults and 1 fills them in.
        ASSERT_EQ(cfgOpenIni(path.c_str(), &t, 1), 0);
    }
    std::string dir, path;
    CfgTable* t = nullptr;
};

TEST_F(Items, NoFileGivesExactlyTheDefaults) {
    ASSERT_EQ(cfgOpenIni(nullptr, &t, 0), 0);
    EXPECT_EQ(cfgSave(t, 1), 2);  // clean without defaults
    cfgCloseWithOptionalSave(t, 0, 0);
    // Reopened with 1, the same missing file yields the defaults, so this save returns 0 and
    // writes them.
    ASSERT_EQ(cfgOpenIni(nullptr, &t, 1), 0);
    ASSERT_EQ(cfgSave(t, 1), 0);
    std::string expected = "[GPIB-CONFIG]\nDisableIbListen=0\n";
    std::string boards;
    for (int n = 0; n < 100; ++n) boards += "Board" + std::to_string(n) + "=1\n";
    // AllBoardsEnabled is first written with board 0, then rewritten in place.
    expected += "Board0=1\nAllBoardsEnabled=1\n" + boards.substr(std::strlen("Board0=1\n"));
    // The INI library ends each section with a blank line.
    expected += "\n[GPIB-VXI-CONFIG]\nDisableAutoFind=0\nStartDebug=0\nRetryAfterFailure=1\n";
    expected += "\n[VISA-CONFIG]\nAlwaysRefresh=1\nMinAsyncCount=1024\nShowRegisteredDevOnly=1\n\n";
    EXPECT_EQ(slurp(kDefaultPath), expected);
    expectConfigParserReads(kDefaultPath);
    // Right after the handle's own save, 2 is expected because nothing on disk is newer.
    EXPECT_EQ(cfgReOpenIniIfNewer(t), 2);
}

const char* const kResources =
    "[VXI-RSRC-ALIAS]\nNumOfResources=2\nName0=\"VXI0::1::INSTR\"\nEnabled0=1\nStatic0=0\n"
    "Name1=\"VXI0::2::INSTR\"\nEnabled1=1\nStatic1=1\nStray=5\n"
    "[GPIB-RSRC-ALIAS]\nNumOfResources=1\nName0=\"GPIB0::5::INSTR\"\nEnabled0=1\n"
    "[ASRL-RSRC-ALIAS]\nNumOfResources=2\nName0=\"ASRL1::INSTR\"\nEnabled0=1\nSystemName0=\"/dev/ttyS0\"\n"
    "BaudRate0=9600\nDataBits0=8\nParity0=0\nStopBits0=10\nFlowCtrl0=0\n"
    "Name1=\"ASRL2::INSTR\"\nEnabled1=1\n"
    "[GPIB-VXI-RSRC-ALIAS]\nNumOfResources=2\nName0=\"GPIB-VXI0::1::INSTR\"\nStatic0=1\nAddress0=77\n"
    "Name1=\"GPIB-VXI0::2::INSTR\"\nStatic1=1\n"
    "[TCPIP-RSRCS]\nNumOfResources=1\nSynchronizeAllSocket=1\nSynchronizeAllVxi11=0\nName0=\"TCPIP0::h::INSTR\"\n"
    "Enabled0=1\nStatic0=0\nOther=1\n"
    "[ASRL-ENET-RSRCS]\nNumOfResources=1\nName0=\"ASRL0::h::2::INSTR\"\nStatic0=0\n"
    "[ALIASES]\nNumAliases=4\nAlias0=\"'scope','TCPIP0::h::INSTR'\"\nAlias1=\"'broken\"\n"
    "Alias2=\"'lonely','USB0::0x1::0x2::S::INSTR'\"\nAlias3=\"'port','ASRL1::INSTR'\"\n";

TEST_F(Items, ResourceListRoundTrip) {
    open(kResources);
    CfgAliases list{};
    ASSERT_EQ(cfgGetConfigItem(t, 7, &list), 0);
    // 10 = 2 VXI + 1 GPIB + 2 ASRL + 2 GPIB-VXI + 1 TCPIP + 1 ASRL-ENET records, plus record 9 for
    // the USB name that only Alias2 refers to.
    ASSERT_EQ(list.count, 10u);
    EXPECT_STREQ(list.records[0].name, "VXI0::1::INSTR");
    EXPECT_EQ(list.records[0].isStatic, 0u);
    EXPECT_EQ(list.records[1].isStatic, 1u);
    EXPECT_STREQ(list.records[3].alias, "port");
    ASSERT_NE(cfgSerialSettingsOf(list.records[3]), nullptr);
    EXPECT_EQ(cfgSerialSettingsOf(list.records[3])->BaudRate, 9600u);
    EXPECT_STREQ(cfgSerialSettingsOf(list.records[3])->SystemName, "/dev/ttyS0");
    EXPECT_EQ(cfgSerialSettingsOf(list.records[4])->BaudRate, 0u);  // missing reads 0
    EXPECT_EQ(list.records[5].extra, 77u);
    EXPECT_EQ(list.records[6].extra, 77u);  // a missing Address repeats the entry before it
    EXPECT_EQ(list.records[7].isStatic, 0u);
    EXPECT_STREQ(list.records[7].alias, "scope");
    EXPECT_STREQ(list.records[9].name, "USB0::0x1::0x2::S::INSTR");
    EXPECT_EQ(list.records[9].aliasOnly, 1u);
    EXPECT_EQ(list.records[9].enabled, 1u);

    // The checks below expect the found VXI, GPIB and ASRL-ENET entries to be dropped, the static
    // VXI entry and both ASRL entries kept, and stray keys gone. Alias1, which lacks a second
    // quoted name, is also gone, leaving NumAliases=3.
    ASSERT_EQ(cfgSetConfigItem(t, 7, reinterpret_cast<std::uintptr_t>(&list)), 0);
    ASSERT_EQ(cfgSave(t, 1), 0);
    std::string text = slurp(path);
    EXPECT_EQ(text.find("\"VXI0::1::INSTR"), std::string::npos);   // found VXI dropped
    EXPECT_NE(text.find("\"VXI0::2::INSTR"), std::string::npos);   // static VXI kept
    EXPECT_EQ(text.find("GPIB0::5::INSTR"), std::string::npos);  // found GPIB dropped
    EXPECT_EQ(text.find("ASRL0::h::2::INSTR"), std::string::npos);
    EXPECT_NE(text.find("ASRL2::INSTR"), std::string::npos);
    EXPECT_NE(text.find("Address0=77"), std::string::npos);
    EXPECT_NE(text.find("SynchronizeAllSocket=1\nSynchronizeAllVxi11=0"), std::string::npos);
    EXPECT_EQ(text.find("Stray"), std::string::npos);
    EXPECT_EQ(text.find("Other"), std::string::npos);
    EXPECT_NE(text.find("Alias2=\"'lonely','USB0::0x1::0x2::S::INSTR'\""), std::string::npos);
    EXPECT_NE(text.find("NumAliases=3"), std::string::npos);
    expectConfigParserReads(path);

    // Per-list sections read alone.
    CfgAliases tcp{};
    // Item 13 reads only the TCPIP section, where the alias "scope" survived; item 15 now finds
    // nothing and returns -5 with records left null.
    ASSERT_EQ(cfgGetConfigItem(t, 13, &tcp), 0);
    ASSERT_EQ(tcp.count, 1u);
    EXPECT_STREQ(tcp.records[0].alias, "scope");
    CfgAliases enet{};
    EXPECT_EQ(cfgGetConfigItem(t, 15, &enet), -5);
    EXPECT_EQ(enet.records, nullptr);
}

// One escaping rule both ways: a text with a quote or a backslash is stored
// escaped, read back as it was given, and a rewrite of what was read leaves
// the file as it was (escapes never pile up).
TEST_F(Items, EscapedTextsReadBackAsWrittenAndRewritesAreStable) {
    open("");
    CfgAliasInfo r{};
    r.enabled = 1;
    std::strcpy(r.name, "TCPIP0::h1\"q::inst0::INSTR");
    std::strcpy(r.alias, "my\\dmm");
    ASSERT_EQ(cfgSetConfigItem(t, 9, reinterpret_cast<std::uintptr_t>(&r)), 0);
    ASSERT_EQ(cfgSave(t, 1), 0);
    std::string last = slurp(path);
    // On disk the quote appears as \" inside the quoted value.
    EXPECT_NE(last.find("Name0=\"TCPIP0::h1\\\"q::inst0::INSTR\""), std::string::npos) << last;

    for (int round = 0; round < 3; ++round) {
        CfgAliases list{};
        ASSERT_EQ(cfgGetConfigItem(t, 7, &list), 0);
        ASSERT_EQ(list.count, 1u);
        EXPECT_STREQ(list.records[0].name, r.name);
        EXPECT_STREQ(list.records[0].alias, r.alias);
        std::vector<CfgAliasInfo> copy(list.records, list.records + list.count);
        CfgAliases again{static_cast<std::uint32_t>(copy.size()), copy.data()};
        ASSERT_EQ(cfgSetConfigItem(t, 7, reinterpret_cast<std::uintptr_t>(&again)), 0);
        // GE rather than EQ, because a save of unchanged content may return 2, as the clean save
        // in NoFileGivesExactlyTheDefaults does.
        ASSERT_GE(cfgSave(t, 1), 0);
        // The first rewrite may order the keys anew; none changes a value.
        const std::string now = slurp(path);
        if (round > 0) {
            EXPECT_EQ(now, last) << "round " << round;
        }
        EXPECT_NE(now.find("Name0=\"TCPIP0::h1\\\"q::inst0::INSTR\""), std::string::npos) << now;
        last = now;
    }
}

TEST_F(Items, SerialSettingsBelongToTheirHandle) {
    // More than 512 serial records, each with its own speed.
    std::string text = "[ASRL-RSRC-ALIAS]\nNumOfResources=600\n";
    // n % 256 + 1 keeps every port in 1 to 256 (record 300 is ASRL45), while each record gets its
    // own BaudRate of 1000 + n.
    for (int n = 0; n < 600; ++n)
        text += "Name" + std::to_string(n) + "=\"ASRL" + std::to_string(n % 256 + 1) + "::INSTR\"\nBaudRate" +
                std::to_string(n) + "=" + std::to_string(1000 + n) + "\n";
    open(text);
    CfgAliases many{};
    ASSERT_EQ(cfgGetConfigItem(t, 12, &many), 0);
    ASSERT_EQ(many.count, 600u);

    std::string otherPath = dir + "/other.ini";
    spit(otherPath, "[ASRL-RSRC-ALIAS]\nNumOfResources=1\nName0=\"ASRL1::INSTR\"\n");
    CfgTable* other = nullptr;
    ASSERT_EQ(cfgOpenIni(otherPath.c_str(), &other, 0), 0);
    CfgAliases one{};
    ASSERT_EQ(cfgGetConfigItem(other, 12, &one), 0);
    EXPECT_EQ(cfgSerialSettingsOf(one.records[0])->BaudRate, 0u);  // not the other handle's 1000
    // This runs after the other handle was read, so all 600 settings must still be the first
    // handle's.
    for (int n = 0; n < 600; ++n) ASSERT_EQ(cfgSerialSettingsOf(many.records[n])->BaudRate, 1000u + n) << n;
    cfgCloseWithOptionalSave(other, 0, 0);
}

TEST_F(Items, ChangesAreSeenWithinOneSecond) {
    open("[VISA-CONFIG]\nAlwaysRefresh=1\n");
    // Fresh after open: the cache is current, and a reload finds nothing newer (2).
    EXPECT_EQ(cfgIsHandleCacheCurrent(t), 1);
    EXPECT_EQ(cfgReOpenIniIfNewer(t), 2);
    spit(path, "[VISA-CONFIG]\nAlwaysRefresh=0\n");  // same size, same second
    // The rewrite is still noticed, so the handle must detect more than a change in size or
    // whole-second time.
    EXPECT_EQ(cfgIsHandleCacheCurrent(t), 0);
    ASSERT_EQ(cfgReOpenIniIfNewer(t), 0);
    std::uint32_t v = 7;
    // Item 8 follows AlwaysRefresh here: it reads 0 after the rewrite and 1 from the defaults once
    // the file is gone, and presetting v to 7 catches an untouched output.
    cfgGetConfigItem(t, 8, &v);
    EXPECT_EQ(v, 0u);
    // Deleted: reload fills the defaults and leaves the handle dirty.
    std::remove(path.c_str());
    ASSERT_EQ(cfgReOpenIniIfNewer(t), 0);
    cfgGetConfigItem(t, 8, &v);
    EXPECT_EQ(v, 1u);
    // The dirty handle's save recreates the deleted file.
    EXPECT_EQ(cfgSave(t, 1), 0);
    std::int64_t stored = 0;
    // With stored 0, the first check reports a change and records the time; the second check,
    // against that time, reports none.
    EXPECT_EQ(checkFileUpdateTime(path.c_str(), 1, &stored), 1);
    EXPECT_EQ(checkFileUpdateTime(path.c_str(), 1, &stored), 0);
}

TEST_F(Items, ScalarsServersAndExistence) {
    open("[PXI-CONFIG]\nShowRegisteredDevOnly=0\n[GPIB-CONFIG]\nBoard5=1\n");
    std::uint32_t v = 3;
    EXPECT_EQ(cfgGetConfigItem(t, 45, &v), 0);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    EXPECT_EQ(cfgSetConfigItem(t, 45, 0xFFFFFFFFu), 0);
    EXPECT_EQ(cfgDoesItemExist(t, 45), 1);
    EXPECT_EQ(cfgSetConfigItem(t, 45, 2), 0);
    EXPECT_EQ(cfgDoesItemExist(t, 45), 0);
    EXPECT_EQ(cfgDoesItemExist(t, 11), -4);
    EXPECT_EQ(cfgGetConfigItem(t, 1, &v), -4);
    EXPECT_EQ(cfgSetConfigItem(t, 19, 1), -4);
    v = 9;
    cfgGetConfigItem(t, 30, &v);
    EXPECT_EQ(v, 0u);  // falls back to PXI-CONFIG
    cfgSetConfigItem(t, 30, 1);
    v = 5;
    // v goes in as board number 5. It comes back as 0x10005 while Board5=1, and as plain 5 once
    // the board is disabled.
    cfgGetConfigItem(t, 6, &v);
    EXPECT_EQ(v, 0x10005u);
    cfgSetConfigItem(t, 6, 5);  // disable board 5
    v = 5;
    cfgGetConfigItem(t, 6, &v);
    EXPECT_EQ(v, 5u);

    CfgServerInfo a{1, "Alpha", 0}, b{1, "beta", 3000};
    cfgSetConfigItem(t, 37, reinterpret_cast<std::uintptr_t>(&a));
    cfgSetConfigItem(t, 37, reinterpret_cast<std::uintptr_t>(&b));
    // Differs from Alpha only in case and is expected not to add a third server.
    CfgServerInfo dup{1, "ALPHA", 0};
    cfgSetConfigItem(t, 37, reinterpret_cast<std::uintptr_t>(&dup));
    // Item 35 takes a server name, matched here regardless of case, and leaves beta disabled with
    // its port still 3000.
    cfgSetConfigItem(t, 35, reinterpret_cast<std::uintptr_t>("BETA"));
    CfgServers servers{};
    ASSERT_EQ(cfgGetConfigItem(t, 31, &servers), 0);
    ASSERT_EQ(servers.count, 2u);
    EXPECT_EQ(servers.servers[1].enabled, 0u);
    EXPECT_EQ(servers.servers[1].port, 3000u);
    // Item 38 removes the server given, and removing both leaves an empty list.
    cfgSetConfigItem(t, 38, reinterpret_cast<std::uintptr_t>(&a));
    ASSERT_EQ(cfgGetConfigItem(t, 31, &servers), 0);
    ASSERT_EQ(servers.count, 1u);
    EXPECT_STREQ(servers.servers[0].server, "beta");
    cfgSetConfigItem(t, 38, reinterpret_cast<std::uintptr_t>(&b));
    ASSERT_EQ(cfgGetConfigItem(t, 31, &servers), 0);
    EXPECT_EQ(servers.count, 0u);

    CfgAliasEntry entries[1] = {{"GPIB0::1::INSTR", "dmm \"x\\", 0}};
    CfgAliasEntries table{1, entries};
    cfgSetConfigItem(t, 16, reinterpret_cast<std::uintptr_t>(&table));
    CfgAliasEntries back{};
    ASSERT_EQ(cfgGetConfigItem(t, 16, &back), 0);
    ASSERT_EQ(back.count, 1u);
    EXPECT_STREQ(back.entries[0].alias, "dmm \"x\\") << "read back as written, escapes undone";
    ASSERT_EQ(cfgSave(t, 1), 0);
    // The opened file had a PXI-CONFIG section, and the save is expected to leave none.
    EXPECT_EQ(slurp(path).find("PXI-CONFIG"), std::string::npos);
    expectConfigParserReads(path);

    EXPECT_EQ(cfgSetConfigItem(t, 43, reinterpret_cast<std::uintptr_t>("/x")), 0);
    CfgTable* dflt = nullptr;
    ASSERT_EQ(cfgOpenIni(nullptr, &dflt, 0), 0);
    // Item 43 is accepted on a file-backed handle but refused with -4 on one opened without a
    // path.
    EXPECT_EQ(cfgSetConfigItem(dflt, 43, reinterpret_cast<std::uintptr_t>("/x")), -4);
    cfgCloseWithOptionalSave(dflt, 0, 0);
    // A null handle gives -7 from both set and save.
    EXPECT_EQ(cfgSetConfigItem(nullptr, 2, 0), -7);
    EXPECT_EQ(cfgSave(nullptr, 1), -7);
}

TEST_F(Items, DamagedFilesReadSafely) {
    const std::string longValue(4000, 'v');
    // Each case damages one thing: an unclosed header or quote, counts too large or not numeric,
    // badly quoted aliases, 4000-character values, or NUL bytes. The GPIB case is built with
    // length 45 so its NULs survive: 18 header bytes, 17 count bytes, 2 NULs and 8 for
    // "garbage\n".
    const std::string cases[] = {
        "",
        "[TCPIP-RSRCS",
        "[TCPIP-RSRCS]\nNumOfResources=4000000000\nName0=\"TCPIP0::h::INSTR",
        "[TCPIP-RSRCS]\nNumOfResources=x\n",
        "[ALIASES]\nNumAliases=99999\nAlias0='a','b'\nAlias1=\"''\"\nAlias2=\"'a'\"\n",
        "[ALIASES]\nNumAliases=1\nAlias0=\"'" + longValue + "','" + longValue + "'\"\n",
        "[ASRL-RSRC-ALIAS]\nNumOfResources=1\nName0=\"" + longValue + "\"\nSystemName0=\"" + longValue + "\"\n",
        "[REMOTE-CONFIG]\nNumServers=70000\nServer0=\"" + longValue + "\"\n",
        std::string("[GPIB-RSRC-ALIAS]\nNumOfResources=2\n\0\0garbage\n", 45),
        "\xEF\xBB\xBF[VISA-CONFIG]\nAlwaysRefresh=\"1\n",
    };
    for (const auto& text : cases) {
        open(text);
        CfgAliases list{};
        int st = cfgGetConfigItem(t, 7, &list);
        // -5 is allowed where the damage leaves no records.
        EXPECT_TRUE(st == 0 || st == -5) << st;
        // Even from 4000-character values, names come back shorter than 256.
        for (std::uint32_t i = 0; i < list.count; ++i) EXPECT_LT(std::strlen(list.records[i].name), 256u);
        CfgServers servers{};
        EXPECT_EQ(cfgGetConfigItem(t, 31, &servers), 0);
        EXPECT_LE(servers.count, 2u);  // never more than the section's items
        // Whatever was read must write back and save cleanly.
        EXPECT_EQ(cfgSetConfigItem(t, 7, reinterpret_cast<std::uintptr_t>(&list)), 0);
        EXPECT_EQ(cfgSave(t, 1), 0);
        cfgCloseWithOptionalSave(t, 0, 0);
        // Nulled so TearDown does not close this handle again.
        t = nullptr;
    }
}

void writeDescriptor(const std::string& path, const std::string& text) { spit(path, text); }

TEST_F(Items, CarriolDescriptors) {
    std::string cdir = dir + "/Carriol/";
    ASSERT_EQ(mkdir(cdir.c_str(), 0755), 0);
    writeDescriptor(cdir + "a.ini", "[OTHER]\nKeep=1\n[CARRIOLS]\nNumberOfCarriols=2\nLibName0=\"A0.so\"\n"
                                    "LibDescription0=\"first\"\nLibName1=\"A1.so\"\ncarriolEnabled1=0\n");
    writeDescriptor(cdir + "b.ini", "[CARRIOLS]\nNumberOfCarriols=1\nLibName0=\"B0.so\"\n");
    writeDescriptor(cdir + "c.ini", "[CARRIOLS]\nNumberOfCarriols=many\nLibName0=\"C0.so\"\n");
    writeDescriptor(cdir + "x.ini.bak", "[CARRIOLS]\nNumberOfCarriols=1\nLibName0=\"X.so\"\n");
    writeDescriptor(cdir + "x.ini.ini", "[CARRIOLS]\nNumberOfCarriols=1\nLibName0=\"X.so\"\n");

    open("");
    ASSERT_EQ(cfgSetConfigItem(t, 43, reinterpret_cast<std::uintptr_t>(cdir.c_str())), 0);
    tCfgCarriolsExtended list{};
    ASSERT_EQ(cfgGetConfigItem(t, 29, &list), 0);
    // Only a.ini and b.ini contribute, giving A0, A1 and B0: c.ini's count is not a number, and
    // neither x.ini.bak nor x.ini.ini is read.
    ASSERT_EQ(list.count, 3u);
    EXPECT_EQ(list.writable, 1);
    int fromA = 0;
    for (std::uint32_t i = 0; i < list.count; ++i) {
        std::string lib = list.records[i].LibName, from = list.records[i].descriptorPath;
        EXPECT_EQ(from, cdir + (lib[0] == 'A' ? "a.ini" : "b.ini"));
        if (lib[0] == 'A') ++fromA;
        if (lib == "A1.so" || lib == "A0.so") {
            // carriolEnabled1=0 disables A1, while A0, with no such key, reads as enabled.
            EXPECT_EQ(list.records[i].enabled, lib == "A0.so" ? 1u : 0u);
        }
    }
    EXPECT_EQ(fromA, 2);

    // Drop A0: a.ini keeps its other section and numbers A1 from 0.
    std::uint32_t keep = 0;
    for (std::uint32_t i = 0; i < list.count; ++i)
        if (std::strcmp(list.records[i].LibName, "A0.so") != 0) list.records[keep++] = list.records[i];
    list.count = keep;
    struct stat before{};
    // The inode is compared before and after, and a replaced c.ini would show a new one.
    stat((cdir + "c.ini").c_str(), &before);
    ASSERT_EQ(cfgSetConfigItem(t, 29, reinterpret_cast<std::uintptr_t>(&list)), 0);
    std::string a = slurp(cdir + "a.ini");
    EXPECT_NE(a.find("[OTHER]"), std::string::npos);
    // Descriptor files are expected to be written with spaces around '=', unlike visaconf.ini.
    EXPECT_NE(a.find("LibName0 = \"A1.so\""), std::string::npos) << a;
    EXPECT_NE(a.find("NumberOfCarriols = 1"), std::string::npos) << a;
    EXPECT_NE(slurp(cdir + "b.ini").find("LibName0 = \"B0.so\""), std::string::npos);
    struct stat after{};
    stat((cdir + "c.ini").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);  // not named by any record: untouched

    tCfgCarriolsExtended none{};
    // A missing directory gives -3, and so does setting an empty list.
    EXPECT_EQ(cfgGetCarriolsInDir(&none, (dir + "/missing/").c_str()), -3);
    EXPECT_EQ(cfgSetCarriolsInDir(&none), -3);
}

// Two processes add resources at once; with the writer lock held around
// re-read, change and save none of the additions is lost.
TEST_F(Items, WritersUnderTheLockLoseNothing) {
    // Both children add to one empty file.
    spit(path, "");
    const int perWriter = 40;
    pid_t kids[2];
    for (int w = 0; w < 2; ++w) {
        // Children leave through _exit, so no atexit handlers or stdio flushes run in them; exit
        // codes 2 to 4 name the step that failed.
        kids[w] = fork();
        ASSERT_GE(kids[w], 0);
        if (kids[w] == 0) {
            CfgTable* h = nullptr;
            if (cfgOpenIni(path.c_str(), &h, 0) != 0) _exit(2);
            for (int i = 0; i < perWriter; ++i) {
                // Scoped to one iteration: the lock is held from the re-read through the save and
                // released by the destructor at the end of the loop body.
                CfgWriterLock lock;
                // Without this re-read, the save would write back this handle's view without the
                // other child's latest additions.
                cfgReOpenIniIfNewer(h);
                CfgAliasInfo r{};
                r.enabled = 1;
                // Each name is unique per child and iteration, such as "TCPIP0::w1-7::INSTR", so
                // every addition is a new record.
                std::snprintf(r.name, sizeof r.name, "TCPIP0::w%d-%d::INSTR", w, i);
                if (cfgSetConfigItem(h, 9, reinterpret_cast<std::uintptr_t>(&r)) != 0) _exit(3);
                if (cfgSave(h, 1) != 0) _exit(4);
            }
            cfgCloseWithOptionalSave(h, 0, 0);
            _exit(0);
        }
    }
    for (pid_t kid : kids) {
        int status = 0;
        waitpid(kid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ASSERT_EQ(cfgOpenIni(path.c_str(), &t, 0), 0);
    CfgAliases list{};
    ASSERT_EQ(cfgGetConfigItem(t, 13, &list), 0);
    // 80 = 2 children × 40 additions, all in the TCPIP list that item 13 reads.
    EXPECT_EQ(list.count, 2u * perWriter);
}

}  // namespace
