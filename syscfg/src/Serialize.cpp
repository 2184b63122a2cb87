/*
 * Turns property bags into two text forms: URL-encoded form fields and XML elements.
 * CztXmlElementWriter appends tags to a shared wide or UTF-8 string. A writer's constructor opens
 * its start tag; attributes follow; the first content closes the start tag; the destructor writes
 * the end tag. Nested writers share their parent's target. PropertyValueToString gives the text of
 * one typed value, and both output paths use it. Failures inside the helpers are thrown as HRESULT
 * values by serializeCheck, so callers must catch HRESULT.
 */
#include "qv/syscfg/Serialize.h"

#include <cerrno>
#include <cstdio>
#include <set>

#include "qv/foundation/osdep/NumberConversion.h"
#include "qv/syscfg/ComObject.h"
#include "qv/syscfg/PropertyBag.h"
#include "qv/syscfg/SysString.h"

using qv::dsc::Utf8String;
using qv::dsc::WideString;

namespace {

// Turns a failed HRESULT into a thrown HRESULT, so a bag error ends the whole serialization.
void serializeCheck(HRESULT hr) {
  if (FAILED(hr)) throw hr;
}

WideString hex(std::uint32_t v) { return qv::dsc::osdep::UInt32ToString(v, 16); }

// Always passes three numbers; a format that uses fewer ignores the rest.
WideString fieldName(const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
  char name[64];
  std::snprintf(name, sizeof name, format, a, b, c);
  return WideString(name);
}

// Releases an interface on scope exit.
template <class I>
struct Ref {
  // Holds one interface reference and releases it when the scope ends, including when a
  // serializeCheck throw leaves the scope.
  I* p = nullptr;
  ~Ref() { QvSafeRelease(p); }
};

}  // namespace

// ---- XML element writer ----------------------------------------------

CztXmlElementWriter::CztXmlElementWriter(WideString* out, const wchar_t* name)
    : wide_(out), utf8_(nullptr), name_(name) {
  // The start tag is left open so AddAttribute can still append to it; with a null name the writer
  // writes no tags and only passes content through.
  if (name_) {
    append(L"<");
    append(name_);
  }
}

CztXmlElementWriter::CztXmlElementWriter(Utf8String* out, const wchar_t* name)
    : wide_(nullptr), utf8_(out), name_(name) {
  if (name_) {
    append(L"<");
    append(name_);
  }
}

// The child writes to the same string as its parent but does not close the parent's start tag; the
// caller must add content to the parent first.
CztXmlElementWriter::CztXmlElementWriter(CztXmlElementWriter& parent, const wchar_t* name)
    : wide_(parent.wide_), utf8_(parent.utf8_), name_(name) {
  if (name_) {
    append(L"<");
    append(name_);
  }
}

CztXmlElementWriter::~CztXmlElementWriter() {
  if (!name_) return;
  try {
    // No content yet means the start tag is still open, so it is closed as an empty element.
    if (hasContent_) {
      append(L"</");
      append(name_);
      append(L">");
    } else {
      append(L" />");
    }
  } catch (...) {
    // Out of memory while closing: the caller's text is incomplete and the
    // allocation failure it meets next reports it.
  }
}

void CztXmlElementWriter::append(const wchar_t* text) {
  // The UTF-8 target gets each piece converted from wide text.
  if (wide_)
    *wide_ += text;
  else if (utf8_)
    *utf8_ += Utf8String(nullptr, WideString(text));
}

void CztXmlElementWriter::openContent() {
  // Closes the start tag only once; attributes added after this point would land in the element's
  // content.
  if (name_ && !hasContent_) {
    append(L">");
    hasContent_ = true;
  }
}

void CztXmlElementWriter::AddContent(const wchar_t* text) {
  openContent();
  if (text) append(text);
}

void CztXmlElementWriter::AddContent(const Utf8String& text) {
  openContent();
  if (wide_)
    *wide_ += WideString(nullptr, text);
  else if (utf8_)
    *utf8_ += text;
}

