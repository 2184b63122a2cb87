/*
 * Registers an operation table with the library and records which process set up the image.
 */
#include <qv/carriols/framework/CarriolTable.h>

namespace qv::carriol {

ViStatus RegisterTable(const char* name, const tOperRow* rows, std::size_t count, visaVtbl** table) {
    const ViStatus st = visaRegisterTable(name, VISA_CARRIOL_SPEC_VERSION, 0, table);
    if (st < VI_SUCCESS) return st;
    // Each row's result is ignored, so one failed operation neither stops the rest nor changes the
    // VI_SUCCESS answer.
    for (std::size_t i = 0; i < count; ++i) (void)visaRegisterOper(*table, rows[i].name, rows[i].function);
    return VI_SUCCESS;
}

void tProcessOwner::record() { m_pid = visaProcGetID(); }

// A pid of -1 never counts as owner.
bool tProcessOwner::isOwner() const { return m_pid != -1 && visaProcGetID() == m_pid; }

}  // namespace qv::carriol
