/*
 * Exercises SharedLibrary and Bundle against the probe library, whose qvdsc_probe_answer returns
 * 42. The tests cover the name forms a load accepts and the split between loader-opened libraries,
 * which fail lookups with PosixError, and bundle-opened ones, which fail with CarbonError. They
 * also cover how a load error is kept, the reference each copy holds, and the rules for load and
 * unload. The helpers convert strings for gtest and ask the dynamic loader, without loading
 * anything, whether a path is still mapped. Several tests write files under /tmp and
 * /Library/Frameworks and copy the probe there, so each copy is a separate loaded object.
 */
#include "qv/foundation/osdep/SharedLibrary.h"

#include "qv/foundation/Exception.h"
#include "qv/foundation/String.h"
#include "qv/foundation/osdep/OSException.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

using namespace qv::dsc;
using namespace qv::dsc::osdep;

using Fn = int (*)();

// Copies by explicit length, so gtest can compare and print the text as a standard wide string.
std::wstring S(const WideString& s)
{
    return std::wstring(s.c_str(), s.length());
}

// Goes through NarrowString, which is how the tests hand narrow paths to the wide constructors.
WideString W(const std::string& s)
{
    return WideString(NarrowString(s.c_str()));
}

// Whether the dynamic loader still has the object mapped.
bool mapped(const std::string& path)
{
    // RTLD_NOLOAD returns a handle only for an object that is already loaded and never loads one.
    // A returned handle still counts as a reference, so it is closed at once to leave the count
    // unchanged.
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr)
        ::dlclose(h);
    return h != nullptr;
}

void copyFile(const std::string& from, const std::string& to)
{
    // Binary streams copy the bytes unchanged. The new path makes the loader treat each copy as
    // its own object with its own reference count.
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
}

const std::string kProbeDir = QVDSC_PROBE_DIR;
const std::string kProbe = QVDSC_PROBE_SO;