// The value is written between single quotes as given; callers must encode any text that may hold
// quotes or markup.
void CztXmlElementWriter::AddAttribute(const char* name, const WideString& value) {
  append(L" ");
  append(WideString(name));
  append(L"='");
  append(value);
  append(L"'");
}

bool CztXmlElementWriter::IsValidXMLChar(wchar_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  // XML 1.0's Char production, supplementary planes included.
  return u == 9 || u == 10 || u == 13 || (u >= 0x20 && u <= 0xD7FF) || (u >= 0xE000 && u <= 0xFFFD) ||
         (u >= 0x10000 && u <= 0x10FFFF);
}

WideString CztXmlElementWriter::EncodeXML(const WideString& text, qv::dsc::Vector<std::uint32_t>* invalid) {
  WideString out;
  out.reserve(text.length());
  // Escapes the five markup characters and replaces any character outside XML's Char set with '?';
  // for example "a<" followed by U+0001 becomes "a&lt;?" and records 5.
  for (std::uint32_t i = 0; i < text.length(); ++i) {
    const wchar_t c = text[i];
    switch (c) {
      case L'"': out += L"&quot;"; break;
      case L'&': out += L"&amp;"; break;
      case L'\'': out += L"&apos;"; break;
      case L'<': out += L"&lt;"; break;
      case L'>': out += L"&gt;"; break;
      default:
        if (IsValidXMLChar(c)) {
          out += c;
        } else {
          // The recorded position is the offset of the '?' in the encoded output, not in the
          // input.
          if (invalid) invalid->push_back(out.length());
          out += L'?';
        }
    }
  }
  return out;
}

// ---- value texts -------------------------------------------------------

WideString PropertyValueToString(IztSysPropertyBag* bag, unsigned tag, ztSysAttributeType type) {
  // Also sized for the longest "%lf" text of a double.
  char buf[400];
  switch (type) {
    case ztSysAttrType_Boolean: {
      int v;
      serializeCheck(bag->GetBooleanProperty(tag, &v));
      std::snprintf(buf, sizeof buf, "%d", v);
      return WideString(buf);
    }
    case ztSysAttrType_Integer: {
      int v;
      serializeCheck(bag->GetIntegerProperty(tag, &v));
      std::snprintf(buf, sizeof buf, "%d", v);
      return WideString(buf);
    }
    case ztSysAttrType_UnsignedInteger: {
      unsigned v;
      serializeCheck(bag->GetUnsignedIntegerProperty(tag, &v));
      std::snprintf(buf, sizeof buf, "%u", v);
      return WideString(buf);
    }
    case ztSysAttrType_Double: {
      double v;
      serializeCheck(bag->GetDoubleProperty(tag, &v));
      // Large enough for every "%lf" text (DBL_MAX has 309 integer digits),
      // so no value is cut short.
      if (std::snprintf(buf, sizeof buf, "%lf", v) < 0) std::snprintf(buf, sizeof buf, "1.#QNAN errno=%d", errno);
      return WideString(buf);
    }
    case ztSysAttrType_Guid: {
      GUID v;
      serializeCheck(bag->GetGuidProperty(tag, &v));
      return GuidToText(v);
    }
    case ztSysAttrType_String: {
      CqvBStr v;
      serializeCheck(bag->GetStringProperty(tag, &v));
      return v.ToDSCString();
    }
    case ztSysAttrType_Timestamp: {
      ztSysAttrTimestampUTC t{};
      Ref<IztSysPropertyBag2> bag2;
      // Prefers the UTC timestamp; without that interface the local fields are converted, so an
      // unset local time becomes the all-zero timestamp.
      if (SUCCEEDED(bag->QueryInterface(IID_IztSysPropertyBag2, reinterpret_cast<void**>(&bag2.p)))) {
        serializeCheck(bag2.p->GetTimestampPropertyUTC(tag, &t));
      } else {
        ztSysAttrTimestamp l;
        serializeCheck(bag->GetTimestampProperty(tag, &l));
        t = TimestampFromLocal(l.year, l.month, l.day, l.hour, l.minute, l.second);
      }
      // The four 32-bit halves are written in hexadecimal, fractions first, separated by spaces.
      std::snprintf(buf, sizeof buf, "%X %X %X %X", t.fractionLow, t.fractionHigh, t.secondsLow, t.secondsHigh);
      return WideString(buf);
    }
  }
  // A type not handled above throws E_FAIL like any other failure.
  throw static_cast<HRESULT>(E_FAIL);
}

