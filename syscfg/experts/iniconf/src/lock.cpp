/*
 * Holds one named system-wide mutex per CfgWriterLock object: construction blocks until it is
 * acquired, and destruction releases it.
 */
#include "qv/syscfg/experts/iniconf/iniconf_lock.h"

#include <qv/foundation/String.h>
#include <qv/foundation/osdep/Mutex.h>

const wchar_t* const kCfgWriterLockName = L"Global\\visaconfmutex";

CfgWriterLock::CfgWriterLock() : m_mutex(std::make_unique<qv::dsc::osdep::Mutex>(qv::dsc::WideString(kCfgWriterLockName))) {
    m_mutex->lock();
}

CfgWriterLock::~CfgWriterLock() { m_mutex->unlock(); }
