// Code loaded at run time: a bundle found by path or in the framework folders,
// and a library loaded by short name (framework bundle, plug-in bundle, then
// lib<name>.so through the dynamic loader) with functions looked up by name.
#pragma once

#include "qv/foundation/Basics.h"
#include "qv/foundation/String.h"

#include <cstdint>

struct qvcfBundle;

namespace qv::dsc::osdep {

class Bundle {
public:
    Bundle() = default;
    // Searches (see SharedLibrary); a failed search leaves the object empty.
    explicit Bundle(const WideString& name);
    Bundle(const Bundle& other);
    Bundle& operator=(const Bundle& other);
    virtual ~Bundle();

    bool isOpened() const { return bundle_ != nullptr; }
    bool isLoaded() const;
    // Loads the executable on first use. A missing function gives null with
    // noThrow, else CarbonError -1; no bundle: InvalidOperation.
    void* getFunctionPointer(const WideString& name, bool noThrow);
    // The dynamic loader's message once loading the executable failed, else "".
    NarrowString loadError() const;

    bool openFromPath(const WideString& path);
    bool openFromStandardLocation(const WideString& name, int domain, std::uint32_t folderType);
    bool openFromMainBundle(const WideString& name);
    bool openBundle(const char* posixPath);

    // ".bundle" appended when the last component has no '.'; InvalidArgument
    // for an empty name.
    static WideString decorateName(const WideString& name);

private:
    qvcfBundle* bundle_ = nullptr;
};

class SharedLibrary {
public:
    SharedLibrary() = default;
    // Loads at once; a library that is not found leaves isLoaded false.
    explicit SharedLibrary(const WideString& name, bool unloadOnDestruction = true, bool secondFlag = false);
    explicit SharedLibrary(const NarrowString& name, bool unloadOnDestruction = true, bool secondFlag = false);
    explicit SharedLibrary(const char* name, bool unloadOnDestruction = true, bool secondFlag = false);
    // A copy holding a handle loads the library again (its own reference).
    SharedLibrary(const SharedLibrary& other);
    SharedLibrary& operator=(const SharedLibrary& other);
    virtual ~SharedLibrary();

    void swap(SharedLibrary& other) noexcept;

    virtual void unload();
    // Tries <name>.framework, <name>.bundle, then lib<name>.so (a name whose
    // last component has a '.' is tried unchanged); throws nothing.
    virtual void load();
    // InvalidOperation once a load has succeeded (also after unload).
    void load(const WideString& name);

    bool isLoaded() const;
    // A missing name gives null with noThrow; else CarbonError -1 (bundles)
    // or PosixError with the loader's text.
    void* getFunctionPointer(const char* name, bool noThrow = false);
    void* getFunctionPointer(const WideString& name, bool noThrow = false);
    // A Bundle* or a dlopen handle.
    void* getHandle() const { return handle_; }
    WideString decorateName(const WideString& name) const { return name; }

    const WideString& loadedName() const { return loadedName_; }
    const WideString& requestedName() const { return requestedName_; }
    bool isBundle() const { return isBundle_; }
    bool secondFlag() const { return secondFlag_; }
    // Why the library is not usable, in the dynamic loader's words: its
    // message for the failed dlopen, or for a bundle whose executable did
    // not load; "" when nothing failed.
    NarrowString loadError() const;

private:
    WideString loadedName_;
    void* handle_ = nullptr;
    bool unloadOnDestruction_ = true;
    // Kept with the object (copied, swapped); without effect.
    bool secondFlag_ = false;
    WideString requestedName_;
    bool isBundle_ = false;
    NarrowString loadError_;
};

} // namespace qv::dsc::osdep
