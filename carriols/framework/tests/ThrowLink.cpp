// ThrowLink: a test carriol whose slots throw, to show that no exception
// crosses the framework's trampolines into the VISA library.
//   THROW0::<kind>::INSTR        opens; every session slot then throws
//   THROW0::OPEN<kind>::INSTR    the resource manager's open throws
//   THROW0::PARSE<kind>::INSTR   its parse throws
//   viFindRsrc(rm, "<kind>")     its find throws
// <kind>: ALLOC (std::bad_alloc), STD (std::runtime_error), OTHER (an int).
#include <qv/carriols/framework/CarriolImage.h>
#include <qv/carriols/framework/ResourceSesn.h>
#include <qv/carriols/framework/RsrcMgr.h>

#include <strings.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>

namespace throwlink {
namespace {

using qv::carriol::CCarriolResourceSesn;
using qv::carriol::tSessionInfo;

// None marks text that names no kind; parseName and raise both rely on it.
enum class Kind { None, Alloc, Std, Other };

Kind kindOf(std::string_view s) {
    // Checking the length first stops a longer token such as "ALLOCX" from matching by prefix; the
    // comparison ignores case.
    if (s.size() == 5 && strncasecmp(s.data(), "ALLOC", 5) == 0) return Kind::Alloc;
    if (s.size() == 3 && strncasecmp(s.data(), "STD", 3) == 0) return Kind::Std;
    if (s.size() == 5 && strncasecmp(s.data(), "OTHER", 5) == 0) return Kind::Other;
    return Kind::None;
}

// Kind::None returns without throwing.
void raise(Kind k) {
    if (k == Kind::Alloc) throw std::bad_alloc();
    if (k == Kind::Std) throw std::runtime_error("thrown by a slot");
    if (k == Kind::Other) throw 42;
}

// "THROW0::<where><kind>::INSTR": false when the name is not ours.
bool parseName(const char* name, std::string_view* where, Kind* kind) {
    constexpr std::string_view head = "THROW0::", tail = "::INSTR";
    const std::string_view n = name ? name : "";
    // The name must be longer than head plus tail, so the token between them has at least one
    // character. The tail is compared up to the name's terminating NUL, so it must end the name.
    if (n.size() <= head.size() + tail.size() || strncasecmp(n.data(), head.data(), head.size()) != 0 ||
        strcasecmp(n.data() + n.size() - tail.size(), tail.data()) != 0)
        return false;
    std::string_view token = n.substr(head.size(), n.size() - head.size() - tail.size());
    *where = {};
    // The token must be longer than the prefix, so a bare "OPEN" stays as the token and then fails
    // kindOf. "THROW0::openstd::INSTR" gives where "OPEN" and kind Std. PARSE is tried after OPEN
    // is removed, so "OPENPARSESTD" ends with where "PARSE".
    for (std::string_view w : {"OPEN", "PARSE"})
        if (token.size() > w.size() && strncasecmp(token.data(), w.data(), w.size()) == 0) {
            *where = w;  // the upper-case literal
            token.remove_prefix(w.size());
        }
    *kind = kindOf(token);
    return *kind != Kind::None;
}

class CThrowSesn : public CCarriolResourceSesn {
public:
    static visaVtbl* sm_vtbl;
    CThrowSesn(ViSession vi, Kind kind) : CCarriolResourceSesn(vi), m_kind(kind) {}