// ---- form --------------------------------------------------------------

WideString CztSerializeHelper::UrlEncode(const wchar_t* text) {
  // Characters in kSet become '%' and their hexadecimal code, and all other characters are copied
  // as they are; a null text gives an empty string.
  static const wchar_t kSet[] = L"!*'();:@&=+$,/?%#[] <>~";
  WideString out;
  if (!text) return out;
  for (const wchar_t* p = text; *p; ++p) {
    bool reserved = false;
    for (const wchar_t* s = kSet; *s; ++s)
      if (*s == *p) reserved = true;
    if (reserved) {
      char esc[16];
      std::snprintf(esc, sizeof esc, "%%%2x", static_cast<unsigned>(*p));
      out += WideString(esc);
    } else {
      out += *p;
    }
  }
  return out;
}

// Converts the finished wide form text to UTF-8 for sending.
Utf8String CztSerializeHelper::FormBytes(const WideString& form) { return Utf8String(nullptr, form); }

// Every field ends with '&', so a built form always ends with a trailing '&'.
void CztSerializeHelper::AddFormInput(const wchar_t* name, const wchar_t* value) {
  out_ += name;
  out_ += L"=";
  out_ += UrlEncode(value);
  out_ += L"&";
}

void CztSerializeHelper::AddFormInput(const wchar_t* name, int value) {
  out_ += name;
  out_ += L"=";
  // Integers are written in hexadecimal; a negative value is written as its 32-bit
  // two's-complement pattern.
  out_ += hex(static_cast<std::uint32_t>(value));
  out_ += L"&";
}

void CztSerializeHelper::AddFormInput(const char* name, int value) { AddFormInput(WideString(name).c_str(), value); }

void CztSerializeHelper::AddFormInput(const char* name, const wchar_t* value) {
  AddFormInput(WideString(name).c_str(), value);
}

void CztSerializeHelper::AddPropertyFormContent(IztSysPropertyBag* bag, unsigned tag, ztSysAttributeType type,
                                                unsigned bagIndex, unsigned propertyNumber,
                                                unsigned collectionIndex, bool inCollection) {
  // Builds the name's format first and then fills it in: base "Tag" in collection 2, bag 0,
  // property 5 gives "Tag_2_0_5", and outside a collection "Tag_0_5".
  auto name = [&](const char* base) {
    char fmt[32];
    std::snprintf(fmt, sizeof fmt, inCollection ? "%s_%%u_%%u_%%u" : "%s_%%u_%%u", base);
    return inCollection ? fieldName(fmt, collectionIndex, bagIndex, propertyNumber)
                        : fieldName(fmt, bagIndex, propertyNumber);
  };
  // The value is read before any field is written, so a failed read throws without leaving a
  // half-written property.
  const WideString value = PropertyValueToString(bag, tag, type);
  AddFormInput(name("Tag").c_str(), static_cast<int>(tag));
  AddFormInput(name("Type").c_str(), static_cast<int>(type));
  AddFormInput(name("Value").c_str(), value.c_str());
}

