// Result codes, value types, tags and the component interfaces that the
// framework, the remote access and the experts share. Slot orders are a
// binary contract with the expert plug-ins: never reorder.
#pragma once

#include <cstdint>

#include "qv/shared/com/qvcore.h"

// S_FALSE is a success code (top bit clear) that signals "nothing to return". Every E_ and ZT_E_
// code below has bit 31 set, so FAILED treats each of them as a failure.
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001u)
#define E_POINTER ((HRESULT)0x80004003u)
#define E_FAIL ((HRESULT)0x80004005u)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFu)
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#define E_INVALIDARG ((HRESULT)0x80070057u)

// The framework's own codes.
#define ZT_E_WRONG_TYPE ((HRESULT)0x80040370u)    // another value type; no filter match
#define ZT_E_NO_TAG ((HRESULT)0x80040371u)        // tag absent
#define ZT_E_BAD_URI ((HRESULT)0x80040372u)       // bad target or name in an item URI
#define ZT_E_EXPERT_NOT_FOUND ((HRESULT)0x80040374u)  // no such expert
#define ZT_E_NOT_FOUND ((HRESULT)0x80040375u)     // no such bag or item
#define ZT_E_BAD_MODE ((HRESULT)0x80040376u)      // filter mode or policy out of range
#define ZT_E_FOUNDATION ((HRESULT)0x80040382u)    // foundation exception in a reader

// Both tests read only the sign of the value as an HRESULT. S_OK (0) and S_FALSE (1) are not
// negative and so succeed, while E_FAIL (0x80004005) has its top bit set, reads as negative and
// fails. A caller that must tell S_FALSE from S_OK has to compare against it directly, because
// SUCCEEDED accepts both.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

// Values start at 1, so a zero-initialised ztSysAttributeType names no type. The fixed
// std::int32_t base keeps the size the same on both sides of the plug-in boundary.
enum ztSysAttributeType : std::int32_t {
  ztSysAttrType_Boolean = 1,
  ztSysAttrType_Integer = 2,
  ztSysAttrType_UnsignedInteger = 3,
  ztSysAttrType_Double = 4,
  ztSysAttrType_Guid = 5,
  ztSysAttrType_String = 6,
  ztSysAttrType_Timestamp = 7,
};

// The foundation's AbsTime: fraction (2^-64 s) then signed seconds since
// 1904-01-01 UTC, each as low and high 32-bit halves. All zero: no time.
struct ztSysAttrTimestampUTC {
  // Each 64-bit quantity is split into two halves. The seconds are rebuilt as (uint64(secondsHigh)
  // << 32) | secondsLow, read as signed. For example, secondsHigh 0 with secondsLow 60 is one
  // minute after the epoch. The fraction is rebuilt the same way from its own halves.
  std::uint32_t fractionLow, fractionHigh, secondsLow, secondsHigh;
};

// Local calendar form; all six -1: no time.
struct ztSysAttrTimestamp {
  // The fields are signed so that -1 can mark "no time". Nothing in the type limits month, day or
  // hour to a calendar range.
  std::int32_t year, month, day, hour, minute, second;
};

// Modes are numbered from 1, like the value types, so zero is not a valid mode.
enum ztSysFilterMode : std::int32_t {
  ztSysFilterMode_MatchAll = 1,
  ztSysFilterMode_MatchAny = 2,
  ztSysFilterMode_MatchNone = 3,
  ztSysFilterMode_AllPresent = 4,
};
// These four are plain 32-bit integers rather than enums, so any value passes the compiler. Range
// checks fall to the code that receives them.
typedef std::int32_t ztSysExpertMatchingPolicy;
typedef std::int32_t ztSysMergeOverwriteMode;
typedef std::int32_t ztSysImportItemMode;
typedef std::int32_t ztSysNotifyEventType;

