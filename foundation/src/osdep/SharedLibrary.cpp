/*
 * Loads a named library either as a bundle or through the dynamic loader, and looks up symbols in
 * it. SharedLibrary::load tries two Bundle candidates, name.framework then name.bundle, and keeps
 * the first that opens; only if neither opens does it call dlopen, on lib<name>.so or on the name
 * as given. Bundle holds one retained qvcf bundle reference and chooses where to look from the
 * name: a path is opened directly, while a bare name is searched through the framework folders in
 * order. SharedLibrary keeps either a Bundle* or a dlopen handle in handle_, and isBundle_ tells
 * which, so unload, loadError, isLoaded and getFunctionPointer all branch on that flag.
 */
#include "qv/foundation/osdep/SharedLibrary.h"

#include "OsdepText.h"
#include "OsdepThrow.h"
#include "qv/foundation/osdep/Path.h"
#include "qv/platform/cf/bundle.h"

#include <dlfcn.h>
#include <utility>

namespace qv::dsc::osdep {

namespace {

constexpr const char* kLibFile = "qv/dsc/osdep/SharedLibrary";
constexpr const char* kBundleFile = "qv/dsc/osdep/Bundle";

// Framework folders in search order.
struct FolderSpec {
    int domain;
    std::uint32_t type;
};
constexpr FolderSpec kFrameworkFolders[] = {
    {qvcfUserDomain, qvcfFrameworksFolderType},
    {qvcfLocalDomain, qvcfFrameworksFolderType},
    {qvcfSystemDomain, qvcfFrameworksFolderType},
    {qvcfSystemDomain, qvcfPrivateFrameworksFolderType},
};

// A name whose base part has no dot gets a suffix added: "dir/foo" does, while "dir/foo.so" and
// "foo.bundle" do not.
bool needsDecoration(const WideString& name)
{
    return Std(path::BaseName(name)).find(L'.') == std::wstring::npos;
}

// dlerror returns null when no error is pending, and that becomes an empty string; each call
// clears the pending message, so the text can be read only once.
NarrowString loaderError()
{
    const char* e = ::dlerror();
    return NarrowString(e != nullptr ? e : "");
}

} // namespace

Bundle::Bundle(const WideString& name)
{
    // An empty name returns before any search, so nothing is opened.
    if (name.length() == 0)
        return;
    WideString decorated = decorateName(name);
    bool opened;
    // A base name shorter than the whole name means a directory part is present. "x/foo.bundle" is
    // opened as a path, while a bare "foo.bundle" is looked for in each framework folder until one
    // opens.
    if (path::BaseName(decorated).length() != decorated.length()) {
        opened = openFromPath(decorated);
    } else {
        opened = false;
        for (const FolderSpec& f : kFrameworkFolders)
            if ((opened = openFromStandardLocation(decorated, f.domain, f.type)))
                break;
    }
    // The main bundle is the last place tried, and here it never opens, so a name not found above
    // leaves the Bundle unopened.
    if (!opened)
        openFromMainBundle(decorated);
}

// Copies share the same underlying bundle, and each holds its own retained reference that its
// destructor releases.
Bundle::Bundle(const Bundle& other) : bundle_(qvcfBundleRetain(other.bundle_)) {}

Bundle& Bundle::operator=(const Bundle& other)
{
    if (this != &other) {
        // Retaining the new reference before releasing the old one keeps the count above zero when
        // both objects already share one bundle.
        qvcfBundle* b = qvcfBundleRetain(other.bundle_);
        qvcfBundleRelease(bundle_);
        bundle_ = b;
    }
    return *this;
}

Bundle::~Bundle()
{
    qvcfBundleRelease(bundle_);
}

bool Bundle::isLoaded() const
{
    return bundle_ != nullptr && qvcfBundleIsExecutableLoaded(bundle_) != 0;
}

void* Bundle::getFunctionPointer(const WideString& name, bool noThrow)
{
    // With noThrow set, a missing bundle or a missing symbol yields null; otherwise the first
    // raises InvalidOperation and the second raises a CarbonError.
    if (bundle_ == nullptr) {
        if (noThrow)
            return nullptr;
        Raise(kBundleFile, __LINE__, exception::InvalidOperation());
    }
    void* p = qvcfBundleGetFunctionPointerForName(bundle_, ToOs(name).c_str());
    if (p == nullptr && !noThrow)
        Raise(kBundleFile, __LINE__, CarbonError(-1));
    return p;
}

NarrowString Bundle::loadError() const
{
    return NarrowString(bundle_ != nullptr ? qvcfBundleGetLoadError(bundle_) : "");
}

bool Bundle::openFromPath(const WideString& path)
{
    return openBundle(ToOs(path).c_str());
}

bool Bundle::openFromStandardLocation(const WideString& name, int domain, std::uint32_t folderType)
{
    char folder[4096];
    if (qvcfFindFolder(domain, folderType, 0, folder, sizeof folder) != qvcfNoErr)
        return false;
    WideString full = path::Join(FromOs(folder), name);
    return openBundle(ToOs(full).c_str());
}

bool Bundle::openFromMainBundle(const WideString&)
{
    // A Linux program has no main bundle with resources to search.
    return false;
}

bool Bundle::openBundle(const char* posixPath)
{
    // The held bundle is replaced only on success, so a failed attempt keeps whatever an earlier
    // one opened; the old reference is released before the new one is stored.
    qvcfBundle* b = qvcfBundleCreate(posixPath);
    if (b == nullptr)
        return false;
    qvcfBundleRelease(bundle_);
    bundle_ = b;
    return true;
}

WideString Bundle::decorateName(const WideString& name)
{
    // An empty name raises InvalidArgument. For example, "Foo" becomes "Foo.bundle" and
    // "Foo.plugin" is kept as it is.
    if (name.length() == 0)
        Raise(kBundleFile, __LINE__, exception::InvalidArgument());
    if (!needsDecoration(name))
        return name;
    return name + L".bundle";
}

SharedLibrary::SharedLibrary(const WideString& name, bool unloadOnDestruction, bool secondFlag)
    : unloadOnDestruction_(unloadOnDestruction), secondFlag_(secondFlag), requestedName_(name)
{
    load();
}

SharedLibrary::SharedLibrary(const NarrowString& name, bool unloadOnDestruction, bool secondFlag)
    : SharedLibrary(WideString(name), unloadOnDestruction, secondFlag)
{
}

SharedLibrary::SharedLibrary(const char* name, bool unloadOnDestruction, bool secondFlag)
    : SharedLibrary(NarrowString(name), unloadOnDestruction, secondFlag)
{
}

SharedLibrary::SharedLibrary(const SharedLibrary& other)
    : loadedName_(other.loadedName_),
      unloadOnDestruction_(other.unloadOnDestruction_),
      secondFlag_(other.secondFlag_),
      requestedName_(other.requestedName_),
      isBundle_(other.isBundle_),
      loadError_(other.loadError_)
{
    // A copy opens its own handle by running load() again on the same requested name rather than
    // sharing the other's handle; copying an unloaded source gives an unloaded copy that still
    // holds the name and the last error.
    if (other.handle_ != nullptr)
        load();
}

SharedLibrary& SharedLibrary::operator=(const SharedLibrary& other)
{
    // Copy-and-swap: if building the copy throws, this object is untouched, and the old state
    // leaves with the copy, whose destructor unloads it only if that state asked for unloading on
    // destruction.
    SharedLibrary copy(other);
    swap(copy);
    return *this;
}

SharedLibrary::~SharedLibrary()
{
    // Without unloadOnDestruction, the handle is left open when the object goes away.
    if (unloadOnDestruction_ && handle_ != nullptr)
        SharedLibrary::unload();
}

void SharedLibrary::swap(SharedLibrary& other) noexcept
{
    loadedName_.swap(other.loadedName_);
    std::swap(handle_, other.handle_);
    std::swap(unloadOnDestruction_, other.unloadOnDestruction_);
    std::swap(secondFlag_, other.secondFlag_);
    requestedName_.swap(other.requestedName_);
    std::swap(isBundle_, other.isBundle_);
    loadError_.swap(other.loadError_);
}

void SharedLibrary::unload()
{
    if (handle_ == nullptr)
        return;
    // A bundle handle is the Bundle object created in load, so deleting it releases its reference;
    // a loader handle goes back to dlclose.
    if (isBundle_)
        delete static_cast<Bundle*>(handle_);
    else
        ::dlclose(handle_);
    handle_ = nullptr;
}

void SharedLibrary::load()
{
    if (requestedName_.length() == 0)
        return;
    // Example: "plugins/foo" gives the candidates "plugins/foo.framework" and
    // "plugins/foo.bundle", then "plugins/libfoo.so". "foo.so" is not decorated, so both
    // candidates and the dlopen argument are "foo.so" itself.
    const bool decorate = needsDecoration(requestedName_);
    const WideString candidates[2] = {
        decorate ? requestedName_ + L".framework" : requestedName_,
        decorate ? requestedName_ + L".bundle" : requestedName_,
    };
    for (const WideString& c : candidates) {
        // Each candidate either already has a dot or was given as it stands. A Bundle that fails
        // to open is deleted before the next try.
        auto* b = new Bundle(c);
        if (b->isOpened()) {
            handle_ = b;
            isBundle_ = true;
            loadedName_ = c;
            return;
        }
        delete b;
    }
    // The dynamic loader: lib<name>.so beside the name's directory, or in the
    // loader's standard places for a bare name.
    WideString file = decorate
                          ? path::Join(path::DirName(requestedName_),
                                       WideString(L"lib") + path::BaseName(requestedName_) + L".so")
                          : requestedName_;
    // RTLD_NOW resolves every undefined symbol now, so a missing dependency fails here rather than
    // at the first call; RTLD_GLOBAL makes the library's symbols available to libraries loaded
    // later.
    void* h = ::dlopen(ToOs(file).c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (h != nullptr) {
        handle_ = h;
        isBundle_ = false;
        loadedName_ = file;
        loadError_ = NarrowString();
    } else {
        // Kept: a later dlerror() no longer tells why this load failed.
        loadError_ = loaderError();
    }
}

void SharedLibrary::load(const WideString& name)
{
    // A new name is accepted only while loadedName_ is empty; once any load has succeeded this
    // raises InvalidOperation, even after unload.
    if (loadedName_.length() != 0)
        Raise(kLibFile, __LINE__, exception::InvalidOperation());
    requestedName_ = name;
    load();
}

NarrowString SharedLibrary::loadError() const
{
    // A loaded bundle reports its own error text, a loaded loader handle reports none, and an
    // unloaded object reports the text saved when dlopen last failed.
    if (handle_ != nullptr && isBundle_)
        return static_cast<const Bundle*>(handle_)->loadError();
    return handle_ != nullptr ? NarrowString() : loadError_;
}

bool SharedLibrary::isLoaded() const
{
    if (handle_ == nullptr)
        return false;
    return isBundle_ ? static_cast<const Bundle*>(handle_)->isOpened() : true;
}

void* SharedLibrary::getFunctionPointer(const char* name, bool noThrow)
{
    return getFunctionPointer(WideString(NarrowString(name != nullptr ? name : "")), noThrow);
}

void* SharedLibrary::getFunctionPointer(const WideString& name, bool noThrow)
{
    if (handle_ != nullptr) {
        if (isBundle_)
            return static_cast<Bundle*>(handle_)->getFunctionPointer(name, noThrow);
        ::dlerror();
        void* p = ::dlsym(handle_, ToOs(name).c_str());
        if (p == nullptr && !noThrow)
            Raise(kLibFile, __LINE__, PosixError(loaderError(), 0));
        return p;
    }
    if (noThrow)
        return nullptr;
    // With nothing loaded, the saved dlopen message is preferred, and dlerror is consulted only
    // when none was saved.
    if (isBundle_)
        Raise(kLibFile, __LINE__, CarbonError(-1));
    Raise(kLibFile, __LINE__, PosixError(loadError_.length() != 0 ? loadError_ : loaderError(), 0));
}

} // namespace qv::dsc::osdep