void CztSerializeHelper::AddPropertyBagFormContent(IztSysPropertyBag* bag, unsigned bagIndex,
                                                   unsigned collectionIndex, bool inCollection, bool withChanged) {
  Ref<IztSysEnumPropertyTag> tags;
  serializeCheck(bag->EnumProperties(&tags.p));
  // Properties are numbered from 0 in enumeration order, and that number, not the tag, goes in the
  // field names.
  unsigned n = 0, tag;
  while (tags.p && tags.p->Next(1, &tag, nullptr) == S_OK) {
    ztSysAttributeType type;
    serializeCheck(bag->GetPropertyType(tag, &type));
    AddPropertyFormContent(bag, tag, type, bagIndex, n++, collectionIndex, inCollection);
  }
  if (inCollection)
    AddFormInput(fieldName("NbrTags_%u_%u", collectionIndex, bagIndex).c_str(), static_cast<int>(n));
  else
    AddFormInput(fieldName("NbrTags_%u", bagIndex).c_str(), static_cast<int>(n));
  // Changed tags are written only on request and only for bags that expose IztSysPropertyBag2.
  if (!withChanged) return;
  Ref<IztSysPropertyBag2> bag2;
  if (FAILED(bag->QueryInterface(IID_IztSysPropertyBag2, reinterpret_cast<void**>(&bag2.p)))) return;
  Ref<IztSysEnumPropertyTag> changed;
  if (bag2.p->EnumChangedTags(&changed.p) != S_OK) return;
  unsigned k = 0;
  while (changed.p->Next(1, &tag, nullptr) == S_OK)
    AddFormInput(fieldName("ChgTag_%u_%u_%u", collectionIndex, bagIndex, k++).c_str(), static_cast<int>(tag));
  // The changed-tag count is named with the collection index even for a bag outside a collection.
  AddFormInput(fieldName("NbrChg_%u_%u", collectionIndex, bagIndex).c_str(), static_cast<int>(k));
}

void CztSerializeHelper::AddPropertyBagCollectionFormContent(IztSysEnumPropertyBag* bags, unsigned collectionIndex,
                                                             bool withChanged) {
  unsigned n = 0;
  if (bags) {
    // Reset starts the enumeration over, so the collection is written from its first bag even if
    // it was read before.
    bags->Reset();
    for (;;) {
      // Ref inside the loop releases each bag before the next one is fetched.
      Ref<IztSysPropertyBag> bag;
      if (bags->Next(1, &bag.p, nullptr) != S_OK) break;
      AddPropertyBagFormContent(bag.p, n++, collectionIndex, true, withChanged);
    }
  }
  AddFormInput(fieldName("NbrBags_%u", collectionIndex).c_str(), static_cast<int>(n));
}

void CztSerializeHelper::AddImportOptionsFormContent(unsigned count, const ztSysItemImportOption* options) {
  for (unsigned i = 0; i < count; ++i) {
    AddFormInput(fieldName("SourceUri_%u", i).c_str(), options[i].sourceItemURI);
    // A null destination is left out, while the source URI is always written, as empty text when
    // null.
    if (options[i].destinationItemURI)
      AddFormInput(fieldName("DestinationUri_%u", i).c_str(), options[i].destinationItemURI);
    AddFormInput(fieldName("ImportItemMode_%u", i).c_str(), options[i].importItemMode);
  }
  // The option count comes last, after all the indexed fields.
  AddFormInput("NbrOptions", static_cast<int>(count));
}

// ---- XML ---------------------------------------------------------------

void CztSerializeHelper::AddPropertyBagXML(IztSysPropertyBag* bag, unsigned tagCount, const unsigned* tags,
                                           bool markChanged) {
  // A stand-alone PropertyBag element: every listed tag is written with no invalid-character
  // report.
  CztXmlElementWriter element(&out_, L"PropertyBag");
  AddPropertyBagXML(element, bag, tagCount, tags, nullptr, markChanged);
}