// Framework tags; an indexed family is its base (low 12 bits zero) + index.
enum : std::uint32_t {
  ztSysAttrTag_ItemURI = 0x1000000,
  ztSysAttrTag_NumberOfDrivers = 0x101c000,
  ztSysAttrTag_DriverItemName0 = 0x101d000,
  ztSysAttrTag_DriverExpertName0 = 0x101e000,
  ztSysAttrTag_DriverUserAlias0 = 0x101f000,
  ztSysAttrTag_DriverGuid0 = 0x1022000,
  ztSysAttrTag_DriverWeight0 = 0x102a000,
  ztSysAttrTag_ExpertInterfaceVersion = 0x1037000,
  ztSysAttrTag_DriverFlag0 = 0x1054000,
};
// As an example, DriverItemName0 + 2 = 0x101d002. Then tag & kIndexMask gives the index 2, and tag
// & ~kIndexMask gives back the base 0x101d000. Indexes 0 to 0xFFF (4096 of them) fit in one
// family, and ItemURI, whose index field is zero, masks to itself.
constexpr std::uint32_t kIndexMask = 0xFFF;

extern const IID IID_IztSysPropertyBag, IID_IztSysPropertyBag2, IID_IztSysPropertyBag3,
    IID_IztSysPropertyBag4, IID_IztSysEnumPropertyTag, IID_IztSysEnumStringList,
    IID_IztSysEnumPropertyBag, IID_IztSysEnumImportResult, IID_IztSysEnumExpertInfo,
    IID_IztSysExpertInfo, IID_IztSysImportResult, IID_IztSysPropertyBagCollection,
    IID_IztSysPropertyBagCollection2, IID_IztSysPropertyBagCollection3,
    IID_IztSysPropertyBagCollection4, IID_IztSysFramework;

// Compares two GUIDs, such as a requested IID and one of the extern IIDs above, by value.
bool IsEqualGUID(const GUID& a, const GUID& b);

// Every enumerator interface has the same four slots after IUnknown.
#define QV_DECLARE_ENUM_INTERFACE(Name, Element)                        \
  struct Name : IUnknown {                                              \
    virtual HRESULT Next(unsigned count, Element* out, unsigned* fetched) = 0; \
    virtual HRESULT Skip(unsigned count) = 0;                           \
    virtual HRESULT Reset() = 0;                                        \
    virtual HRESULT Clone(Name** out) = 0;                              \
  }

// Tags travel as unsigned, matching the unsigned tag parameter of every bag slot.
QV_DECLARE_ENUM_INTERFACE(IztSysEnumPropertyTag, unsigned);

// CztSysEnumItemNamesSTL, one implementation, hands out each string from Next as a new system
// string.
QV_DECLARE_ENUM_INTERFACE(IztSysEnumStringList, wchar_t*);

struct IztSysPropertyBag : IUnknown {
  virtual HRESULT EnumProperties(IztSysEnumPropertyTag** out) = 0;
  virtual HRESULT HasProperty(unsigned tag) = 0;
  virtual HRESULT GetPropertyType(unsigned tag, ztSysAttributeType* out) = 0;
  virtual HRESULT DeleteProperty(unsigned tag) = 0;
  virtual HRESULT DeleteAllProperties() = 0;
  virtual HRESULT SetBooleanProperty(unsigned tag, int value) = 0;
  virtual HRESULT SetIntegerProperty(unsigned tag, int value) = 0;
  virtual HRESULT SetUnsignedIntegerProperty(unsigned tag, unsigned value) = 0;
  virtual HRESULT SetDoubleProperty(unsigned tag, double value) = 0;
  virtual HRESULT SetGuidProperty(unsigned tag, GUID value) = 0;
  virtual HRESULT SetStringProperty(unsigned tag, const wchar_t* value) = 0;
  // This setter, like GetTimestampProperty, uses the local calendar form. The UTC form is
  // reachable only through IztSysPropertyBag2.
  virtual HRESULT _SetTimestampProperty(unsigned tag, const ztSysAttrTimestamp* value) = 0;
  virtual HRESULT GetBooleanProperty(unsigned tag, int* out) = 0;
  virtual HRESULT GetIntegerProperty(unsigned tag, int* out) = 0;
  virtual HRESULT GetUnsignedIntegerProperty(unsigned tag, unsigned* out) = 0;
  virtual HRESULT GetDoubleProperty(unsigned tag, double* out) = 0;
  virtual HRESULT GetGuidProperty(unsigned tag, GUID* out) = 0;
  virtual HRESULT GetStringProperty(unsigned tag, wchar_t** out) = 0;
  virtual HRESULT GetTimestampProperty(unsigned tag, ztSysAttrTimestamp* out) = 0;
  virtual HRESULT Clone(IztSysPropertyBag** out) = 0;
};