TEST(SharedLibrary, LoadsByPathAndFindsFunctions)
{
    // A directory and a name without extension: <dir>/lib<name>.so.
    SharedLibrary lib(W(kProbeDir + "/qvdscprobe"));
    ASSERT_TRUE(lib.isLoaded());
    EXPECT_FALSE(lib.isBundle());
    // The directory-and-name form is expanded with the lib prefix and the .so suffix, and
    // loadedName reports the expanded path.
    EXPECT_EQ(S(lib.loadedName()), S(W(kProbeDir + "/libqvdscprobe.so")));
    auto answer = reinterpret_cast<Fn>(lib.getFunctionPointer("qvdsc_probe_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_NE(lib.getFunctionPointer(WideString(L"qvdsc_probe_counter")), nullptr);
    // With the second argument true, a missing symbol yields nullptr; without it, the lookup
    // throws.
    EXPECT_EQ(lib.getFunctionPointer("missing", true), nullptr);
    try {
        lib.getFunctionPointer("missing");
        ADD_FAILURE();
    } catch (const PosixError& e) {
        // A lookup through the dynamic loader fails with a PosixError whose code is zero and whose
        // message names the symbol.
        EXPECT_EQ(e.whatcode(), 0u);
        EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
    }
}

TEST(SharedLibrary, LoadsByBareNameAndFullFileName)
{
    // lib<name>.so through the loader's search path (the test's run path).
    SharedLibrary bare("qvdscprobe");
    ASSERT_TRUE(bare.isLoaded());
    // For a bare name, loadedName gives only the file name handed to the loader, not a resolved
    // directory.
    EXPECT_EQ(S(bare.loadedName()), L"libqvdscprobe.so");
    EXPECT_EQ(reinterpret_cast<Fn>(bare.getFunctionPointer("qvdsc_probe_answer"))(), 42);

    // A name with an extension is tried unchanged. A path naming the shared
    // object itself is a bundle on Linux, so the first attempt takes it.
    SharedLibrary full(NarrowString(kProbe.c_str()));
    ASSERT_TRUE(full.isLoaded());
    EXPECT_TRUE(full.isBundle());
    EXPECT_EQ(S(full.loadedName()), S(W(kProbe)));
    EXPECT_EQ(reinterpret_cast<Fn>(full.getFunctionPointer("qvdsc_probe_answer"))(), 42);
    // Once the library is loaded as a bundle, a failed lookup throws CarbonError rather than
    // PosixError.
    EXPECT_THROW(full.getFunctionPointer("missing"), CarbonError);

    SharedLibrary none("qvdsc_no_such_library");
    EXPECT_FALSE(none.isLoaded());
    // A failed load still leaves a usable object: the quiet lookup returns nullptr and the
    // throwing one raises PosixError.
    EXPECT_EQ(none.getFunctionPointer("qvdsc_probe_answer", true), nullptr);
    EXPECT_THROW(none.getFunctionPointer("qvdsc_probe_answer"), PosixError);
    EXPECT_EQ(full.loadError().length(), 0u);
}

TEST(SharedLibrary, KeepsTheLoadersMessageOfAFailedLoad)
{
    // The dynamic loader's step: its message, also after other loader calls.
    SharedLibrary none("qvdsc_no_such_library");
    // Later loader calls reset the loader's error text, so this second load checks that the first
    // object captured its message when it failed.
    SharedLibrary other("qvdscprobe");
    const std::string why = none.loadError().c_str();
    EXPECT_NE(why.find("libqvdsc_no_such_library.so"), std::string::npos) << why;
    try {
        none.getFunctionPointer("qvdsc_probe_answer");
        ADD_FAILURE() << "no exception";
    } catch (const PosixError& e) {
        EXPECT_NE(std::string(e.what()).find("libqvdsc_no_such_library.so"), std::string::npos) << e.what();
    }

    // A bundle whose executable does not load: the bundle's message once
    // the lookup tried it.
    std::ofstream("/tmp/Broken.so") << "not a shared object, just text long enough to be read as a header\n";
    // Opening succeeds even though the file is text. The executable is loaded only on the first
    // lookup, which is where the failure shows.
    SharedLibrary broken(NarrowString("/tmp/Broken.so"));
    ASSERT_TRUE(broken.isLoaded());
    EXPECT_THROW(broken.getFunctionPointer("qvdsc_probe_answer"), CarbonError);
    EXPECT_NE(std::string(broken.loadError().c_str()).find("/tmp/Broken.so"), std::string::npos)
        << broken.loadError().c_str();
}

TEST(SharedLibrary, FindsFrameworkBundlesFirst)
{
    ::mkdir("/Library/Frameworks", 0755);
    ::mkdir("/Library/Frameworks/ProbeKit.framework", 0755);
    copyFile(kProbe, "/Library/Frameworks/ProbeKit.framework/ProbeKit");
    ::mkdir("/Library/Frameworks/Plug.bundle", 0755);
    ::mkdir("/Library/Frameworks/Plug.bundle/Contents", 0755);
    ::mkdir("/Library/Frameworks/Plug.bundle/Contents/MacOS", 0755);
    copyFile(kProbe, "/Library/Frameworks/Plug.bundle/Contents/MacOS/Plug");

    // A bare name is looked up as a framework, then as a bundle, under /Library/Frameworks before
    // the lib<name>.so search. That is why both directories are built first, with the probe copied
    // in as their executable.
    SharedLibrary fw(WideString(L"ProbeKit"));
    ASSERT_TRUE(fw.isLoaded());
    EXPECT_TRUE(fw.isBundle());
    EXPECT_EQ(S(fw.loadedName()), L"ProbeKit.framework");
    EXPECT_EQ(reinterpret_cast<Fn>(fw.getFunctionPointer("qvdsc_probe_answer"))(), 42);
    EXPECT_EQ(fw.getFunctionPointer("missing", true), nullptr);
    try {
        fw.getFunctionPointer("missing");
        ADD_FAILURE();
    } catch (const CarbonError& e) {
        // Bundle lookups report this fixed code instead of the zero that loader lookups give.
        EXPECT_EQ(e.whatcode(), 0xFFFFFFFFu);
    }

    SharedLibrary plug(WideString(L"Plug"));
    ASSERT_TRUE(plug.isLoaded());
    EXPECT_EQ(S(plug.loadedName()), L"Plug.bundle");

    // A bundle by path.
    Bundle b(WideString(L"/Library/Frameworks/ProbeKit.framework"));
    ASSERT_TRUE(b.isOpened());
    // A Bundle opens its directory at once but loads its executable lazily, so isLoaded becomes
    // true only after the first lookup.
    EXPECT_FALSE(b.isLoaded());
    EXPECT_NE(b.getFunctionPointer(WideString(L"qvdsc_probe_answer"), false), nullptr);
    EXPECT_TRUE(b.isLoaded());
    Bundle copy(b);
    EXPECT_TRUE(copy.isOpened());
    Bundle empty;
    // A default Bundle has nothing opened: the quiet lookup gives nullptr and the throwing one
    // raises InvalidOperation.
    EXPECT_EQ(empty.getFunctionPointer(WideString(L"x"), true), nullptr);
    EXPECT_THROW(empty.getFunctionPointer(WideString(L"x"), false), exception::InvalidOperation);
}

TEST(SharedLibrary, CopiesHoldTheirOwnReference)
{
    // Through the dynamic loader: the copy opens the library once more.
    auto* original = new SharedLibrary(W(kProbeDir + "/qvdscprobe"));
    ASSERT_TRUE(original->isLoaded());
    ASSERT_FALSE(original->isBundle());
    SharedLibrary copy(*original);
    ASSERT_TRUE(copy.isLoaded());
    EXPECT_EQ(S(copy.loadedName()), S(original->loadedName()));
    delete original; // unloads its own reference only
    // The library is still mapped because the copy took a loader reference of its own.
    EXPECT_TRUE(mapped(kProbe));
    EXPECT_EQ(reinterpret_cast<Fn>(copy.getFunctionPointer("qvdsc_probe_answer"))(), 42);

    SharedLibrary assigned;
    assigned = copy;
    EXPECT_TRUE(assigned.isLoaded());
    // Unloading one copy leaves the other copy's reference, so the assigned object keeps working.
    copy.unload();
    EXPECT_FALSE(copy.isLoaded());
    EXPECT_EQ(reinterpret_cast<Fn>(assigned.getFunctionPointer("qvdsc_probe_answer"))(), 42);

    // A bundle: the copy holds a bundle of its own.
    copyFile(kProbe, "/tmp/libcopied.so");
    auto* bundled = new SharedLibrary(WideString(L"/tmp/libcopied.so"));
    ASSERT_TRUE(bundled->isBundle());
    ASSERT_NE(bundled->getFunctionPointer("qvdsc_probe_answer"), nullptr);
    SharedLibrary bundledCopy(*bundled);
    // Copying a bundle-backed library opens a new bundle, so the handles differ instead of being
    // shared.
    EXPECT_NE(bundledCopy.getHandle(), bundled->getHandle());
    auto fn = reinterpret_cast<Fn>(bundledCopy.getFunctionPointer("qvdsc_probe_answer"));
    delete bundled;
    // The function pointer taken from the copy stays callable after the source object is deleted.
    EXPECT_TRUE(mapped("/tmp/libcopied.so"));
    EXPECT_EQ(fn(), 42);
}

TEST(SharedLibrary, LifecycleRules)
{
    // An empty name gives an unloaded object; secondFlag reports the third argument back.
    SharedLibrary lib(WideString(), false, true);
    EXPECT_FALSE(lib.isLoaded());
    EXPECT_TRUE(lib.secondFlag());
    EXPECT_EQ(lib.getFunctionPointer("x", true), nullptr);
    lib.load(W(kProbe));
    ASSERT_TRUE(lib.isLoaded());
    EXPECT_THROW(lib.load(W(kProbe)), exception::InvalidOperation);
    lib.unload();
    EXPECT_FALSE(lib.isLoaded());
    // An object that has loaded once may not load again, even after unload. Only a load that
    // failed can be retried under another name, as shown below.
    EXPECT_THROW(lib.load(W(kProbe)), exception::InvalidOperation);

    // A failed object can be pointed at another name.
    SharedLibrary retry("qvdsc_no_such_library");
    retry.load(W(kProbe));
    EXPECT_TRUE(retry.isLoaded());
}

TEST(SharedLibrary, DestructionUnloadsOnlyWhenAsked)
{
    // Private copies, so no other test's reference keeps them mapped.
    copyFile(kProbe, "/tmp/libkeep.so");
    copyFile(kProbe, "/tmp/libdrop.so");
    { SharedLibrary keep(WideString(L"/tmp/keep"), false); ASSERT_TRUE(keep.isLoaded()); }
    EXPECT_TRUE(mapped("/tmp/libkeep.so"));
    { SharedLibrary drop(WideString(L"/tmp/drop"), true); ASSERT_TRUE(drop.isLoaded()); }
    EXPECT_FALSE(mapped("/tmp/libdrop.so"));
}

TEST(Bundle, DecoratesNames)
{
    // decorateName appends .bundle unless the last path component already has an extension. The
    // dot in the directory /p.d does not count, and an empty name is rejected with
    // InvalidArgument.
    EXPECT_EQ(S(Bundle::decorateName(WideString(L"x"))), L"x.bundle");
    EXPECT_EQ(S(Bundle::decorateName(WideString(L"x.dylib"))), L"x.dylib");
    EXPECT_EQ(S(Bundle::decorateName(WideString(L"/p.d/x"))), L"/p.d/x.bundle");
    EXPECT_THROW(Bundle::decorateName(WideString()), exception::InvalidArgument);
    // A bundle that cannot be found is still constructed, but not opened.
    EXPECT_FALSE(Bundle(WideString(L"NoSuchBundle")).isOpened());
}

} // namespace
