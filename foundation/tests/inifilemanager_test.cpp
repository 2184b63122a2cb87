/*
 * Tests for INIFileManager, which keeps an INI file's sections and keys in memory. Reads and
 * writes use that copy, writeFile saves it to disk, and reloadFile replaces it from disk. Each
 * test gets its own temporary directory, and put and get write and read file text directly so
 * tests can compare the disk with what the manager reports.
 */
#include "qv/foundation/osdep/INIFileManager.h"

#include "qv/foundation/String.h"
#include "qv/foundation/Vector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace qv::dsc;
using namespace qv::dsc::osdep;

NarrowString N(const char* s)
{
    return NarrowString(s);
}

std::string str(const NarrowString& s)
{
    return std::string(s.c_str(), s.length());
}

class IniManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/inimgrXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    std::string file(const char* name) const { return dir + "/" + name; }
    void put(const char* name, const std::string& text) const { std::ofstream(file(name)) << text; }
    std::string get(const char* name) const
    {
        std::ifstream in(file(name));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir;
};

TEST_F(IniManagerTest, MissingFileStartsEmptyAndIsCreatedOnWrite)
{
    // A missing file is not an error: the manager starts empty and fileLoaded is false.
    INIFileManager m(N(file("new.ini").c_str()), N("Main"));
    EXPECT_FALSE(m.fileLoaded());
    EXPECT_STREQ(m.section().c_str(), "Main");
    NarrowString s("untouched");
    int i = 5;
    // A failed read leaves the output variable unchanged.
    EXPECT_FALSE(m.read(N("Main"), N("k"), s));
    EXPECT_FALSE(m.read(N("Main"), N("k"), i));
    EXPECT_EQ(str(s), "untouched");
    EXPECT_EQ(i, 5);
    EXPECT_FALSE(m.keyPresent(N("Main"), N("k")));

    EXPECT_TRUE(m.write(N("Main"), N("text"), N("hello")));
    EXPECT_TRUE(m.write(N("Main"), N("int"), -12));
    EXPECT_TRUE(m.write(N("Main"), N("uint"), 4000000000u));
    EXPECT_TRUE(m.write(N("Main"), N("real"), 2.5));
    EXPECT_TRUE(m.write(N("Main"), N("flag"), true));
    // write changes only memory, and the file appears only at writeFile.
    EXPECT_EQ(::access(file("new.ini").c_str(), F_OK), -1); // only memory so far
    ASSERT_TRUE(m.writeFile());
    EXPECT_TRUE(m.fileLoaded());

    INIFileManager again(N(file("new.ini").c_str()), N("Main"));
    ASSERT_TRUE(again.fileLoaded());
    unsigned u = 0;
    double d = 0;
    bool b = false;
    // Section and key names ignore case.
    EXPECT_TRUE(again.read(N("main"), N("TEXT"), s));
    EXPECT_EQ(str(s), "hello");
    EXPECT_TRUE(again.read(N("Main"), N("int"), i));
    EXPECT_EQ(i, -12);
    EXPECT_TRUE(again.read(N("Main"), N("uint"), u));
    EXPECT_EQ(u, 4000000000u);
    EXPECT_TRUE(again.read(N("Main"), N("real"), d));
    EXPECT_DOUBLE_EQ(d, 2.5);
    EXPECT_TRUE(again.read(N("Main"), N("flag"), b));
    EXPECT_TRUE(b);
}

TEST_F(IniManagerTest, EmptyNamesMeanCorvaneAndDefault)
{
    put("d.ini", "[Corvane]\nDefault=fallback\nother=1\n");
    // An empty section name means Corvane and an empty key means Default, for reads, writes and
    // removal alike.
    INIFileManager m(N(file("d.ini").c_str()), N(""));
    NarrowString s;
    EXPECT_TRUE(m.read(N(""), N(""), s));
    EXPECT_EQ(str(s), "fallback");
    EXPECT_TRUE(m.keyPresent(N(""), N("other")));
    EXPECT_TRUE(m.write(N(""), N(""), N("changed")));
    EXPECT_TRUE(m.read(N("Corvane"), N("Default"), s));
    EXPECT_EQ(str(s), "changed");
    // removeKey returns the number removed: 1 the first time, 0 once the key is gone.
    EXPECT_EQ(m.removeKey(N(""), N("")), 1);
    EXPECT_EQ(m.removeKey(N(""), N("")), 0);
}

