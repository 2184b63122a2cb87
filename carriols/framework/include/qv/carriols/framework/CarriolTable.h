// What every carriol shares around its operation tables and its image
// lifecycle: the bundle entry, table registration with slot types checked
// against the VISA API, and the process-ownership check for teardown.
//
// A carriol's source typically holds:
//     QV_CARRIOL_IMAGE(&Initialize, &Teardown)       (CarriolImage.h)
//     static const qv::carriol::tOperRow kRows[] = {QV_CARRIOL_OPER(CCarriolSesn, Close), ...};
//     RegisterTable("My Table", kRows, std::size(kRows), &sm_vtbl);   (from Initialize)
#pragma once

#include <qv/visa/visacarriol.h>

#include <cstddef>

namespace qv::carriol {

struct tOperRow {
    const char* name;  // VISA operation name, "viRead"
    visaProc function;
};

// Accepts only a function whose type is exactly that of the VISA entry.
template <typename Expected>
visaProc checkedSlot(Expected fn) {
    return reinterpret_cast<visaProc>(fn);
}

// Registers a table under `name` (created or found by the library) and binds
// each row. Rows whose binding fails (name unknown, slot held by another
// function) are passed over, as the library keeps the slot it had. Returns the
// table registration's status.
ViStatus RegisterTable(const char* name, const tOperRow* rows, std::size_t count, visaVtbl** table);

// Remembers which process initialised the carriol, so that an image unloaded
// in a forked child leaves the parent's shared state alone.
class tProcessOwner {
public:
    void record();
    bool isOwner() const;
    ViInt32 pid() const { return m_pid; }

private:
    ViInt32 m_pid = -1;
};

}  // namespace qv::carriol

// Row binding `function` to "viName"; a function whose type differs from
// viName's does not compile.
#define QV_CARRIOL_SLOT(Name, function) \
    ::qv::carriol::tOperRow { "vi" #Name, ::qv::carriol::checkedSlot<decltype(&::vi##Name)>(function) }

// Row binding the trampoline Class::_viName to "viName" (typed as above).
#define QV_CARRIOL_OPER(Class, Name) QV_CARRIOL_SLOT(Name, &Class::_vi##Name)

// The one symbol a carriol exports: looking it up makes the loader run the
// image's static initialisers; its value is never used.
#define QV_CARRIOL_BUNDLE_ENTRY() \
    extern "C" QV_EXPORT int bundleLoad(void) { return 1; }
