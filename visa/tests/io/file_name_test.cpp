#include "file_name.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qvvisa::filename {
namespace {

TEST(FixPathTest, ConvertsColonSeparatedNames) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/tmp/plain.bin", "/tmp/plain.bin"},  // no colon: unchanged
        {"relative/x", "relative/x"},
        {"", ""},
        {"Macintosh HD:tmp:data.bin", "/tmp/data.bin"},
        {"Disk:a/b:c", "/a:b/c"},  // '/' inside a component is ':' in POSIX
        {"Disk:folder:", "/folder"},
        {"Disk:", "/"},
        {":sub:file", "sub/file"},
        {"::file", "../file"},
        {":", "."},
    };
    for (const Case& c : cases) EXPECT_EQ(FixPath(c.in), c.out) << c.in;
}

TEST(FixPathTest, MountedVolumeIsFoundUnderVolumes) {
    // The sandbox gives the test a private root; /Volumes is ours to make.
    ::mkdir("/Volumes", 0755);
    ASSERT_EQ(::mkdir("/Volumes/Data", 0755) == 0 || errno == EEXIST, true);
    EXPECT_EQ(FixPath("Data:dir:f"), "/Volumes/Data/dir/f");
    EXPECT_EQ(FixPath("Other:dir:f"), "/dir/f");
}

}  // namespace
}  // namespace qvvisa::filename