struct IztSysPropertyBag2 : IztSysPropertyBag {
  // The changed tags are the ones the expert contract says PersistPropertyChanges writes.
  // ClearChangedTags empties that set, and EnumChangedTags lists it.
  virtual HRESULT ClearChangedTags() = 0;
  virtual HRESULT EnumChangedTags(IztSysEnumPropertyTag** out) = 0;
  virtual HRESULT GetTimestampPropertyUTC(unsigned tag, ztSysAttrTimestampUTC* out) = 0;
  virtual HRESULT SetTimestampPropertyUTC(unsigned tag, const ztSysAttrTimestampUTC* value) = 0;
};

struct IztSysPropertyBag3 : IztSysPropertyBag2 {
  virtual HRESULT AcquireBatchLock() = 0;
  virtual HRESULT ReleaseBatchLock() = 0;
};

struct IztSysPropertyBag4 : IztSysPropertyBag3 {
  virtual HRESULT ClearChangedTag(unsigned tag, int* remaining) = 0;
  virtual HRESULT SetChangedTag(unsigned tag) = 0;
};

QV_DECLARE_ENUM_INTERFACE(IztSysEnumPropertyBag, IztSysPropertyBag*);

struct IztSysExpertInfo : IUnknown {
  virtual HRESULT GetProductID(GUID* out) = 0;
  virtual HRESULT GetProductDisplayName(wchar_t** out) = 0;
  virtual HRESULT GetProductVersion(wchar_t** out) = 0;
  virtual HRESULT GetProgrammaticName(wchar_t** out) = 0;
};

QV_DECLARE_ENUM_INTERFACE(IztSysEnumExpertInfo, IztSysExpertInfo*);

struct IztSysImportResult : IUnknown {
  virtual HRESULT GetSourceItemURI(wchar_t** out) = 0;
  virtual HRESULT GetDestinationItemURI(wchar_t** out) = 0;
  virtual HRESULT GetPossibleDestinationItemURIs(IztSysEnumStringList** out) = 0;
  virtual HRESULT GetPossibleCreateNewModes(unsigned* out) = 0;
  virtual HRESULT GetDetailedResult(wchar_t** out) = 0;
  virtual HRESULT GetResult(ztSysImportItemMode* mode, int* result) = 0;
};

QV_DECLARE_ENUM_INTERFACE(IztSysEnumImportResult, IztSysImportResult*);

// The four versions share one slot list; each adds nothing of its own here.
struct IztSysPropertyBagCollection : IUnknown {
  virtual HRESULT FindPropertyBag(IztSysPropertyBag* query, int* lacksExperts,
                                  IztSysPropertyBag** found) = 0;
  virtual HRESULT FindPropertyBagForURI(const wchar_t* itemURI, int* partial,
                                        IztSysPropertyBag** found) = 0;
  virtual HRESULT AddPropertyBag(IztSysPropertyBag* bag) = 0;
  virtual HRESULT MergePropertyBags(IztSysPropertyBag* source, IztSysPropertyBag* target,
                                    int overwrite) = 0;
  virtual HRESULT RemovePropertyBag(IztSysPropertyBag* bag) = 0;
  virtual HRESULT RemoveExpertsFromPropertyBag(IztSysPropertyBag* bag, unsigned count,
                                               const wchar_t* const* expertNames,
                                               int* wholeItem) = 0;
  virtual HRESULT SetExpertMatchingPolicy(ztSysExpertMatchingPolicy policy) = 0;
  virtual HRESULT FilterItemsAndProperties(ztSysFilterMode mode, IztSysPropertyBag* filter,
                                           IztSysEnumPropertyBag** out) = 0;
  // Unlike MergePropertyBags and its int overwrite flag, this slot takes a ztSysMergeOverwriteMode
  // plus a flag saying whether target must already be a member of the collection.
  virtual HRESULT MergePropertyBagsWithMode(IztSysPropertyBag* source, IztSysPropertyBag* target,
                                            ztSysMergeOverwriteMode mode,
                                            int targetMustBeMember) = 0;
};
// The three later versions add no slots, so their vtables equal the base's. A pointer to any of
// them converts to IztSysPropertyBagCollection without changing layout, and only their IIDs tell
// them apart.
struct IztSysPropertyBagCollection2 : IztSysPropertyBagCollection {};
struct IztSysPropertyBagCollection3 : IztSysPropertyBagCollection2 {};
struct IztSysPropertyBagCollection4 : IztSysPropertyBagCollection3 {};
