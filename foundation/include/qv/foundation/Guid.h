// qv::dsc::Guid: a 16-byte identifier in the common GUID layout. A default
// Guid is the library's null GUID {5DCB1616-8ADE-4496-8D70-895D84034A17},
// not all zeros.
#pragma once

#include "qv/foundation/String.h"

namespace qv::dsc {

class Guid {
public:
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];

    Guid() noexcept;
    // Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (either case);
    // BadGuidString otherwise.
    explicit Guid(const WideString& text);

    static Guid make();

    void fromString(const WideString& text);
    void toString(WideString& out) const;
    bool isNull() const noexcept;
    void swap(Guid& o) noexcept;

    bool operator==(const Guid& o) const noexcept;
    bool operator!=(const Guid& o) const noexcept { return !(*this == o); }
    // Byte-wise over the memory form (Data1-3 little-endian, then Data4).
    bool operator<(const Guid& o) const noexcept;

    std::uint32_t serializationSize() const noexcept { return 16; }
    void serialize(unsigned char*& cursor, const unsigned char* end) const;
    void deserialize(const unsigned char*& cursor, const unsigned char* end);
};

// Parsing helpers; both do nothing once ok is false and neither checks the
// end (the caller has checked the length).
unsigned ParseHexNibble(const wchar_t*& cursor, const wchar_t* end, bool& ok);
void SkipCharacter(const wchar_t*& cursor, const wchar_t* end, wchar_t expected, bool& ok);

namespace osdep {
// A fresh UUID (libuuid), laid out so its text equals the canonical UUID
// text; InitializationFailure when none can be made.
Guid MakeGUID();
} // namespace osdep

} // namespace qv::dsc
