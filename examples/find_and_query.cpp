// Finds instruments with viFindRsrc and asks each for its identity.
//
//   find_and_query [EXPRESSION]      (default "TCPIP?*::SOCKET")
//
// Prints one line per resource: "<resource>: <reply to *IDN?>". A PXI
// instrument answers no message: its line shows its identification register
// (configuration space offset 0) read through the bus, "<resource>: vendor
// 0x<id> device 0x<id>".
#include <visa.h>

#include <cstdio>
#include <string>

namespace {

int fail(ViObject obj, const char* what, ViStatus st) {
    char desc[256] = {};
    viStatusDesc(obj, st, desc);
    std::fprintf(stderr, "find_and_query: %s failed: 0x%08X %s\n", what, static_cast<unsigned>(st), desc);
    return 1;
}

// Reads the identification register of a PXI instrument and prints it.
int readIds(ViSession rm, ViSession vi, const char* rsrc) {
    ViUInt32 ids = 0;
    const ViStatus st = viIn32(vi, VI_PXI_CFG_SPACE, 0, &ids);
    if (st < VI_SUCCESS) {
        const int rc = fail(vi, "viIn32", st);
        viClose(vi);
        return rc;
    }
    std::printf("%s: vendor 0x%04X device 0x%04X\n", rsrc, static_cast<unsigned>(ids & 0xFFFF),
                static_cast<unsigned>(ids >> 16));
    const ViStatus closed = viClose(vi);
    return closed < VI_SUCCESS ? fail(rm, "viClose", closed) : 0;
}

// Opens the resource, sends "*IDN?" and prints the reply.
int query(ViSession rm, const char* rsrc) {
    ViSession vi = VI_NULL;
    ViStatus st = viOpen(rm, rsrc, VI_NULL, 5000, &vi);
    if (st < VI_SUCCESS) return fail(rm, "viOpen", st);
    ViUInt16 intf = 0;
    if (viGetAttribute(vi, VI_ATTR_INTF_TYPE, &intf) >= VI_SUCCESS && intf == VI_INTF_PXI) return readIds(rm, vi, rsrc);
    // SOCKET sessions end a read at the termination character only when asked.
    viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
    viSetAttribute(vi, VI_ATTR_TMO_VALUE, 5000);

    const char cmd[] = "*IDN?\n";
    ViUInt32 n = 0;
    st = viWrite(vi, reinterpret_cast<ViConstBuf>(cmd), sizeof cmd - 1, &n);
    if (st < VI_SUCCESS) {
        const int rc = fail(vi, "viWrite", st);
        viClose(vi);
        return rc;
    }
    char reply[512] = {};
    st = viRead(vi, reinterpret_cast<ViPBuf>(reply), sizeof reply - 1, &n);
    if (st < VI_SUCCESS) {
        const int rc = fail(vi, "viRead", st);
        viClose(vi);
        return rc;
    }
    std::string text(reply, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::printf("%s: %s\n", rsrc, text.c_str());
    st = viClose(vi);
    return st < VI_SUCCESS ? fail(rm, "viClose", st) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* expr = argc > 1 ? argv[1] : "TCPIP?*::SOCKET";
    ViSession rm = VI_NULL;
    ViStatus st = viOpenDefaultRM(&rm);
    if (st < VI_SUCCESS) return fail(VI_NULL, "viOpenDefaultRM", st);

    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    char desc[256] = {};
    st = viFindRsrc(rm, expr, &list, &count, desc);
    if (st < VI_SUCCESS) {
        const int rc = fail(rm, "viFindRsrc", st);
        viClose(rm);
        return rc;
    }
    std::printf("Found %u resource(s) matching %s\n", static_cast<unsigned>(count), expr);

    int rc = 0;
    for (ViUInt32 i = 0; i < count; ++i) {
        if (i > 0 && viFindNext(list, desc) < VI_SUCCESS) break;
        rc |= query(rm, desc);
    }
    viClose(list);
    viClose(rm);
    return rc;
}
