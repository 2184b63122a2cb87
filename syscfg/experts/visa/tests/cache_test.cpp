#include "RsrcIdCache.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace visaexpert;

struct Change {
    NameList added, changed, removed;
};

class Cache : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/rsrcidXXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        path = dir + "/visarsrc.xml";
        callback = [this](const NameList& a, const NameList& c, const NameList& r) {
            std::lock_guard<std::mutex> lock(mutex);
            changes.push_back({a, c, r});
            cond.notify_all();
        };
    }
    // The store as the GPIB carriol writes it: in place, under an exclusive
    // flock, from another process.
    void writeStore(const std::string& resources, const std::string& ids) {
        std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Root><Interfaces><Interface Name=\"GPIB0\">" +
                          resources + "</Interface></Interfaces><Identification>" + ids + "</Identification></Root>\n";
        std::ofstream(dir + "/new.xml") << xml;
        std::string cmd = "python3 -c 'import fcntl,os,sys\n"
                          "f=open(sys.argv[1],\"r+\" if os.path.exists(sys.argv[1]) else \"w\")\n"
                          "fcntl.flock(f,fcntl.LOCK_EX)\nf.seek(0)\nf.truncate()\nf.write(open(sys.argv[2]).read())\n"
                          "f.flush()\nos.fsync(f.fileno())\nfcntl.flock(f,fcntl.LOCK_UN)' " +
                          path + " " + dir + "/new.xml";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    Change next() {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return !changes.empty(); });
        Change c = changes.front();
        changes.erase(changes.begin());
        return c;
    }
    std::string dir, path;
    CacheChangeCallback callback;
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<Change> changes;
};

std::string rsrc(const char* name) { return std::string("<Resource Name=\"") + name + "\"/>"; }
std::string id(const char* name, const char* serial) {
    return std::string("<Resource Name=\"") + name + "\" Manufacturer=\"M\" Model=\"X 1\" SerialNum=\"" + serial +
           "\" FirmwareRev=\"1\"/>";
}

TEST_F(Cache, AddedChangedRemovedInOneCallback) {
    writeStore(rsrc("GPIB0::1::INSTR") + rsrc("GPIB0::2::INSTR"), id("GPIB0::1::INSTR", "A"));
    CVisaRsrcIdCache cache(path, callback);
    EXPECT_EQ(cache.getItemNames().size(), 2u);
    EXPECT_TRUE(cache.isItemPresent("gpib0::1::instr"));
    EXPECT_EQ(cache.getIdentification("GPIB0::1::INSTR").SerialNum, "A");
    EXPECT_TRUE(cache.getIdentification("GPIB0::9::INSTR").empty());

    // 2 removed, 3 added with an identity (only "added"), 1's identity changed.
    writeStore(rsrc("GPIB0::1::INSTR") + rsrc("GPIB0::3::INSTR"), id("GPIB0::1::INSTR", "B") + id("GPIB0::3::INSTR", "C"));
    Change c = next();
    EXPECT_EQ(c.added, NameList{"GPIB0::3::INSTR"});
    EXPECT_EQ(c.changed, NameList{"GPIB0::1::INSTR"});
    EXPECT_EQ(c.removed, NameList{"GPIB0::2::INSTR"});

    // Another file of the folder, and a rename in letter case only: nothing.
    std::ofstream(dir + "/visaconf.ini") << "[X]\n";
    writeStore(rsrc("gpib0::1::instr") + rsrc("GPIB0::3::INSTR"), id("gpib0::1::instr", "B") + id("GPIB0::3::INSTR", "C"));
    // An identity dropped while the name stays is a change.
    writeStore(rsrc("GPIB0::1::INSTR") + rsrc("GPIB0::3::INSTR"), id("GPIB0::3::INSTR", "C"));
    c = next();
    EXPECT_TRUE(c.added.empty());
    EXPECT_TRUE(c.removed.empty());
    ASSERT_EQ(c.changed.size(), 1u);
    EXPECT_EQ(strcasecmp(c.changed[0].c_str(), "GPIB0::1::INSTR"), 0);

    // A store that does not parse reads as empty.
    std::ofstream(path) << "<Root><Interfaces";
    c = next();
    ASSERT_EQ(c.removed.size(), 2u);
    EXPECT_EQ(strcasecmp(c.removed[1].c_str(), "GPIB0::3::INSTR"), 0);

    // Deleted, then written again: the watcher outlives it.
    writeStore(rsrc("GPIB0::4::INSTR"), "");
    EXPECT_EQ(next().added, NameList{"GPIB0::4::INSTR"});
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(next().removed, NameList{"GPIB0::4::INSTR"});
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(changes.empty());
}

TEST_F(Cache, TheFolderRemovedAndMadeAgain) {
    writeStore(rsrc("GPIB0::1::INSTR"), "");
    {
        CVisaRsrcIdCache cache(path, callback);
        // The cache creates the store again when it reads after the removal, which can
        // land between rm's unlink and rmdir: remove again until the folder is gone.
        int attempts = 0;
        while (std::system(("rm -rf " + dir + " 2>/dev/null").c_str()) != 0) ASSERT_LT(++attempts, 100);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        writeStore(rsrc("GPIB0::5::INSTR"), "");
        // The removal may come alone (folder gone) or with the addition.
        NameList added, removed;
        while (added.empty()) {
            Change c = next();
            added.insert(added.end(), c.added.begin(), c.added.end());
            removed.insert(removed.end(), c.removed.begin(), c.removed.end());
        }
        EXPECT_EQ(added, NameList{"GPIB0::5::INSTR"});
        EXPECT_EQ(removed, NameList{"GPIB0::1::INSTR"});
        EXPECT_TRUE(cache.isItemPresent("GPIB0::5::INSTR"));
    }
    EXPECT_THROW(CVisaRsrcIdCache("/no/such/folder/visarsrc.xml", callback), std::exception);
}

}  // namespace
