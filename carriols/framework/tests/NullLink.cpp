// NullLink: the smallest carriol built on the framework, and the template a
// new carriol starts from. One resource class, NULL<board>::INSTR (boards 0
// to 3), a loopback device: a session's reads return what it wrote, in order.
// A read waits up to the timeout for data; viTerminate ends it early.
//
// The parts every carriol has, in the order a reader meets them:
//   the session class (CCarriolResourceSesn: open info, close, attributes,
//   I/O), the resource manager (CCarriolRsrcMgr: find, parse, open), the
//   process set-up that registers both tables, and QV_CARRIOL_IMAGE.
#include <qv/carriols/framework/CarriolImage.h>
#include <qv/carriols/framework/ResourceSesn.h>
#include <qv/carriols/framework/RsrcMgr.h>

#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

namespace nulllink {
namespace {

using qv::carriol::CCarriolResourceSesn;
using qv::carriol::tSessionInfo;

// The interface type this carriol reports (no standard type fits a loopback).
constexpr ViUInt16 kIntfType = 103;
// Board numbers run 0 to kBoards - 1, both in parseName and in the names viFindRsrc offers.
constexpr ViUInt16 kBoards = 4;
// Allocated once in initializeProcess; viOpen holds it through tCarriolSemLock.
constexpr const char* kSemaphoreName = "QvViNull Carriol Semaphore";

// "NULL<board>::INSTR", any case; false when the name is not ours.
bool parseName(const char* name, ViUInt16* board) {
    if (name == nullptr || strncasecmp(name, "NULL", 4) != 0) return false;
    unsigned n = 0;
    char cls[8] = {};
    int used = 0;
    // %u reads the board, %7[A-Za-z] reads up to seven letters into the 8-byte cls, and %n records
    // how far the scan got. Both conversions must succeed and the name must end right there. For
    // example, "null2::instr" gives n = 2, cls "instr", used 8 and name[12] == '\0', while
    // "NULL2::INSTR0" fails on the trailing digit.
    if (std::sscanf(name + 4, "%u::%7[A-Za-z]%n", &n, cls, &used) != 2 || name[4 + used] != '\0') return false;
    // Board 4 or higher is rejected, and the class is compared without regard to case.
    if (n >= kBoards || strcasecmp(cls, "INSTR") != 0) return false;
    *board = static_cast<ViUInt16>(n);
    return true;
}

class CNullSesn : public CCarriolResourceSesn {
public:
    // Filled by RegisterClass and handed to the library through connect for every session.
    static visaVtbl* sm_vtbl;

    CNullSesn(ViSession vi, ViUInt16 board) : CCarriolResourceSesn(vi), m_board(board) {}
    ~CNullSesn() override {
        // A session destroyed while still open runs its own close path, with m_destroying raised
        // first.
        if (m_closed == 0) {
            m_destroying = 1;
            viClose();
        }
    }

    static ViStatus RegisterClass() {
        using S = qv::carriol::CCarriolSesn;
        // Only these six operations are registered for INSTR; slots not listed get no entry in the
        // table.
        static const qv::carriol::tOperRow rows[] = {
            QV_CARRIOL_OPER(S, Close), QV_CARRIOL_OPER(S, GetAttribute), QV_CARRIOL_OPER(S, SetAttribute),
            QV_CARRIOL_OPER(S, Read),  QV_CARRIOL_OPER(S, Write),        QV_CARRIOL_OPER(S, Terminate),
        };
        return qv::carriol::RegisterTable("QvViNull Vector Table for INSTR", rows, std::size(rows), &sm_vtbl);
    }

    // The connect step of the open: a loopback has nothing to connect. Its
    // lock identity is the board: sessions of one board lock each other out.
    ViStatus connect(tSessionInfo& info) {
        // The fields are the session table, a value-initialised second member, the interface type
        // and the board.
        info = {sm_vtbl, {}, kIntfType, m_board};
        return VI_SUCCESS;
    }

