/*
 * Keeps the store's resource names and identifications in memory and compares them on every
 * change. The constructor reads the store and then starts the thread. proc waits on the directory
 * monitor, and each wake-up runs updateCacheAndNotify. That function swaps in fresh contents under
 * m_lock, builds the added, changed and removed lists, and calls the owner's callback only after
 * the lock is released. Because the getters take the same lock, a reader sees either the whole old
 * contents or the whole new contents.
 */
#include "RsrcIdCache.h"

#include <qv/foundation/String.h>
#include <qv/foundation/osdep/Path.h>

#include <algorithm>

namespace visaexpert {

using qvvisa::services::tRsrcId;
using qvvisa::services::tRsrcIdMgr;

namespace {

std::string folderOf(const std::string& path) {
    qv::dsc::WideString dir = qv::dsc::osdep::path::DirName(qv::dsc::WideString(qv::dsc::NarrowString(path.c_str())));
    qv::dsc::NarrowString narrow(dir);
    return std::string(narrow.c_str(), narrow.length());
}

// Names are equal when neither orders before the other, so "gpib0::1::INSTR" matches
// "GPIB0::1::INSTR". This is a linear scan, run once for each identification entry.
bool listed(const NameList& list, const std::string& name) {
    qvvisa::services::CaseInsensitiveLessThan less;
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& n) { return !less(n, name) && !less(name, n); });
}

}  // namespace

CVisaRsrcIdCache::CVisaRsrcIdCache(const std::string& path, const CacheChangeCallback& callback)
    : m_path(path), m_callback(callback), m_evaluator(m_path.c_str()) {
    m_folder = folderOf(m_path);
    m_monitor = std::make_unique<qvafa::DirectoryMonitor>(m_folder.c_str());
    {
        tRsrcIdMgr store(m_path, false);  // shared lock; created when missing
        m_resources = store.getAllResources();
        m_ids = store.getAllIdentification();
        // The thread starts after both maps are filled, so its first comparison is against these
        // initial contents.
        start("VISA Resource ID Cache Thread");
    }
}

CVisaRsrcIdCache::~CVisaRsrcIdCache() {
    // The monitor is ended first so that waitOnEvent stops returning true and proc's loop can exit
    // before the thread is cleaned up.
    m_monitor->terminate();
    cleanup();
}

NameList CVisaRsrcIdCache::getItemNames() const {
    qv::dsc::osdep::CriticalSectionLock hold(m_lock);
    return NameList(m_resources.begin(), m_resources.end());
}

bool CVisaRsrcIdCache::isItemPresent(const std::string& name) const {
    qv::dsc::osdep::CriticalSectionLock hold(m_lock);
    return m_resources.count(name) != 0;
}

tRsrcId CVisaRsrcIdCache::getIdentification(const std::string& name) const {
    qv::dsc::osdep::CriticalSectionLock hold(m_lock);
    auto it = m_ids.find(name);
    // An unknown name gives a default-constructed tRsrcId rather than an error.
    return it == m_ids.end() ? tRsrcId{} : it->second;
}

int CVisaRsrcIdCache::proc() {
    try {
        while (m_monitor->waitOnEvent(nullptr)) updateCacheAndNotify();
        return 0;
    } catch (const std::exception&) {
        // After this, the thread stops and no further changes are reported.
        return -1;  // the cache keeps its last contents
    }
}

void CVisaRsrcIdCache::updateCacheAndNotify() {
    // Other files of the folder wake us too; only the store's own change counts.
    if (!m_evaluator.changed()) return;
    NameList added, changed, removed;
    {
        qv::dsc::osdep::CriticalSectionLock hold(m_lock);
        // With its folder gone the store is empty; it is not made again
        // until the folder is back (the monitor follows the folder's path).
        std::unique_ptr<tRsrcIdMgr> store;
        if (qv::dsc::osdep::path::IsDirectory(qv::dsc::WideString(qv::dsc::NarrowString(m_folder.c_str())).c_str()))
            store = std::make_unique<tRsrcIdMgr>(m_path, false);
        qvvisa::services::tNameSet old = store ? store->getAllResources() : qvvisa::services::tNameSet();
        // After the swap, old holds the previous names, and each name that is still present is
        // erased from it, so what remains is the removed set. For example, old {A,B} and new {B,C}
        // give added C and removed A.
        m_resources.swap(old);
        for (const std::string& name : m_resources) {
            auto it = old.find(name);
            if (it == old.end())
                added.push_back(name);
            else
                old.erase(it);
        }
        removed.assign(old.begin(), old.end());

        IdMap oldIds = store ? store->getAllIdentification() : IdMap();
        m_ids.swap(oldIds);
        for (const auto& [name, id] : m_ids) {
            auto it = oldIds.find(name);
            // A name already reported as added or removed is not reported as changed as well.
            bool elsewhere = listed(added, name) || listed(removed, name);
            if (it != oldIds.end()) {
                if (!(it->second == id) && !elsewhere) changed.push_back(name);
                oldIds.erase(it);
            } else if (!elsewhere) {
                changed.push_back(name);
            }
        }
        for (const auto& entry : oldIds)  // identification vanished
            if (!listed(added, entry.first) && !listed(removed, entry.first)) changed.push_back(entry.first);
        // Names come from two loops, map order followed by vanished entries, so sorting restores a
        // single case-insensitive order.
        std::sort(changed.begin(), changed.end(), qvvisa::services::CaseInsensitiveLessThan());
    }
    if (!added.empty() || !changed.empty() || !removed.empty()) {
        // An empty callback throws here, which proc catches, ending the thread.
        if (!m_callback) throw std::bad_function_call();
        m_callback(added, changed, removed);
    }
}

}  // namespace visaexpert
