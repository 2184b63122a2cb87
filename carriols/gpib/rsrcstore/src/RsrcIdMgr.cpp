/*
 * Implements the resource-ID store. tLockedFile opens the file, creating it when missing, and
 * holds a flock lock from construction to destruction. tRsrcIdMgr's constructor loads the XML into
 * two case-insensitive maps while that lock is held. The mutators set m_dirty only on a real
 * change, and writeAndFlush rewrites the whole file in place from the maps. Because the lock spans
 * the object's life, reading, changing and writing form one transaction against other processes.
 */
#include <qv/carriols/gpib/rsrcstore/RsrcIdMgr.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qvvisa::services {

namespace pt = boost::property_tree;

// Names that differ only in case compare equal, so "gpib0::5::instr" and "GPIB0::5::INSTR" are one
// key.
bool CaseInsensitiveLessThan::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

namespace internal {
namespace {

// Opens an existing regular file for reading and update; never through a
// symbolic link (O_NOFOLLOW) and never anything but a regular file.
FILE* openRegular(const std::string& path) {
    // O_NONBLOCK keeps open from waiting on a special file before fstat can reject it.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // A non-regular file is reported as EINVAL after its descriptor is closed.
        errno = EINVAL;
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* f = ::fdopen(fd, "r+");
    if (f == nullptr) ::close(fd);
    return f;
}

}  // namespace

tLockedFile::tLockedFile(const std::string& path, bool forWrite) : m_forWrite(forWrite) {
    m_file = openRegular(path);
    // O_EXCL lets only one racing process create the file; the others simply retry openRegular.
    // There are up to 25 attempts 10 ms apart, roughly 250 ms, before giving up.
    for (int attempt = 0; m_file == nullptr && attempt < 25; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::fchmod(fd, 0666);  // every user's searches write it, whatever the umask
            ::fsync(fd);
            ::close(fd);
        }
        m_file = openRegular(path);
        if (m_file == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (m_file == nullptr) throw std::runtime_error("Failed to open file");
    // The lock uses m_file's descriptor and is taken before any read, shared or exclusive
    // according to forWrite.
    m_lock = std::make_unique<qvafa::FileLock>(m_file);
    try {
        if (forWrite)
            m_lock->lock();
        else
            m_lock->lock_sharable();
    } catch (...) {
        // The destructor does not run for a throwing constructor, so the file is closed here;
        // m_lock is released with the other members.
        std::fclose(m_file);
        throw;
    }
}

tLockedFile::~tLockedFile() {
    if (m_forWrite)
        m_lock->unlock();
    else
        m_lock->unlock_sharable();
    m_lock.reset();
    std::fclose(m_file);
}

std::string tLockedFile::readData() {
    std::string text;
    std::rewind(m_file);
    char piece[1024];
    for (;;) {
        const size_t n = std::fread(piece, 1, sizeof piece, m_file);
        text.append(piece, n);
        // A short read ends the loop, whether from end of file or an error; the error is checked
        // after the loop.
        if (n < sizeof piece) break;
    }
    if (std::ferror(m_file)) throw std::runtime_error("Failed to read file");
    return text;
}

void tLockedFile::writeData(const std::string& text) {
    if (!m_forWrite) throw std::runtime_error("File not locked for write");
    std::rewind(m_file);
    if (std::fwrite(text.data(), 1, text.size(), m_file) != text.size()) throw std::runtime_error("Failed to write file");
    // The flush must come before ftruncate, so buffered bytes are in the file before it is cut to
    // the new size. Truncating removes any tail left by longer old content.
    std::fflush(m_file);
    if (::ftruncate(fileno(m_file), static_cast<off_t>(text.size())) != 0)
        throw std::runtime_error("Failed to truncate file");
    if (::fsync(fileno(m_file)) != 0) throw std::runtime_error("Failed to fsync file");
    if (std::ferror(m_file)) throw std::runtime_error("Failed to flush file");
}

}  // namespace internal

// m_file is constructed, and so locked, before load runs in the body, so the read happens under
// the lock.
tRsrcIdMgr::tRsrcIdMgr(const std::string& path, bool forWrite) : m_forWrite(forWrite), m_file(path, forWrite) {
    load();
}

void tRsrcIdMgr::load() {
    try {
        std::istringstream in(m_file.readData());
        pt::ptree tree;
        // Malformed XML, or a missing Name attribute read by get without a default, raises a
        // ptree_error; it is caught below and empties both maps.
        pt::read_xml(in, tree, 0);
        if (auto intfs = tree.get_child_optional("Root.Interfaces")) {
            for (const auto& [key, intf] : *intfs) {
                if (key != "Interface") continue;
                // Repeated or case-variant interface names merge into one set.
                tNameSet& set = m_intfs[intf.get<std::string>("<xmlattr>.Name")];
                for (const auto& [rkey, rsrc] : intf)
                    if (rkey == "Resource") set.insert(rsrc.get<std::string>("<xmlattr>.Name"));
            }
        }
        if (auto ids = tree.get_child_optional("Root.Identification")) {
            for (const auto& [key, r] : *ids) {
                if (key != "Resource") continue;
                const std::string name = r.get<std::string>("<xmlattr>.Name");
                // A missing identification attribute becomes an empty string; a later duplicate
                // Resource replaces an earlier one.
                m_ids[name] = tRsrcId{r.get("<xmlattr>.Manufacturer", ""), r.get("<xmlattr>.Model", ""),
                                      r.get("<xmlattr>.SerialNum", ""), r.get("<xmlattr>.FirmwareRev", "")};
            }
        }
    } catch (const pt::ptree_error&) {
        // Unreadable content is an empty store; the next write replaces it.
        m_intfs.clear();
        m_ids.clear();
    }
}

void tRsrcIdMgr::writeAndFlush() {
    // A read-only transaction may not write; with no change since loading or the last write,
    // nothing is written.
    if (!m_forWrite) throw std::runtime_error("File not opened for write");
    if (!m_dirty) return;
    pt::ptree tree;
    for (const auto& [intf, rsrcs] : m_intfs) {
        // Empty resource sets and empty identifications are left out, so removing every resource
        // drops the interface from the file.
        if (rsrcs.empty()) continue;
        pt::ptree& node = tree.add("Root.Interfaces.Interface", "");
        node.put("<xmlattr>.Name", intf);
        for (const auto& r : rsrcs) node.add_child("Resource", pt::ptree()).put("<xmlattr>.Name", r);
    }
    for (const auto& [name, id] : m_ids) {
        if (id.empty()) continue;
        pt::ptree& node = tree.add("Root.Identification.Resource", "");
        node.put("<xmlattr>.Name", name);
        node.put("<xmlattr>.Manufacturer", id.Manufacturer);
        node.put("<xmlattr>.Model", id.Model);
        node.put("<xmlattr>.SerialNum", id.SerialNum);
        node.put("<xmlattr>.FirmwareRev", id.FirmwareRev);
    }
    std::ostringstream out;
    pt::write_xml(out, tree, pt::xml_writer_make_settings<std::string>(' ', 3, "utf-8"));
    m_file.writeData(out.str());
    m_dirty = false;
}

void tRsrcIdMgr::addResource(const std::string& intf, const std::string& rsrc) {
    // operator[] creates the interface entry even when the insert finds the name already present.
    if (m_intfs[intf].insert(rsrc).second) m_dirty = true;
}

void tRsrcIdMgr::removeResource(const std::string& intf, const std::string& rsrc) {
    auto it = m_intfs.find(intf);
    // An unknown interface is not created, and nothing becomes dirty.
    if (it != m_intfs.end() && it->second.erase(rsrc) != 0) m_dirty = true;
}

void tRsrcIdMgr::updateResources(const std::string& intf, const tNameSet& rsrcs) {
    tNameSet& stored = m_intfs[intf];
    // std::equal compares with case-sensitive string equality, so a set differing only in letter
    // case replaces the stored one and marks the store dirty.
    if (stored.size() == rsrcs.size() && std::equal(stored.begin(), stored.end(), rsrcs.begin())) return;
    stored = rsrcs;
    m_dirty = true;
}

tNameSet tRsrcIdMgr::getAllResources() const {
    tNameSet all;
    // Names present under several interfaces appear once, compared case-insensitively.
    for (const auto& [intf, rsrcs] : m_intfs) all.insert(rsrcs.begin(), rsrcs.end());
    return all;
}

std::vector<std::string> tRsrcIdMgr::getAllInterfaces() const {
    std::vector<std::string> names;
    for (const auto& [intf, rsrcs] : m_intfs)
        if (!rsrcs.empty()) names.push_back(intf);
    return names;
}

void tRsrcIdMgr::updateIdentification(const std::string& rsrc, const tRsrcId& id) {
    auto it = m_ids.find(rsrc);
    // An empty identification is stored and marks the store dirty, but writeAndFlush then leaves
    // it out of the file.
    if (it != m_ids.end() && it->second == id) return;
    m_ids[rsrc] = id;
    m_dirty = true;
}

tRsrcId tRsrcIdMgr::getIdentification(const std::string& rsrc) const {
    auto it = m_ids.find(rsrc);
    // An unknown resource yields an all-empty tRsrcId.
    return it == m_ids.end() ? tRsrcId{} : it->second;
}

}  // namespace qvvisa::services