    ViStatus viClose() override {
        // The object is unbound from its VISA session before finishClose completes the close with
        // the given status.
        unbind();
        return finishClose(VI_SUCCESS);
    }

    ViStatus viGetAttribute(ViAttr attr, void* value) override {
        // A null output pointer is rejected before the lock is taken.
        if (value == nullptr) return VI_ERROR_USER_BUF;
        std::lock_guard<std::mutex> g(m_lock);
        switch (attr) {
            case VI_ATTR_TMO_VALUE:
                *static_cast<ViUInt32*>(value) = m_timeout;
                return VI_SUCCESS;
            case VI_ATTR_TERMCHAR:
                *static_cast<ViUInt8*>(value) = m_termChar;
                return VI_SUCCESS;
            case VI_ATTR_TERMCHAR_EN:
                *static_cast<ViBoolean*>(value) = m_termCharEn;
                return VI_SUCCESS;
            case VI_ATTR_RSRC_CLASS:
                copyText(value, "INSTR");
                return VI_SUCCESS;
            case VI_ATTR_RSRC_NAME:
                // The name is rebuilt from the board, so it comes out upper-case even if the
                // session was opened as "null1::instr".
                copyText(value, "NULL" + std::to_string(m_board) + "::INSTR");
                return VI_SUCCESS;
            default:
                // Attributes common to every carriol session are answered by the base; anything
                // else it reports as unsupported.
                return commonAttribute(attr, value);
        }
    }

    ViStatus viSetAttribute(ViAttr attr, ViAttrState value) override {
        std::lock_guard<std::mutex> g(m_lock);
        switch (attr) {
            case VI_ATTR_TMO_VALUE:
                // validTimeout accepts 0 to 0x7FFFFFFF and VI_TMO_INFINITE; any other value leaves
                // the timeout unchanged.
                if (!validTimeout(value)) return VI_ERROR_NSUP_ATTR_STATE;
                m_timeout = static_cast<ViUInt32>(value);
                return VI_SUCCESS;
            case VI_ATTR_TERMCHAR:
                // Only the low byte is kept, so 0x10A sets the termination character to '\n'.
                m_termChar = static_cast<ViUInt8>(value & 0xFF);
                return VI_SUCCESS;
            case VI_ATTR_TERMCHAR_EN:
                m_termCharEn = value != 0;
                return VI_SUCCESS;
            case VI_ATTR_RSRC_CLASS:
            case VI_ATTR_RSRC_NAME:
                return VI_ERROR_ATTR_READONLY;
            default:
                // Common attributes exist but cannot be set here; every other attribute is
                // unsupported.
                return isCommonAttribute(attr) ? VI_ERROR_ATTR_READONLY : VI_ERROR_NSUP_ATTR;
        }
    }

    ViStatus viWrite(ViConstBuf buf, ViUInt32 count, ViPUInt32 written) override {
        // A null buffer with count 0 is allowed; it appends nothing but still wakes readers.
        if (buf == nullptr && count != 0) return VI_ERROR_USER_BUF;
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_data.append(reinterpret_cast<const char*>(buf), count);
        }
        // Readers are notified after the lock is released, so a woken reader does not block at
        // once on m_lock.
        m_cv.notify_all();
        // A loopback accepts every byte, so the whole count is always reported as written.
        if (written != nullptr) *written = count;
        return VI_SUCCESS;
    }