void CztSerializeHelper::AddPropertyBagXML(CztXmlElementWriter& parent, IztSysPropertyBag* bag, unsigned tagCount,
                                           const unsigned* tags, WideString* invalidReport, bool markChanged) {
  std::set<unsigned> changed;
  Ref<IztSysPropertyBag2> bag2;
  if (markChanged && SUCCEEDED(bag->QueryInterface(IID_IztSysPropertyBag2, reinterpret_cast<void**>(&bag2.p)))) {
    Ref<IztSysEnumPropertyTag> e;
    unsigned t;
    if (bag2.p->EnumChangedTags(&e.p) == S_OK)
      while (e.p->Next(1, &t, nullptr) == S_OK) changed.insert(t);
  }
  // A null tags pointer or a zero count gives an empty filter, which lets every property through.
  std::set<unsigned> wanted(tags, tags + (tags ? tagCount : 0));
  Ref<IztSysEnumPropertyTag> e;
  serializeCheck(bag->EnumProperties(&e.p));
  unsigned tag;
  while (e.p && e.p->Next(1, &tag, nullptr) == S_OK) {
    // Asking for an indexed tag's base selects all its indices.
    if (!wanted.empty() && !wanted.count(tag) && ((tag & kIndexMask) == 0 || !wanted.count(tag & ~kIndexMask)))
      continue;
    ztSysAttributeType type;
    serializeCheck(bag->GetPropertyType(tag, &type));
    // Adding empty content closes the parent's start tag before the child writes its own tag into
    // the shared string.
    parent.AddContent(L"");
    // Each Property element is closed by its writer's destructor at the end of the iteration,
    // including on every continue below.
    CztXmlElementWriter property(parent, L"Property");
    property.AddAttribute("tag", hex(tag));
    property.AddAttribute("type", hex(static_cast<std::uint32_t>(type)));
    if (changed.count(tag)) property.AddAttribute("changed", WideString(L"1"));
    const WideString text = PropertyValueToString(bag, tag, type);
    // An empty value leaves the element empty, which the destructor writes as " />".
    if (text.empty()) continue;
    if (type != ztSysAttrType_String) {
      property.AddContent(text.c_str());
      continue;
    }
    qv::dsc::Vector<std::uint32_t> invalid;
    // Only string values are encoded; the other types give plain numeric text.
    property.AddContent(CztXmlElementWriter::EncodeXML(text, &invalid).c_str());
    if (!invalidReport || invalid.size() == 0) continue;
    CqvBStr uri;
    // The result of this read is not checked, so an item without a URI is reported with whatever
    // text the empty string gives.
    bag->GetStringProperty(ztSysAttrTag_ItemURI, &uri);
    for (std::uint32_t i = 0; i < invalid.size(); ++i) {
      *invalidReport += L"<";
      *invalidReport += L"InvalidChar";
      *invalidReport += L" item='";
      *invalidReport += uri.ToDSCString();
      *invalidReport += L"' ";
      *invalidReport += L" tag='";
      *invalidReport += hex(tag);
      *invalidReport += L"' ";
      *invalidReport += L" position='";
      *invalidReport += hex(invalid[i]);
      *invalidReport += L"'/>";
    }
  }
}

void CztSerializeHelper::AddExpertInfoXML(CztXmlElementWriter& parent, IztSysExpertInfo* expert) {
  GUID id;
  CqvBStr display, version, name;
  // All four values are read before the element is opened, so a failed read throws before any
  // ExpertInfo text is written.
  serializeCheck(expert->GetProductID(&id));
  serializeCheck(expert->GetProductDisplayName(&display));
  serializeCheck(expert->GetProductVersion(&version));
  serializeCheck(expert->GetProgrammaticName(&name));
  CztXmlElementWriter element(parent, L"ExpertInfo");
  element.AddAttribute("productID", GuidToText(id));
  // Free text from the expert is encoded because AddAttribute writes values as given; the GUID
  // text is written as it is.
  element.AddAttribute("productDisplayName", CztXmlElementWriter::EncodeXML(display.ToDSCString(), nullptr));
  element.AddAttribute("productVersion", CztXmlElementWriter::EncodeXML(version.ToDSCString(), nullptr));
  element.AddAttribute("programmaticName", CztXmlElementWriter::EncodeXML(name.ToDSCString(), nullptr));
}
