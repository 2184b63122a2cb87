/*
 * Unit tests for the foundation layer's error types and for the allocator, checked integers and
 * Vector that throw them. The first group checks each exception class against its numeric code and
 * message, checks how the OS error wrappers map platform codes, and checks the file and line that
 * QV_DSC_THROW records. The later tests cause real failures: impossible allocation sizes,
 * overflowing arithmetic, element copies that throw, and buffers cut short. After each one they
 * confirm the type thrown and that the container or cursor was left as it was. The sanitizer hook
 * lets the impossible sizes fail quietly.
 */
#include "qv/foundation/Exception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "qv/foundation/Allocator.h"
#include "qv/foundation/SafeInteger.h"
#include "qv/foundation/Vector.h"
#include "qv/foundation/osdep/OSException.h"

// Memory exhaustion is tested with impossible sizes: let the sanitizer's
// allocator return null as the system's does.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
    // The sanitizer reads this string at startup. Without it, the half-address-space requests in
    // the allocator test would stop the process instead of reaching bad_alloc or a null result.
    return "allocator_may_return_null=1";
}

using namespace qv::dsc;
using namespace qv::dsc::exception;

namespace {

// One table row. name labels failures through SCOPED_TRACE, and e binds to the temporary built in
// the table's brace initializer, which lives as long as the table.
struct Expect {
    const char* name;
    const Exception& e;
    std::uint32_t code;
    const char* what;
};

TEST(Exceptions, EachClassHasItsCodeAndText)
{
    // Several classes share a code: both OutOfRange forms and both BoundExceeded forms report
    // 0x8ABC7007, so the code alone cannot tell them apart. Each "2" form appends ": " and its
    // argument to the base text.
    const Expect table[] = {
        {"OutOfRange", OutOfRange(), 0x8ABC7007, "Out of range"},
        {"OutOfRange2", OutOfRange2("String offset out of range"), 0x8ABC7007,
         "Out of range: String offset out of range"},
        {"BoundExceeded", BoundExceeded(), 0x8ABC7007, "A request was made that would exceed the bounds"},
        {"BoundExceeded2", BoundExceeded2("Resulting string too large"), 0x8ABC7007,
         "A request was made that would exceed the bounds: Resulting string too large"},
        {"ServiceFailure", ServiceFailure(), 0x8ABC7006, "Unable to start service"},
        {"ObjectAlreadyExists", ObjectAlreadyExists(), 0x8ABC7009, "Object already exists"},
        {"NonexistentException", NonexistentException(), 0x8ABC700A, "The object does not exist"},
        {"InvalidOperation", InvalidOperation(), 0x8ABC700E, "Invalid operation"},
        {"InvalidArgument", InvalidArgument(), 0x8ABC700F, "Invalid argument(s)"},
        {"InvalidArgument2", InvalidArgument2("x"), 0x8ABC700F, "Invalid argument(s): x"},
        {"InitializationFailure", InitializationFailure(), 0x8ABC7010, "Initialization failed"},
        {"FileWriteFailed", FileWriteFailed(), 0x8ABC7011, "Write file operation failed"},
        {"FileReadFailed", FileReadFailed(), 0x8ABC7012, "Read file operation failed"},
        {"DeserializationError", DeserializationError(), 0x8ABC7014, "Failed to deserialize"},
        {"BufferOverflow", BufferOverflow(), 0x8ABC7017, "Buffer overflowed"},
        {"AccessDenied", AccessDenied(L"/Library/x"), 0x8ABC7019, "Access denied: /Library/x"},
        {"FileAlreadyExists", FileAlreadyExists(), 0x8ABC701B, "File already exists"},
        {"InvalidLocale", InvalidLocale(), 0x8ABC7024, "Invalid locale"},
        {"InvalidSequence", InvalidSequence(), 0x8ABC7030, "Invalid UTF8 encoding sequence"},
        {"BadGuidString", BadGuidString(), 0x8ABC7032, "Badly formatted Guid string."},
        {"UnableToConvert", UnableToConvert(), 0x8ABC7034, "Unable to convert."},
        {"NotResolvedException", qv::dsc::osdep::NotResolvedException(), 0xFFFFFFFF,
         "Not able to resolve the network name or address"},
        {"OSException", qv::dsc::osdep::OSException(), 0x2A, "Unknown error"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.e.getErrorCode(), row.code);
        EXPECT_STREQ(row.e.what(), row.what);
        EXPECT_EQ(row.e.getLine(), 0);
        EXPECT_EQ(row.e.getFile(), nullptr);
    }
}

TEST(Exceptions, OsErrorCodesMapNotFoundTo7)
{
    using qv::dsc::osdep::CarbonError;
    using qv::dsc::osdep::PosixError;
    struct {
        std::int32_t err;
        std::uint32_t code;
    } posix[] = {{0, 0}, {ENOENT, 7}, {EACCES, 0x2A}};
    for (const auto& row : posix) {
        const PosixError e(row.err);
        EXPECT_EQ(e.getErrorCode(), row.code) << row.err;
        // whatcode keeps the raw errno, while getErrorCode holds the mapped value.
        EXPECT_EQ(e.whatcode(), static_cast<std::uint32_t>(row.err));
        EXPECT_STREQ(e.what(), std::strerror(row.err));
    }
    // The default constructor captures errno at construction, so errno is set on the line just
    // before it.
    errno = EACCES;
    EXPECT_EQ(PosixError().whatcode(), static_cast<std::uint32_t>(EACCES));
    // A supplied message replaces the strerror text.
    EXPECT_STREQ(PosixError("custom", 2).what(), "custom");

    // The Carbon wrapper uses the same mapping: -43 gives 7, 0 gives 0, and -36 falls to 0x2A.
    EXPECT_EQ(CarbonError(-43).getErrorCode(), 7u);
    EXPECT_EQ(CarbonError(0).getErrorCode(), 0u);
    const CarbonError busy(-36);
    EXPECT_EQ(busy.getErrorCode(), 0x2Au);
    // whatcode reinterprets the negative code as unsigned, so -36 becomes 2^32 - 36 = 0xFFFFFFDC.
    EXPECT_EQ(busy.whatcode(), 0xFFFFFFDCu);
    EXPECT_STREQ(busy.what(), "Unknown error code");
}

TEST(Exceptions, ThrowSitesAndCatchingByBase)
{
    try {
        // Thrown through the macro, the exception records this file and a positive line, unlike
        // the table rows.
        QV_DSC_THROW(OutOfRange2("String offset out of range"));
    } catch (const OutOfRange& e) { // caught through its base
        EXPECT_STREQ(e.what(), "Out of range: String offset out of range");
        EXPECT_NE(e.getFile(), nullptr);
        EXPECT_GT(e.getLine(), 0);
    }
    // Copies keep the message alive on their own.
    std::exception_ptr p;
    {
        try {
            // The NarrowString argument dies when the throw expression completes, so the text
            // "zzzzz" must be owned by the exception object that p keeps alive.
            throw InvalidArgument2(NarrowString(5, 'z'));
        } catch (...) {
            p = std::current_exception();
        }
    }
    try {
        std::rethrow_exception(p);
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Invalid argument(s): zzzzz");
    }
}

TEST(Allocator, ReallocEdgesAndExhaustion)
{
    void* p = DLLMalloc(16);
    // Reallocating to size zero frees the block and returns null.
    EXPECT_EQ(DLLRealloc(p, 0), nullptr); // freed, no throw
    void* q = DLLRealloc(nullptr, 0);      // the system's result, no throw
    DLLFree(q);
    DLLFree(nullptr);
    // Half the address space cannot be allocated: DLLMalloc and DLLRealloc throw bad_alloc, and
    // DLLMallocNoThrow returns null for the same request.
    EXPECT_THROW(DLLMalloc(~std::size_t(0) / 2), std::bad_alloc);
    void* r = DLLMalloc(8);
    EXPECT_THROW(DLLRealloc(r, ~std::size_t(0) / 2), std::bad_alloc);
    EXPECT_EQ(DLLMallocNoThrow(~std::size_t(0) / 2), nullptr);
    // The failed growth leaves r owned and unchanged, so it must still be freed.
    DLLFree(r); // still valid after the failed growth
    EXPECT_FALSE(MakeDLLMallocThrow(true));
}

TEST(SafeInteger, ChecksAndCasts)
{
    using U32 = SafeInteger<unsigned int>;
    // 0xFFFFFFFF + 1 is 2^32, one past the 32-bit range. 0x10000 * 0x10000 is also exactly 2^32.
    EXPECT_THROW(U32(0xFFFFFFFFu) + U32(1u), OutOfRange);
    EXPECT_THROW(U32(0x10000u) * U32(0x10000u), OutOfRange);
    // 2^32 squared is 2^64, one past the range of a 64-bit unsigned long.
    EXPECT_THROW(SafeInteger<unsigned long>(0x100000000ul) * SafeInteger<unsigned long>(0x100000000ul), OutOfRange);
    // Constructing from a negative int throws rather than wrapping.
    EXPECT_THROW(U32(-1), OutOfRange);
    EXPECT_THROW(_NumericCast<std::uint32_t>(0x100000000ll), OutOfRange);
    // _down_cast rejects negatives but accepts 0xFFFFFFFF, the largest 32-bit value.
    EXPECT_THROW(_down_cast(std::ptrdiff_t(-1)), OutOfRange);
    EXPECT_EQ(_down_cast(std::ptrdiff_t(0xFFFFFFFF)), 0xFFFFFFFFu);
    try {
        U32(-5);
    } catch (const OutOfRange& e) {
        // The recorded throw site is inside the header, not this test.
        EXPECT_NE(std::strstr(e.getFile(), "SafeInteger.h"), nullptr);
    }
    bool overflow = true;
    // overflow starts true and the call writes false, because 0x40000000 * 2 = 0x80000000 still
    // fits. 0x80000000 * 2 = 2^32 sets it.
    EXPECT_EQ(U32(0x40000000u).multiplyByTwoNoThrow(overflow).get(), 0x80000000u);
    EXPECT_FALSE(overflow);
    U32(0x80000000u).multiplyByTwoNoThrow(overflow);
    EXPECT_TRUE(overflow);
}

// An element whose copies can be made to fail, counting the live ones.
struct Fragile {
    // Net count of constructed minus destroyed instances. After a failed operation it must be back
    // where it started.
    static inline int live = 0;
    // Copy budget. 1 << 30 makes it effectively unlimited until a test lowers it.
    static inline int copiesLeft = 1 << 30;
    int v = 0;
    Fragile(int x = 0) : v(x) { ++live; }
    Fragile(const Fragile& o) : v(o.v)
    {
        // Predecrement: with copiesLeft = 2, two copies succeed and the third throws.
        if (--copiesLeft < 0)
            throw std::runtime_error("copy");
        // Counted only after the copy succeeds, so a throwing copy never adds to live.
        ++live;
    }
    Fragile& operator=(const Fragile&) = default;
    ~Fragile() { --live; }
};

TEST(Vector, GrowthIsDoubledPlusOne)
{
    Vector<std::int32_t> v;
    EXPECT_EQ(v.begin(), nullptr);
    std::vector<std::uint32_t> caps;
    for (int i = 0; i < 8; ++i) {
        v.push_back(i);
        caps.push_back(v.capacity());
    }
    // Capacity grows to twice the old one plus one: 0 -> 1 -> 3 -> 7 -> 15.
    EXPECT_EQ(caps, (std::vector<std::uint32_t>{1, 3, 3, 7, 7, 7, 7, 15}));
    // at checks bounds and throws OutOfRange, where operator[] does not.
    EXPECT_THROW(v.at(8), OutOfRange);
    EXPECT_EQ(v.at(7), 7);
    // Erasing elements 1 and 2 shifts 3 into index 1.
    v.erase(v.begin() + 1, v.begin() + 3);
    EXPECT_EQ(v.size(), 6u);
    EXPECT_EQ(v[1], 3);
    v.resize(2);
    v.reserve(20);
    EXPECT_EQ(v.capacity(), 20u);
    v.resize(4, 9);
    // resize past capacity allocates exactly the new size (4), not the doubled-plus-one growth,
    // and replaces the reserved 20.
    EXPECT_EQ(v.capacity(), 4u);
    EXPECT_EQ(v[3], 9);
}

TEST(Vector, ImplRefusesStorageBeyond32Bits)
{
    // 0x40000000 four-byte elements need 2^32 bytes, one past the 32-bit limit.
    EXPECT_THROW(Vector<std::int32_t>::Impl(0x40000000u), OutOfRange);
    struct Big24 {
        char b[24];
    };
    // 178956971 * 24 = 4294967304, which is past 2^32 by 8.
    EXPECT_THROW(Vector<Big24>::Impl(178956971u), OutOfRange);
    EXPECT_NO_THROW(Vector<Big24>::Impl(1u));
    // 0x3FFFFFFF elements pass the size check; only the allocation may fail.
    try {
        // 0x3FFFFFFF * 4 = 0xFFFFFFFC fits the size check, so only bad_alloc is tolerated here.
        Vector<std::int32_t>::Impl big(0x3FFFFFFFu);
    } catch (const std::bad_alloc&) {
    }
}

TEST(Vector, FailedCopiesLeaveEverythingUnchanged)
{
    {
        Vector<Fragile> v;
        for (int i = 0; i < 3; ++i)
            v.push_back(Fragile(i));
        const int before = Fragile::live;
        // Growth from capacity 3 copies the three old elements, so the third copy throws partway
        // through.
        Fragile::copiesLeft = 2; // growth copies two, then fails
        EXPECT_THROW(v.push_back(Fragile(9)), std::runtime_error);
        Fragile::copiesLeft = 1 << 30;
        EXPECT_EQ(v.size(), 3u);
        // The vector keeps its old buffer and contents, and the two copies already made were
        // destroyed.
        EXPECT_EQ(v.capacity(), 3u);
        EXPECT_EQ(v[2].v, 2);
        EXPECT_EQ(Fragile::live, before);
        Fragile::copiesLeft = 1;
        // The copy constructor throws on its second element copy and must destroy the first.
        EXPECT_THROW(Vector<Fragile> copy(v), std::runtime_error);
        Fragile::copiesLeft = 1 << 30;
        EXPECT_EQ(Fragile::live, before);
    }
    EXPECT_EQ(Fragile::live, 0);
}

TEST(Vector, SerializesCountThenElements)
{
    Vector<std::uint16_t> v;
    v.push_back(0x0102);
    v.push_back(0x0304);
    // Four bytes of count plus two bytes for each of the two elements.
    ASSERT_EQ(v.serializationSize(), 8u);
    unsigned char buf[8];
    unsigned char* w = buf;
    // One byte short: BufferOverflow is thrown before anything is written, and the cursor is left
    // at buf.
    EXPECT_THROW(v.serialize(w, buf + 7), BufferOverflow);
    EXPECT_EQ(w, buf);
    v.serialize(w, buf + 8);
    // The count and the elements are both little-endian: count 2, then 0x0102 as 02 01 and 0x0304
    // as 04 03.
    const unsigned char expect[8] = {2, 0, 0, 0, 0x02, 0x01, 0x04, 0x03};
    EXPECT_EQ(std::memcmp(buf, expect, 8), 0);

    Vector<std::uint16_t> back;
    const unsigned char* r = buf;
    back.deserialize(r, buf + 8);
    EXPECT_EQ(r, buf + 8);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1], 0x0304);

    // A count beyond the bytes left, or elements cut short, changes nothing.
    const unsigned char bad[] = {0xFF, 0, 0, 0, 1};
    r = bad;
    // Count 255 needs 510 bytes of elements, but only one byte follows.
    EXPECT_THROW(back.deserialize(r, bad + sizeof bad), DeserializationError);
    r = buf;
    EXPECT_THROW(back.deserialize(r, buf + 7), DeserializationError);
    // On failure the read cursor is not advanced and back keeps its previous two elements.
    EXPECT_EQ(r, buf);
    EXPECT_EQ(back.size(), 2u);
}

} // namespace