    // Up to `count` bytes of what was written: END when the read empties the
    // device, else the termination character or the count ends it.
    ViStatus viRead(ViPBuf buf, ViUInt32 count, ViPUInt32 read) override {
        // The count is zeroed first so every early return, error or timeout, reports zero bytes
        // read.
        if (read != nullptr) *read = 0;
        if (buf == nullptr && count != 0) return VI_ERROR_USER_BUF;
        std::unique_lock<std::mutex> g(m_lock);
        // busy ties this read to the base's in-progress count and abort flag for as long as the
        // read runs.
        qv::carriol::tInProgress busy(m_readsInProgress, m_readAbort);
        const auto ready = [&] { return !m_data.empty() || m_readAbort != 0; };
        // An infinite timeout waits without limit; otherwise wait_for returns false only if there
        // is still no data and no abort when the time runs out.
        if (m_timeout == VI_TMO_INFINITE) {
            m_cv.wait(g, ready);
        } else if (!m_cv.wait_for(g, std::chrono::milliseconds(m_timeout), ready)) {
            return VI_ERROR_TMO;
        }
        // Waking with no data means viTerminate aborted the read. The abort flag is cleared so the
        // next read waits normally. If data and an abort arrive together, the data is read and the
        // flag stays set.
        if (m_data.empty()) {
            m_readAbort = 0;
            return VI_ERROR_ABORT;
        }
        size_t n = std::min<size_t>(count, m_data.size());
        // Worked numbers: with 10 bytes stored, count 4 gives n = 4 and VI_SUCCESS_MAX_CNT, while
        // count 20 gives n = 10 and VI_SUCCESS because the device is emptied.
        ViStatus st = n == m_data.size() ? VI_SUCCESS : VI_SUCCESS_MAX_CNT;
        if (m_termCharEn) {
            const size_t at = m_data.find(static_cast<char>(m_termChar));
            // A termination character counts only inside the first n bytes. With "AB\nCD" stored
            // and count 5, at = 2 gives n = 3 and VI_SUCCESS_TERM_CHAR. This status also wins when
            // the character is the last stored byte.
            if (at != std::string::npos && at < n) {
                n = at + 1;
                st = VI_SUCCESS_TERM_CHAR;
            }
        }
        m_data.copy(reinterpret_cast<char*>(buf), n);
        // Copying before erasing hands the caller the oldest bytes and keeps the rest in write
        // order.
        m_data.erase(0, n);
        if (read != nullptr) *read = static_cast<ViUInt32>(n);
        return st;
    }

    ViStatus viTerminate(ViUInt16, ViJobId) override {
        {
            std::lock_guard<std::mutex> g(m_lock);
            // The abort is raised under m_lock so a blocked read's ready predicate sees it; the
            // notify after the lock wakes that read.
            requestAbort();
        }
        m_cv.notify_all();
        return VI_SUCCESS;
    }

private:
    const ViUInt16 m_board;
    std::mutex m_lock;  // everything below
    std::condition_variable m_cv;
    std::string m_data;  // written, not read yet
    // Default read timeout in milliseconds.
    ViUInt32 m_timeout = 2000;
    ViUInt8 m_termChar = '\n';
    // Off by default, so a read ends only when it reaches the count or empties the device.
    ViBoolean m_termCharEn = VI_FALSE;
};

visaVtbl* CNullSesn::sm_vtbl = nullptr;

class CNullRsrcMgr : public qv::carriol::CCarriolRsrcMgr {
public:
    static ViStatus RegisterClass();

    // Each of the four names is matched against the expression, and every match is added to the
    // find list. With no match at all, the result stays VI_ERROR_RSRC_NFOUND.
    ViStatus viFindRsrc(ViSession rm, ViConstString expr, ViPFindList findList, ViPUInt32, ViChar*) override {
        ViStatus result = VI_ERROR_RSRC_NFOUND;
        for (ViUInt16 board = 0; board < kBoards; ++board) {
            const std::string name = "NULL" + std::to_string(board) + "::INSTR";
            ViUInt16 hasAttrPart = 0;
            const ViStatus st = visaMatchRsrcExpr(rm, expr, name.c_str(), &hasAttrPart);
            // A name that does not match is skipped; any other error from the matcher ends the
            // search.
            if (st == VI_ERROR_RSRC_NFOUND) continue;
            if (st < VI_SUCCESS) return st;
            // After the loop, result holds the status of the last name added.
            result = visaRsrcFound(*findList, name.c_str(), nullptr);
            if (result < VI_SUCCESS) return result;
        }
        return result;
    }

