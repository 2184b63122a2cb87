#include "visa_fixture.h"

#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

using namespace tcpiptest;

namespace {

// The address ranges the carriol's image occupies.
std::vector<std::pair<uintptr_t, uintptr_t>> carriolRanges() {
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("TcpipLink.so") != std::string::npos) {
            unsigned long from = 0, to = 0;
            if (sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2) ranges.emplace_back(from, to);
        }
    return ranges;
}

bool carriolMapped() { return !carriolRanges().empty(); }

// With UnloadCarriols = 1 the library unloads the carriol when the last
// resource manager closes (its teardown runs) and loads it again on the next
// open (its initialisation runs again, attaching to what the first made).
TEST(TcpipReload, CarriolSurvivesUnloadAndReload) {
    installConfiguration("[VISA-CONFIG]\nUnloadCarriols=1\n");
    qv::siminstr::InstrumentModel model;
    qv::siminstr::RawSocketServer server(model);
    ASSERT_EQ(server.start(kPortMain), kPortMain);

    // Another carriol stays mapped for good (USB); after each unload the range
    // this one left is taken, so the reload maps it elsewhere and a table still
    // pointing at its old code would call into nothing.
    std::vector<std::pair<void*, size_t>> taken;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ViSession rm = VI_NULL;
        ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        char desc[256] = {};
        ASSERT_EQ(viFindRsrc(rm, "TCPIP?*::5025::SOCKET", &list, &count, desc), VI_SUCCESS);
        EXPECT_EQ(std::string(desc), socketName(kPortMain));
        viClose(list);

        ViSession vi = VI_NULL;
        ASSERT_EQ(viOpen(rm, desc, VI_NULL, 2000, &vi), VI_SUCCESS);
        ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
        ViUInt32 n = 0;
        ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n), VI_SUCCESS);
        char buf[64];
        ASSERT_EQ(viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &n), VI_SUCCESS_TERM_CHAR);
        EXPECT_EQ(std::string(buf, n), "Corvane,SIM-1000,SN0001,1.0\n");
        const auto ranges = carriolRanges();
        EXPECT_FALSE(ranges.empty());
        // Closing the resource manager closes the session it owns and
        // unloads the carriol.
        ASSERT_EQ(viClose(rm), VI_SUCCESS);
        EXPECT_FALSE(carriolMapped());
        for (const auto& r : ranges) {
            void* p = mmap(reinterpret_cast<void*>(r.first), r.second - r.first, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (p != MAP_FAILED) taken.emplace_back(p, r.second - r.first);
        }
    }
    for (const auto& t : taken) munmap(t.first, t.second);
}

}  // namespace
