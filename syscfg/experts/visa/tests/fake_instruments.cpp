// A carriol of fixed instruments for the expert's tests: USB, PXI, VXI and
// GPIB-VXI devices and PXI and VXI backplanes that open at once and answer
// their attributes from a table; an attribute a row leaves out is not
// supported by that resource.
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>

#include <qv/testing/fixtures/visa/carriol_slots.h>
#include "qv/visa/visacarriol.h"

namespace {

// The registration attribute of PXI devices, as the expert knows it.
constexpr ViAttr kAttrDevIsRegistered = 0x3FFF0200UL;

// One simulated resource per row. numbers and texts map attributes to their values, and an
// attribute in neither map makes getAttribute return VI_ERROR_NSUP_ATTR.
struct Resource {
    const char* name;  // as the carriol expands it
    // type and board are what parsing reports as the interface type and number.
    ViUInt16 type, board;
    const char* cls;
    std::map<ViAttr, long> numbers;
    std::map<ViAttr, std::string> texts;
};

// The table ends with a row whose name is null, and every loop over it stops there.
const Resource* resources() {
    static const Resource list[] = {
        {"USB0::0x7C51::0x1234::1A2B::INSTR",
         VI_INTF_USB,
         0,
         "INSTR",
         {{VI_ATTR_MANF_ID, 0x7C51},
          {VI_ATTR_MODEL_CODE, 0x1234},
          {VI_ATTR_USB_INTFC_NUM, 2},
          {VI_ATTR_4882_COMPLIANT, 1}},
         {{VI_ATTR_MANF_NAME, "Corvane"}, {VI_ATTR_MODEL_NAME, "DMM 34"}, {VI_ATTR_USB_SERIAL_NUM, "1A2B"}}},
        {"PXI0::5-3.1::INSTR",
         VI_INTF_PXI,
         0,
         "INSTR",
         {{VI_ATTR_MANF_ID, 0x7C51},
          {VI_ATTR_MODEL_CODE, 0x2233},
          {VI_ATTR_SLOT, 4},
          {VI_ATTR_PXI_CHASSIS, 2},
          {VI_ATTR_PXI_BUS_NUM, 5},
          {VI_ATTR_PXI_DEV_NUM, 3},
          {VI_ATTR_PXI_FUNC_NUM, 1},
          {VI_ATTR_PXI_ACTUAL_LWIDTH, 4},
          {VI_ATTR_PXI_MAX_LWIDTH, 8},
          {kAttrDevIsRegistered, 1}},
         {{VI_ATTR_MANF_NAME, "Corvane"}, {VI_ATTR_MODEL_NAME, "Scope 5000"}}},
        // Neither slot nor chassis known.
        {"PXI1::2-0.0::INSTR",
         VI_INTF_PXI,
         1,
         "INSTR",
         {{VI_ATTR_MANF_ID, 0x1111},
          {VI_ATTR_MODEL_CODE, 7},
          {VI_ATTR_PXI_BUS_NUM, 2},
          {VI_ATTR_PXI_DEV_NUM, 0},
          {VI_ATTR_PXI_FUNC_NUM, 0},
          {VI_ATTR_PXI_ACTUAL_LWIDTH, -1},
          {VI_ATTR_PXI_MAX_LWIDTH, -1},
          {kAttrDevIsRegistered, 0}},
         {{VI_ATTR_MANF_NAME, "Other"}, {VI_ATTR_MODEL_NAME, "Card 1 rev 2"}}},
        {"VXI0::8::INSTR",
         VI_INTF_VXI,
         0,
         "INSTR",
         {{VI_ATTR_MANF_ID, 0xF51}, {VI_ATTR_MODEL_CODE, 0x700}, {VI_ATTR_SLOT, 3}, {VI_ATTR_MAINFRAME_LA, 0}},
         {{VI_ATTR_MANF_NAME, "Corvane"}, {VI_ATTR_MODEL_NAME, "Switch 700"}}},
        {"GPIB-VXI1::9::INSTR",
         VI_INTF_GPIB_VXI,
         1,
         "INSTR",
         {{VI_ATTR_MANF_ID, 0xFFF}, {VI_ATTR_MODEL_CODE, 9}, {VI_ATTR_SLOT, 6}, {VI_ATTR_MAINFRAME_LA, -1}},
         {{VI_ATTR_MANF_NAME, "Other"}, {VI_ATTR_MODEL_NAME, "Counter"}}},
        // A device whose model code cannot be read.
        {"USB0::0x1::0x2::BROKEN::INSTR",
         VI_INTF_USB,
         0,
         "INSTR",
         {{VI_ATTR_MANF_ID, 1}, {VI_ATTR_USB_INTFC_NUM, 0}},
         {{VI_ATTR_MANF_NAME, "Other"}, {VI_ATTR_MODEL_NAME, "Half"}}},
        {"PXI0::1::BACKPLANE",
         VI_INTF_PXI,
         0,
         "BACKPLANE",
         {{VI_ATTR_PXI_CHASSIS, 1}},
         {{VI_ATTR_MANF_NAME, "corvane"}, {VI_ATTR_MODEL_NAME, "Chassis 18"}}},
        {"VXI0::0::BACKPLANE", VI_INTF_VXI, 0, "BACKPLANE", {}, {}},
        {nullptr, 0, 0, nullptr, {}, {}},
    };
    return list;
}

// Matches whole names case-insensitively, so "usb0::0x7c51::0x1234::1a2b::instr" finds the first
// row; partial names find nothing.
const Resource* lookup(const char* name) {
    for (const Resource* r = resources(); r->name; ++r)
        if (strcasecmp(r->name, name) == 0) return r;
    return nullptr;
}

// Remote expressions are reported as not found. Otherwise each row is tested against the
// expression and added to the list on a match. An invalid expression ends the scan at once, and a
// scan with no matches returns VI_ERROR_RSRC_NFOUND.
ViStatus findRsrc(ViSession rm, ViConstString expr, ViPFindList list, ViPUInt32, ViChar[]) {
    char host[256];
    if (visaIsRsrcExprRemote(expr, host, nullptr)) return VI_ERROR_RSRC_NFOUND;
    bool any = false;
    for (const Resource* r = resources(); r->name; ++r) {
        ViUInt16 hasAttr = 0;
        ViStatus st = visaMatchRsrcExpr(rm, expr, r->name, &hasAttr);
        if (st == VI_ERROR_INV_EXPR) return st;
        if (st == VI_SUCCESS && visaRsrcFound(*list, r->name, nullptr) == VI_SUCCESS) any = true;
    }
    return any ? VI_SUCCESS : VI_ERROR_RSRC_NFOUND;
}

// Only names in the table parse. The class and the expanded name are written only when their
// buffers are non-null, each bounded to 256 bytes.
ViStatus parseRsrcEx(ViSession, ViConstRsrc name, ViPUInt16 type, ViPUInt16 num, ViChar cls[], ViChar expanded[],
                     ViChar[]) {
    const Resource* r = lookup(name);
    if (!r) return VI_ERROR_RSRC_NFOUND;
    *type = r->type;
    *num = r->board;
    if (cls) snprintf(cls, 256, "%s", r->cls);
    if (expanded) snprintf(expanded, 256, "%s", r->name);
    return VI_SUCCESS;
}

// Uses the same lookup, without returning the class or the expanded name.
ViStatus parseRsrc(ViSession rm, ViConstRsrc name, ViPUInt16 type, ViPUInt16 num) {
    return parseRsrcEx(rm, name, type, num, nullptr, nullptr, nullptr);
}

// Filled by Registrar before any open, and handed to every session that open sets up.
visaVtbl* gSessionTable = nullptr;

// Attaches the matching row to the session and passes the row's position counted from 1; for
// example, PXI1::2-0.0::INSTR gives 3. An unknown name or a missing session fails with
// VI_ERROR_RSRC_NFOUND.
ViStatus open(ViSession, ViConstRsrc name, ViAccessMode, ViUInt32, ViPSession vi) {
    const Resource* r = lookup(name);
    visaSessionPublic* s = visaGetSesnImpl(*vi);
    if (!r || !s) return VI_ERROR_RSRC_NFOUND;
    s->carriolObject = const_cast<Resource*>(r);
    return visaSetSessionInfo(*vi, gSessionTable, 0, static_cast<ViUInt32>(r - resources()) + 1, 0);
}

// Detaches the row, so a later getAttribute on this session returns VI_ERROR_INV_OBJECT; it always
// succeeds.
ViStatus close(ViObject vi) {
    if (visaSessionPublic* s = visaGetSesnImpl(vi)) s->carriolObject = nullptr;
    return VI_SUCCESS;
}

// Lookup order: the resource name first, then the text attributes, then the numeric ones.
ViStatus getAttribute(ViObject vi, ViAttr attr, void* value) {
    visaSessionPublic* s = visaGetSesnImpl(vi);
    const Resource* r = s ? static_cast<const Resource*>(s->carriolObject) : nullptr;
    if (!r) return VI_ERROR_INV_OBJECT;
    if (attr == VI_ATTR_RSRC_NAME) {
        snprintf(static_cast<char*>(value), 256, "%s", r->name);
        return VI_SUCCESS;
    }
    auto t = r->texts.find(attr);
    if (t != r->texts.end()) {
        snprintf(static_cast<char*>(value), 256, "%s", t->second.c_str());
        return VI_SUCCESS;
    }
    auto n = r->numbers.find(attr);
    if (n == r->numbers.end()) return VI_ERROR_NSUP_ATTR;
    // Every number the expert reads is 16 bits wide.
    const ViUInt16 v = static_cast<ViUInt16>(n->second);
    // Only the low 16 bits are copied, so a -1 in the table arrives as 0xFFFF and 0x7C51 arrives
    // unchanged.
    memcpy(value, &v, sizeof v);
    return VI_SUCCESS;
}

using qvtest::regRows;

// Its static instance registers both tables when the library loads: the first for resource-manager
// calls and the second for sessions.
struct Registrar {
    Registrar() {
        visaVtbl* rsrc = nullptr;
        visaRegisterTable("QV-VISA Carriol for expert test instruments", VISA_CARRIOL_SPEC_VERSION, 0, &rsrc);
        regRows(rsrc, {QV_CARRIOL_SLOT(FindRsrc, &findRsrc), QV_CARRIOL_SLOT(ParseRsrc, &parseRsrc),
                       QV_CARRIOL_SLOT(ParseRsrcEx, &parseRsrcEx), QV_CARRIOL_SLOT(Open, &open),
                       QV_CARRIOL_SLOT(Close, &close)});
        visaRegisterTable("QV-VISA Carriol for expert test sessions", VISA_CARRIOL_SPEC_VERSION, 0, &gSessionTable);
        regRows(gSessionTable, {QV_CARRIOL_SLOT(Close, &close), QV_CARRIOL_SLOT(GetAttribute, &getAttribute)});
    }
    // Tells the library it is unloading when the static instance is destroyed.
    ~Registrar() { visaLibIsUnloading(nullptr); }
} gRegistrar;

}  // namespace

extern "C" {
// The exported entry points do nothing, and InitializeCarriol always reports success.
__attribute__((visibility("default"))) void bundleLoad(void) {}
__attribute__((visibility("default"))) ViStatus InitializeCarriol(visaLibHandle) { return VI_SUCCESS; }
__attribute__((visibility("default"))) void FinalizeCarriol(void) {}
}