    ViStatus viParseRsrc(ViSession, ViConstRsrc name, ViPUInt16 intfType, ViPUInt16 intfNum) override {
        ViUInt16 board = 0;
        // A name not of this form is reported as not found.
        if (!parseName(name, &board)) return VI_ERROR_RSRC_NFOUND;
        if (intfType) *intfType = kIntfType;
        if (intfNum) *intfNum = board;
        return VI_SUCCESS;
    }

    ViStatus viParseRsrcEx(ViSession rm, ViConstRsrc name, ViPUInt16 intfType, ViPUInt16 intfNum, ViChar* rsrcClass,
                           ViChar* expandedName, ViChar* alias) override {
        ViUInt16 board = 0;
        // The board goes into a local rather than the caller's intfNum, so the expanded name can
        // be built even when intfNum is null.
        const ViStatus st = viParseRsrc(rm, name, intfType, &board);
        if (st < VI_SUCCESS) return st;
        if (intfNum) *intfNum = board;
        if (rsrcClass) CCarriolResourceSesn::copyText(rsrcClass, "INSTR");
        if (expandedName) CCarriolResourceSesn::copyText(expandedName, "NULL" + std::to_string(board) + "::INSTR");
        // This carriol has no aliases, so the alias comes back as an empty string.
        if (alias) alias[0] = '\0';
        return VI_SUCCESS;
    }

    ViStatus viOpen(ViSession, ViConstRsrc name, ViAccessMode, ViUInt32, ViPSession vi) override {
        if (vi == nullptr) return VI_ERROR_USER_BUF;
        ViUInt16 board = 0;
        // A bad name on open is VI_ERROR_INV_RSRC_NAME, where parsing reports
        // VI_ERROR_RSRC_NFOUND.
        if (!parseName(name, &board)) return VI_ERROR_INV_RSRC_NAME;
        // The carriol semaphore is held for the whole of OpenSession and released when viOpen
        // returns.
        qv::carriol::tCarriolSemLock sem;
        // The new session takes the handle in *vi; the lambda is the connect step that OpenSession
        // runs.
        return CCarriolResourceSesn::OpenSession(std::make_unique<CNullSesn>(*vi, board),
                                                 [](CNullSesn& s, tSessionInfo& info) { return s.connect(info); });
    }

    static visaVtbl* sm_vtbl;
};

visaVtbl* CNullRsrcMgr::sm_vtbl = nullptr;
// constinit means the manager is constant-initialised, so it exists before initializeProcess
// registers it.
constinit CNullRsrcMgr s_rsrcMgr;

ViStatus CNullRsrcMgr::RegisterClass() {
    using R = CNullRsrcMgr;
    static const qv::carriol::tOperRow rows[] = {
        QV_CARRIOL_OPER(R, FindRsrc),
        QV_CARRIOL_OPER(R, ParseRsrc),
        QV_CARRIOL_OPER(R, ParseRsrcEx),
        QV_CARRIOL_OPER(R, Open),
    };
    // Register records s_rsrcMgr as the instance behind this table.
    return Register(&s_rsrcMgr, "QvViNull Vector Table for RsrcMgr", rows, std::size(rows), &sm_vtbl);
}

// Runs once per process when the library loads the image.
ViStatus initializeProcess(visaLibHandle) {
    // The semaphore comes first, then the resource manager table, then the session table. Each
    // step runs only if the one before succeeded, and the first failure is returned.
    ViStatus st = qv::carriol::AllocCarriolSemaphore(kSemaphoreName);
    if (st >= VI_SUCCESS) st = CNullRsrcMgr::RegisterClass();
    if (st >= VI_SUCCESS) st = CNullSesn::RegisterClass();
    return st;
}

}  // namespace
}  // namespace nulllink

// The image gets the set-up function and no teardown.
QV_CARRIOL_IMAGE(&nulllink::initializeProcess, nullptr)
