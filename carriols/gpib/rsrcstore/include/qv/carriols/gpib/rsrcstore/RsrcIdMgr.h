// The resource-ID store visarsrc.xml: which resources each interface was
// last found to have, and identification records per resource. One object
// is one transaction: open and lock, change, writeAndFlush, destroy.
#pragma once

#include <qv/carriols/gpib/rsrcstore/FileLock.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qvvisa::services {

struct CaseInsensitiveLessThan {
    bool operator()(const std::string& a, const std::string& b) const;
};

using tNameSet = std::set<std::string, CaseInsensitiveLessThan>;

struct tRsrcId {
    std::string Manufacturer, Model, SerialNum, FirmwareRev;
    bool operator==(const tRsrcId&) const = default;
    bool empty() const { return Manufacturer.empty() && Model.empty() && SerialNum.empty() && FirmwareRev.empty(); }
};

namespace internal {

// The store's file, opened (created with mode 0666 when missing) and locked:
// exclusively for writing, shared for reading. Opened without following a
// symbolic link and only when it is a regular file.
class tLockedFile {
public:
    tLockedFile(const std::string& path, bool forWrite);
    ~tLockedFile();
    tLockedFile(const tLockedFile&) = delete;
    tLockedFile& operator=(const tLockedFile&) = delete;

    std::string readData();
    void writeData(const std::string& text);

private:
    FILE* m_file = nullptr;
    bool m_forWrite;
    std::unique_ptr<qvafa::FileLock> m_lock;
};

}  // namespace internal

class tRsrcIdMgr {
public:
    tRsrcIdMgr(const std::string& path, bool forWrite);

    void writeAndFlush();
    void addResource(const std::string& intf, const std::string& rsrc);
    void removeResource(const std::string& intf, const std::string& rsrc);
    void updateResources(const std::string& intf, const tNameSet& rsrcs);
    tNameSet getAllResources() const;
    std::vector<std::string> getAllInterfaces() const;
    void updateIdentification(const std::string& rsrc, const tRsrcId& id);
    tRsrcId getIdentification(const std::string& rsrc) const;
    std::map<std::string, tRsrcId, CaseInsensitiveLessThan> getAllIdentification() const { return m_ids; }

private:
    void load();

    bool m_dirty = false;
    bool m_forWrite;
    internal::tLockedFile m_file;
    std::map<std::string, tNameSet, CaseInsensitiveLessThan> m_intfs;
    std::map<std::string, tRsrcId, CaseInsensitiveLessThan> m_ids;
};

}  // namespace qvvisa::services