    ViStatus viClose() override {
        // The kind is copied out before finishClose, since the object cannot be read after it.
        const Kind k = m_kind;
        unbind();
        finishClose(VI_SUCCESS);  // the object is gone; the throw touches nothing of it
        raise(k);
        return VI_SUCCESS;
    }
    ViStatus viGetAttribute(ViAttr, void*) override { return fail(); }
    ViStatus viSetAttribute(ViAttr, ViAttrState) override { return fail(); }
    ViStatus viRead(ViPBuf, ViUInt32, ViPUInt32) override { return fail(); }
    ViStatus viWrite(ViConstBuf, ViUInt32, ViPUInt32) override { return fail(); }
    ViStatus viReadSTB(ViPUInt16) override { return fail(); }

private:
    // Every session slot except close goes through fail, which throws the session's kind.
    ViStatus fail() {
        raise(m_kind);
        return VI_SUCCESS;
    }
    const Kind m_kind;
};

visaVtbl* CThrowSesn::sm_vtbl = nullptr;

class CThrowRsrcMgr : public qv::carriol::CCarriolRsrcMgr {
public:
    ViStatus viFindRsrc(ViSession, ViConstString expr, ViPFindList, ViPUInt32, ViChar*) override {
        // The find expression itself names the kind; text that names none falls through to not
        // found.
        raise(kindOf(expr ? expr : ""));
        return VI_ERROR_RSRC_NFOUND;
    }
    ViStatus viParseRsrc(ViSession, ViConstRsrc name, ViPUInt16 intfType, ViPUInt16 intfNum) override {
        std::string_view where;
        Kind kind;
        if (!parseName(name, &where, &kind)) return VI_ERROR_RSRC_NFOUND;
        if (where == "PARSE") raise(kind);
        // 104 is this carriol's interface type, the same value the open lambda sets as ident1.
        if (intfType) *intfType = 104;
        if (intfNum) *intfNum = 0;
        return VI_SUCCESS;
    }
    ViStatus viParseRsrcEx(ViSession rm, ViConstRsrc name, ViPUInt16 intfType, ViPUInt16 intfNum, ViChar* rsrcClass,
                           ViChar* expandedName, ViChar* alias) override {
        const ViStatus st = viParseRsrc(rm, name, intfType, intfNum);
        if (st < VI_SUCCESS) return st;
        if (rsrcClass) CCarriolResourceSesn::copyText(rsrcClass, "INSTR");
        // The expanded name echoes the caller's text unchanged.
        if (expandedName) CCarriolResourceSesn::copyText(expandedName, name);
        if (alias) alias[0] = '\0';
        return VI_SUCCESS;
    }
    ViStatus viOpen(ViSession, ViConstRsrc name, ViAccessMode, ViUInt32, ViPSession vi) override {
        std::string_view where;
        Kind kind;
        if (!parseName(name, &where, &kind)) return VI_ERROR_INV_RSRC_NAME;
        // An OPEN name throws before any session object is created.
        if (where == "OPEN") raise(kind);
        return CCarriolResourceSesn::OpenSession(std::make_unique<CThrowSesn>(*vi, kind),
                                                 [](CThrowSesn&, tSessionInfo& info) {
                                                     info.table = CThrowSesn::sm_vtbl;
                                                     info.ident1 = 104;
                                                     return VI_SUCCESS;
                                                 });
    }
};

constinit CThrowRsrcMgr s_rsrcMgr;

ViStatus initializeProcess(visaLibHandle) {
    using R = CThrowRsrcMgr;
    static const qv::carriol::tOperRow rmRows[] = {QV_CARRIOL_OPER(R, FindRsrc), QV_CARRIOL_OPER(R, ParseRsrc),
                                                   QV_CARRIOL_OPER(R, ParseRsrcEx), QV_CARRIOL_OPER(R, Open)};
    using S = qv::carriol::CCarriolSesn;
    static const qv::carriol::tOperRow rows[] = {QV_CARRIOL_OPER(S, Close),        QV_CARRIOL_OPER(S, GetAttribute),
                                                 QV_CARRIOL_OPER(S, SetAttribute), QV_CARRIOL_OPER(S, Read),
                                                 QV_CARRIOL_OPER(S, Write),        QV_CARRIOL_OPER(S, ReadSTB)};
    // The manager's table is only needed during registration, so it stays local.
    visaVtbl* rmTable = nullptr;
    ViStatus st = R::Register(&s_rsrcMgr, "QvViThrow Vector Table for RsrcMgr", rmRows, std::size(rmRows), &rmTable);
    // The session table is registered only after the resource manager registration succeeds.
    if (st >= VI_SUCCESS)
        st =
            qv::carriol::RegisterTable("QvViThrow Vector Table for INSTR", rows, std::size(rows), &CThrowSesn::sm_vtbl);
    return st;
}

}  // namespace
}  // namespace throwlink

QV_CARRIOL_IMAGE(&throwlink::initializeProcess, nullptr)