TEST_F(IniManagerTest, EscapedAndRawStrings)
{
    INIFileManager m(N(file("esc.ini").c_str()), N("S"));
    EXPECT_TRUE(m.write(N("S"), N("tab"), N("a\tb")));
    NarrowString s;
    EXPECT_TRUE(m.read(N("S"), N("tab"), s));
    EXPECT_EQ(str(s), "a\tb");
    // read and write unescape and escape sequences such as \t. readRaw and writeRaw skip that
    // step.
    EXPECT_TRUE(m.readRaw(N("S"), N("tab"), s));
    EXPECT_EQ(str(s), "a\\tb");
    EXPECT_TRUE(m.writeRaw(N("S"), N("raw"), N("c\\td")));
    EXPECT_TRUE(m.read(N("S"), N("raw"), s));
    EXPECT_EQ(str(s), "c\td");
}

TEST_F(IniManagerTest, TypedReadsRefuseWhatDoesNotParse)
{
    put("t.ini", "[T]\nyes=True\none=1\nword=abc\nnum=17\n");
    INIFileManager m(N(file("t.ini").c_str()), N("T"));
    bool b = false;
    EXPECT_TRUE(m.read(N("T"), N("yes"), b));
    EXPECT_TRUE(b);
    b = false;
    // A bool accepts True but not 1. A value that does not parse returns false and leaves the
    // variable as it was.
    EXPECT_FALSE(m.read(N("T"), N("one"), b));
    EXPECT_FALSE(b);
    int i = 3;
    EXPECT_FALSE(m.read(N("T"), N("word"), i));
    EXPECT_EQ(i, 3);
    unsigned u = 0;
    EXPECT_TRUE(m.read(N("T"), N("num"), u));
    EXPECT_EQ(u, 17u);
}

TEST_F(IniManagerTest, EnumeratesKeysInFileOrder)
{
    put("e.ini", "[E]\nzeta=1\nalpha=2\nmid=3\n[F]\nx=1\n");
    INIFileManager m(N(file("e.ini").c_str()), N("E"));
    Vector<NarrowString> keys;
    keys.push_back(N("stale"));
    // enumKeys clears the output before filling it, in file order.
    m.enumKeys(N("E"), keys);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(str(keys.at(0)), "zeta");
    EXPECT_EQ(str(keys.at(1)), "alpha");
    EXPECT_EQ(str(keys.at(2)), "mid");
    m.enumKeys(N("Missing"), keys);
    // A missing section yields an empty list.
    EXPECT_EQ(keys.size(), 0u);
}

TEST_F(IniManagerTest, ReloadDropsUnwrittenChanges)
{
    put("r.ini", "[R]\nk=disk\n");
    INIFileManager m(N(file("r.ini").c_str()), N("R"));
    EXPECT_TRUE(m.write(N("R"), N("k"), N("memory")));
    // reloadFile discards the unsaved memory value.
    EXPECT_TRUE(m.reloadFile());
    NarrowString s;
    EXPECT_TRUE(m.read(N("R"), N("k"), s));
    EXPECT_EQ(str(s), "disk");
    EXPECT_EQ(get("r.ini"), "[R]\nk=disk\n");

    // A file that cannot be written reports false and stays in memory.
    INIFileManager nowhere(N("/no/such/dir/x.ini"), N("R"));
    EXPECT_TRUE(nowhere.write(N("R"), N("k"), 1));
    // An unwritable path returns false and fileLoaded stays false.
    EXPECT_FALSE(nowhere.writeFile());
    EXPECT_FALSE(nowhere.fileLoaded());
}

} // namespace
