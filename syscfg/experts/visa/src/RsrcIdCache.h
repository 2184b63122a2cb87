// An in-memory copy of the resource-ID store (visarsrc.xml, written by the
// GPIB carriol) that tells its owner which resource names were added,
// changed (identification) and removed whenever the store changes.
//
// Its thread, "VISA Resource ID Cache Thread", sleeps on a directory monitor
// of the store's folder and re-reads the store only when the store's own
// time, size or inode changed. The owner's callback runs on that thread
// without the cache's lock held, so it may query the cache.
#pragma once

#include "qvafa/DirectoryMonitor.h"

#include <qv/carriols/gpib/rsrcstore/RsrcIdMgr.h>
#include <qv/foundation/osdep/CriticalSection.h>
#include <qv/foundation/osdep/Thread.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace visaexpert {

using NameList = std::vector<std::string>;
// added, changed, removed; each in case-insensitive name order.
using CacheChangeCallback = std::function<void(const NameList&, const NameList&, const NameList&)>;

class CVisaRsrcIdCache : public qv::dsc::osdep::Thread {
public:
    // The callback is referenced, not copied: the owner keeps it alive.
    // Throws when the store or its folder cannot be watched or read.
    CVisaRsrcIdCache(const std::string& path, const CacheChangeCallback& callback);
    ~CVisaRsrcIdCache() override;

    NameList getItemNames() const;
    bool isItemPresent(const std::string& name) const;
    qvvisa::services::tRsrcId getIdentification(const std::string& name) const;

    int proc() override;

private:
    using IdMap = std::map<std::string, qvvisa::services::tRsrcId, qvvisa::services::CaseInsensitiveLessThan>;

    void updateCacheAndNotify();

    mutable qv::dsc::osdep::CriticalSection m_lock;
    qvvisa::services::tNameSet m_resources;
    IdMap m_ids;
    std::string m_path;
    std::string m_folder;
    const CacheChangeCallback& m_callback;
    qvafa::FileChangeEvaluator<qvafa::FileModificationTime> m_evaluator;
    std::unique_ptr<qvafa::DirectoryMonitor> m_monitor;
};

}  // namespace visaexpert
