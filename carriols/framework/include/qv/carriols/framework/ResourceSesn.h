// Base of a carriol's session classes: what every session repeats around the
// VISA session record. The open sequence (connect, bind, event support,
// session info, roll-back), the end of close, attribute-name rows, string
// attributes, the implementation and maker attributes, the in-progress
// counts and abort flags that viTerminate works with, and the timeout range.
//
// Open: the resource manager's viOpen calls
//     OpenSession(std::make_unique<MySesn>(vi), [&](MySesn& s, tSessionInfo& info) {
//         ... connect, fill info ...; return VI_SUCCESS; });
// The session is bound to the record only once every step succeeded; on
// failure it is unbound and destroyed, and its destructor releases what the
// connect step took.
//
// Close: viClose releases what the session holds, unbinds it and returns
// finishClose(status), which deletes the object (unless its destructor is the
// caller: a destructor that closes sets m_destroying first).
#pragma once

#include <qv/carriols/framework/Barrier.h>
#include <qv/carriols/framework/CarriolSesn.h>

#include <qv/visa/visacarriol.h>

#include <atomic>
#include <memory>
#include <span>
#include <string_view>

namespace qv::carriol {

// Type codes of the library's attribute-name table (viAttrMatchCallback).
enum eAttrType : ViUInt16 {
    kAttrTypeInt8 = 1,
    kAttrTypeUInt8 = 2,
    kAttrTypeInt16 = 3,
    kAttrTypeUInt16 = 4,
    kAttrTypeInt32 = 5,
    kAttrTypeUInt32 = 6,
    kAttrTypeString = 11,  // a 256-byte buffer
};

// One attribute a session class adds to the library's name table.
struct tAttrRow {
    const char* name;
    ViAttr id;
    ViUInt16 type;  // eAttrType
};

// What the open hands to the library: the session's operation table, the
// events it raises and its two lock identities (two sessions with equal
// identities are one resource to the library's locking).
struct tSessionInfo {
    visaVtbl* table = nullptr;
    std::span<const ViEventType> events;
    ViUInt32 ident1 = 0;
    ViUInt32 ident2 = 0;
    // Table serving the attributes of the session's event objects (null:
    // the library's own answers).
    visaVtbl* eventTable = nullptr;
};

// Counts an operation in progress for its scope and clears its abort flag at
// the start, so a viTerminate from another thread sees it and asks it to end.
class tInProgress {
public:
    tInProgress(std::atomic<ViUInt32>& count, std::atomic<ViUInt16>& abortFlag) : m_count(count) {
        ++m_count;
        abortFlag = 0;
    }
    explicit tInProgress(std::atomic<ViUInt32>& count) : m_count(count) { ++m_count; }
    ~tInProgress() { --m_count; }
    tInProgress(const tInProgress&) = delete;
    tInProgress& operator=(const tInProgress&) = delete;

private:
    std::atomic<ViUInt32>& m_count;
};

class CCarriolResourceSesn : public CCarriolSesn {
public:
    explicit CCarriolResourceSesn(ViSession vi) : m_vi(vi) {}
    ~CCarriolResourceSesn() override = default;

    ViSession session() const { return m_vi; }

    // The whole open of one session object (see the head of this file).
    // Returns VI_SUCCESS or the first failing step's status.
    template <class Sesn, class Connect>
    static ViStatus OpenSession(std::unique_ptr<Sesn> sesn, Connect&& connect) {
        return Barrier([&]() -> ViStatus {
            if (!sesn) return VI_ERROR_ALLOC;
            tSessionInfo info;
            ViStatus st = connect(*sesn, info);
            if (st >= VI_SUCCESS) st = sesn->publish(info);
            if (st < VI_SUCCESS) return st;  // destroyed here: rolled back
            sesn.release();                  // owned by the VISA session record now
            return VI_SUCCESS;
        });
    }

    // Binds this object to its record, declares the events and records the
    // table and identities; on failure nothing stays bound.
    ViStatus publish(const tSessionInfo& info);

    // VI_ATTR_RSRC_IMPL_VERSION, _SPEC_VERSION, _MANF_NAME and _MANF_ID, the
    // same for every carriol; VI_ERROR_NSUP_ATTR for any other attribute.
    static ViStatus commonAttribute(ViAttr attr, void* value);
    static bool isCommonAttribute(ViAttr attr);

    // A VI_ATTR_TMO_VALUE the carriols take: 0 to 0x7FFFFFFF ms (what a
    // signed millisecond count holds) or VI_TMO_INFINITE.
    static bool validTimeout(ViAttrState value) { return value <= 0x7FFFFFFFull || value == VI_TMO_INFINITE; }

    // viAttrMatchCallback over a class's rows: the row whose name matches,
    // case aside; VI_ERROR_NSUP_ATTR when none does.
    static ViStatus matchAttrRow(std::span<const tAttrRow> rows, const char* name, ViUInt16* found, ViUInt16* type,
                                 ViAttr* id);
    // Copies a string attribute into the caller's 256-byte buffer (cut to fit).
    static void copyText(void* dest, std::string_view text);

protected:
    // The end of viClose: the session deletes itself unless its destructor
    // is the caller. Returns `status`.
    ViStatus finishClose(ViStatus status);
    // viTerminate's request: raises the abort flag of each kind of transfer
    // in progress (a transfer clears its flag when it starts or honours it).
    void requestAbort() {
        if (m_readsInProgress != 0) m_readAbort = 1;
        if (m_writesInProgress != 0) m_writeAbort = 1;
    }
    // Unbinds this object from its record (if it is still the bound one) and
    // forgets the handle.
    void unbind();

    ViUInt16 m_closed = 0;
    ViUInt16 m_destroying = 0;
    ViSession m_vi;
    // Written by viTerminate on another thread while I/O runs.
    std::atomic<ViUInt16> m_readAbort{0};
    std::atomic<ViUInt16> m_writeAbort{0};
    std::atomic<ViUInt32> m_readsInProgress{0};
    std::atomic<ViUInt32> m_writesInProgress{0};
};

}  // namespace qv::carriol
