#include "qv/foundation/osdep/Mutex.h"

#include "OsdepText.h"
#include "OsdepThrow.h"
#include "qv/foundation/osdep/AtomicInt.h"
#include "qv/foundation/osdep/CriticalSection.h"
#include "qv/foundation/osdep/Path.h"

#include <cerrno>
#include <cwctype>
#include <map>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace qv::dsc::osdep {

namespace {

constexpr const char* kMutexFile = "qv/dsc/osdep/Mutex";

struct NameRecord {
    std::int64_t objects = 0;
    std::int64_t locks = 0;
    UnixCriticalSection* lock = nullptr;
    // The descriptor whose file lock the process holds while locks > 0. A
    // thread that locks the name again through another object of the process
    // reuses it instead of waiting on its own process's lock.
    int holderFd = -1;
};

// Process-wide table; one reference belongs to the static owner (released at
// exit) and one to each Mutex, so Mutex objects destroyed late still find it.
struct MutexTable {
    AtomicInt refs{0};
    CriticalSection lock;
    // Ordered by the wide string ordering, which ignores case: names that
    // differ only in case share one record.
    std::map<WideString, NameRecord*> names;

    void addRef() { refs.increment(); }
    void release()
    {
        if (refs.decrement() == 0)
            delete this;
    }
};

struct TableOwner {
    MutexTable* table;
    TableOwner() : table(new MutexTable)
    {
        table->addRef();
    }
    ~TableOwner() { table->release(); }
};

MutexTable* acquireTable()
{
    static TableOwner owner;
    owner.table->addRef();
    return owner.table;
}

void validateName(const WideString& name)
{
    std::wstring n = Std(name);
    if (n.empty() || n == L"." || n == L".." || n.find(L'/') != std::wstring::npos
        || n.find(L'\0') != std::wstring::npos)
        Raise(kMutexFile, __LINE__, exception::InvalidArgument());
}

// The lock file's name: names that the table treats as one (equal ignoring
// case, each character compared by its upper case) must be one file on the
// case-sensitive disk too, or two processes would lock different files.
WideString lockFileName(const WideString& name)
{
    std::wstring n = Std(name);
    for (wchar_t& c : n)
        c = static_cast<wchar_t>(std::towlower(std::towupper(static_cast<wint_t>(c))));
    return Wide(n);
}

int flockRetry(int fd, int op)
{
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

} // namespace

struct Mutex::Instance {
    int fd = -1;
    WideString name;
    MutexTable* table = nullptr;
    NameRecord* record = nullptr;
};

Mutex::Mutex(const WideString& name) : instance_(new Instance)
{
    instance_->name = name;
    try {
        validateName(name);
        instance_->table = acquireTable();
        NarrowString file = BuildSharedUnixFilePath(WideString(L"mutex"), lockFileName(name));
        instance_->fd = CreateSharedUnixFile(file);
        CriticalSectionLock guard(instance_->table->lock);
        NameRecord*& rec = instance_->table->names[name];
        if (rec == nullptr)
            rec = new NameRecord;
        if (rec->objects++ == 0)
            rec->lock = new UnixCriticalSection;
        instance_->record = rec;
    } catch (...) {
        if (instance_->fd >= 0)
            ::close(instance_->fd);
        if (instance_->table != nullptr)
            instance_->table->release();
        delete instance_;
        throw;
    }
}

Mutex::~Mutex()
{
    MutexTable* table = instance_->table;
    {
        CriticalSectionLock guard(table->lock);
        NameRecord* rec = instance_->record;
        if (rec->holderFd == instance_->fd)
            rec->holderFd = -1;
        if (--rec->objects == 0) {
            delete rec->lock;
            table->names.erase(instance_->name);
            delete rec;
        }
    }
    ::close(instance_->fd);
    delete instance_;
    table->release();
}

void Mutex::lock()
{
    NameRecord* rec = instance_->record;
    rec->lock->enter();
    MutexTable* table = instance_->table;
    bool needFileLock;
    {
        CriticalSectionLock guard(table->lock);
        needFileLock = rec->locks == 0 || rec->holderFd < 0;
    }
    // Only this thread can change the counts now (it holds the name), so the
    // file lock is taken without the table lock.
    if (needFileLock && flockRetry(instance_->fd, LOCK_EX) != 0) {
        int err = errno;
        rec->lock->leave();
        Raise(kMutexFile, __LINE__, PosixError(err));
    }
    CriticalSectionLock guard(table->lock);
    if (needFileLock)
        rec->holderFd = instance_->fd;
    ++rec->locks;
}

bool Mutex::tryLock()
{
    NameRecord* rec = instance_->record;
    if (!rec->lock->tryEnter())
        return false;
    MutexTable* table = instance_->table;
    bool needFileLock;
    {
        CriticalSectionLock guard(table->lock);
        needFileLock = rec->locks == 0 || rec->holderFd < 0;
    }
    if (needFileLock && flockRetry(instance_->fd, LOCK_EX | LOCK_NB) != 0) {
        rec->lock->leave();
        return false;
    }
    CriticalSectionLock guard(table->lock);
    if (needFileLock)
        rec->holderFd = instance_->fd;
    ++rec->locks;
    return true;
}

void Mutex::unlock()
{
    NameRecord* rec = instance_->record;
    // A thread that does not hold the name has nothing to release; letting it
    // through would corrupt the count.
    if (!rec->lock->inOwningThread())
        return;
    {
        CriticalSectionLock guard(instance_->table->lock);
        if (rec->locks > 0 && --rec->locks == 0 && rec->holderFd >= 0) {
            flockRetry(rec->holderFd, LOCK_UN);
            rec->holderFd = -1;
        }
    }
    rec->lock->leave();
}

} // namespace qv::dsc::osdep
