/*
 * Parses a UTF-8 XML result document with expat and turns its elements into COM objects and fields
 * of data_. The root's hr becomes the return value, PropertyBag and Property elements fill dynamic
 * property bags that may be handed to a target collection, and ExpertInfo and Item elements become
 * lists of expert records and import results. Other named result elements set scalar fields.
 * ParseXmlResponse installs the static Handlers callbacks with this object as user data and runs
 * one whole-buffer parse; the start and end handlers dispatch by element name and keep stack_ of
 * open names so end handlers can inspect ancestors.
 */
#include "qv/syscfg/XmlResponse.h"

#include <expat.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "qv/foundation/Exception.h"
#include "qv/foundation/osdep/NumberConversion.h"
#include "qv/syscfg/Collection.h"
#include "qv/syscfg/ExpertInfo.h"
#include "qv/syscfg/ImportResult.h"
#include "qv/syscfg/PropertyBag.h"
#include "qv/syscfg/SysString.h"
#include "qv/syscfg/UriManager.h"

using qv::dsc::NarrowString;
using qv::dsc::Utf8String;
using qv::dsc::WideString;
namespace osdep = qv::dsc::osdep;

namespace {

// Turns a failed HRESULT into a thrown HRESULT, which Handlers::guard catches and stores as the
// parse result; success codes return normally.
void xmlCheck(HRESULT hr) {
  if (FAILED(hr)) throw hr;
}

WideString fromUtf8(const char* s, std::size_t n) {
  return WideString(nullptr, Utf8String(reinterpret_cast<const unsigned char*>(s), static_cast<std::uint32_t>(n)));
}
WideString fromUtf8(const std::string& s) { return fromUtf8(s.data(), s.size()); }

// Expat's attribute list (name, value, ..., null), read in place. A name
// given twice is not well-formed, so the first match is the only one.
struct Attributes {
  // May be null when expat passes no attributes; find then returns null because the loop tests p
  // before reading it.
  const char** list;
  const char* find(const char* name) const {
    for (const char** p = list; p && p[0]; p += 2)
      if (!std::strcmp(p[0], name)) return p[1];
    return nullptr;
  }
};

// Numeric attributes are hexadecimal; absent or empty reads as 0. Signed
// fields travel as their 32-bit pattern ("80040373", "FFFFFFFF").
std::uint32_t hexAttr(const Attributes& a, const char* name) {
  const char* v = a.find(name);
  // An empty value reads the same as an absent one, so a root with no hr attribute yields 0, which
  // is S_OK.
  if (!v || !*v) return 0;
  // Base 16, so "FFFFFFFF" yields 0xFFFFFFFF, which callers cast back to -1 for signed fields.
  return osdep::StringToUInt32(NarrowString(v), 16);
}

WideString textAttr(const Attributes& a, const char* name) {
  const char* v = a.find(name);
  // Absent gives an empty WideString; the root's version check treats empty as not given.
  return v ? fromUtf8(v, std::strlen(v)) : WideString();
}

// Holds a temporary reference across QueryInterface and drops it afterwards, so the caller owns
// only the reference QueryInterface added; a failed QueryInterface throws after that Release.
template <class T, class I>
I* createObject(const IID& iid) {
  CQVComObject<T>* o;
  xmlCheck(CQVComObject<T>::CreateInstance(&o));
  o->AddRef();
  I* itf = nullptr;
  HRESULT hr = o->QueryInterface(iid, reinterpret_cast<void**>(&itf));
  o->Release();
  xmlCheck(hr);
  return itf;
}

}  // namespace

struct XmlResponseParser::Handlers {
  // Nothing is thrown through expat: every failure becomes the result and
  // stops the parse.
  template <class F>
  static void guard(XmlResponseParser* self, F f) {
    try {
      f();
      return;
    } catch (HRESULT hr) {
      self->result_ = hr;
    } catch (const std::bad_alloc&) {
      self->result_ = E_OUTOFMEMORY;
    } catch (const qv::dsc::exception::Exception&) {
      self->result_ = ZT_E_FOUNDATION;
    } catch (...) {
      self->result_ = E_FAIL;
    }
    // Reached only after a catch; XML_FALSE aborts rather than suspends, so XML_Parse returns an
    // error with XML_ERROR_ABORTED, which ParseXmlResponse leaves as set here.
    XML_StopParser(static_cast<XML_Parser>(self->parser_), XML_FALSE);
  }
  static void XMLCALL start(void* user, const XML_Char* name, const XML_Char** attrs) {
    auto* self = static_cast<XmlResponseParser*>(user);
    guard(self, [&] { self->startElement(name, attrs); });
  }
  static void XMLCALL end(void* user, const XML_Char* name) {
    auto* self = static_cast<XmlResponseParser*>(user);
    guard(self, [&] { self->endElement(name); });
  }
  static void XMLCALL text(void* user, const XML_Char* s, int len) {
    auto* self = static_cast<XmlResponseParser*>(user);
    // expat may deliver one text node in several pieces, so each piece is appended.
    guard(self, [&] { self->data_.characterData.append(s, static_cast<std::size_t>(len)); });
  }
  // Entities are never part of a result document; declaring one ends the
  // parse (no expansion, so no entity bombs).
  static void XMLCALL entity(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                             const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* self = static_cast<XmlResponseParser*>(user);
    // Only records the reason for the stop; result_ is left as it was.
    self->entityStop_ = true;
    XML_StopParser(static_cast<XML_Parser>(self->parser_), XML_FALSE);
  }
};

// The expected version selects how timestamps are decoded until a root version attribute replaces
// it.
XmlResponseParser::XmlResponseParser(const WideString& expectedVersion) : version_(expectedVersion) {}

XmlResponseParser::~XmlResponseParser() {
  // Releases every reference still held: the collection taken in SetTargetCollection and any bag,
  // expert or import result whose end tag never arrived.
  if (data_.targetCollection) static_cast<IztSysPropertyBagCollection4*>(data_.targetCollection)->Release();
  QvSafeRelease(data_.currentBag);
  QvSafeRelease(data_.currentExpert);
  QvSafeRelease(data_.currentImportResult);
  // Lists no owner took.
  for (auto*& e : data_.experts) QvSafeRelease(e);
  for (auto*& r : data_.importResults) QvSafeRelease(r);
}

void XmlResponseParser::SetTargetCollection(PropertyBagCollection* c) {
  // AddRef before Release, so passing the collection already held cannot drop its count to zero in
  // between.
  if (c) static_cast<IztSysPropertyBagCollection4*>(c)->AddRef();
  if (data_.targetCollection) static_cast<IztSysPropertyBagCollection4*>(data_.targetCollection)->Release();
  data_.targetCollection = c;
}

HRESULT XmlResponseParser::ParseXmlResponse(const char* utf8, std::size_t length) {
  // A null buffer is accepted only with length 0.
  if (!utf8 && length) return E_POINTER;
  // expat takes an int length, so larger buffers are refused.
  if (length > static_cast<std::size_t>(INT_MAX)) return E_INVALIDARG;
  XML_Parser p = XML_ParserCreate(nullptr);
  if (!p) return E_OUTOFMEMORY;
  parser_ = p;
  // The stack and per-parse flags start fresh on each call; data_ and result_ are not reset here.
  stack_.clear();
  rootSeen_ = false;
  entityStop_ = false;
  complete_ = false;
  openBags_ = 0;
  // Handlers recover this object from the user data pointer.
  XML_SetUserData(p, this);
  XML_SetElementHandler(p, &Handlers::start, &Handlers::end);
  XML_SetCharacterDataHandler(p, &Handlers::text);
  XML_SetEntityDeclHandler(p, &Handlers::entity);
  // One call with isFinal true parses the whole buffer; a null buffer is replaced by "" because
  // its length is then 0.
  const XML_Status status = XML_Parse(p, utf8 ? utf8 : "", static_cast<int>(length), XML_TRUE);
  // For example, root hr="0" followed by a truncated document gives an error status whose code is
  // not ABORTED, with rootSeen_ true, so the check below turns result_ into E_FAIL.
  complete_ = status == XML_STATUS_OK;
  // A document cut short or malformed after the root must not pass for the
  // root's "hr" with partial data. Stops of our own already set the result.
  if (status == XML_STATUS_ERROR && XML_GetErrorCode(p) != XML_ERROR_ABORTED && rootSeen_ && !FAILED(result_))
    result_ = E_FAIL;
  XML_ParserFree(p);
  // parser_ is used only while XML_Parse runs, by handlers that stop the parse.
  parser_ = nullptr;
  return result_;
}

void XmlResponseParser::startElement(const char* name, const char** attrs) {
  // Pushed before dispatch, so endElement finds this element at stack_[size-1] and its parent at
  // size-2.
  stack_.emplace_back(name);
  const Attributes a{attrs};
  // Cleared at each start tag, so for <URI>x</URI> the end handler sees exactly "x"; text before a
  // child element is discarded.
  data_.characterData.clear();

  if (!std::strcmp(name, "SysCfgCore_Results")) {
    rootSeen_ = true;
    // For example, hr="FFFFFFFF" becomes -1.
    result_ = static_cast<HRESULT>(hexAttr(a, "hr"));
    WideString v = textAttr(a, "version");
    if (!v.empty()) version_ = v;
  } else if (!std::strcmp(name, "PropertyBag")) {
    // A bag inside a bag would take over its parent's later properties.
    if (openBags_) throw static_cast<HRESULT>(E_FAIL);
    // Decremented at the matching end tag, so sibling bags are allowed.
    ++openBags_;
    IztSysPropertyBag2* bag = createObject<CztDynamicPropertyBag, IztSysPropertyBag2>(IID_IztSysPropertyBag2);
    // A bag not taken by the collection stays in currentBag until the next bag replaces it here or
    // the destructor releases it.
    QvSafeRelease(data_.currentBag);
    data_.currentBag = bag;
  } else if (!std::strcmp(name, "Property")) {
    // Tag, type and changed are kept until the end tag, when the value text is complete.
    data_.currentTag = hexAttr(a, "tag");
    data_.currentType = hexAttr(a, "type");
    data_.currentChanged = hexAttr(a, "changed");
  } else if (!std::strcmp(name, "ExpertInfo")) {
    CQVComObject<ExpertInfo>* e;
    xmlCheck(CQVComObject<ExpertInfo>::CreateInstance(&e));
    e->AddRef();
    // Replacing releases an expert whose end tag never came.
    QvSafeRelease(data_.currentExpert);
    data_.currentExpert = e;
    GUID id;
    QvCLSIDFromString(textAttr(a, "productID").c_str(), &id);
    xmlCheck(e->SetProductID(id));
    xmlCheck(e->SetProductName(textAttr(a, "productDisplayName")));
    xmlCheck(e->SetProductVersion(textAttr(a, "productVersion")));
    xmlCheck(e->SetProgramName(textAttr(a, "programmaticName")));
  } else if (!std::strcmp(name, "RenameAliasResult")) {
    data_.conflictExisted = hexAttr(a, "conflictExisted");
  } else if (!std::strcmp(name, "PersistChanges") || !std::strcmp(name, "ImportConfigurationResult")) {
    data_.requiresRestart = hexAttr(a, "requiresRestart");
  } else if (!std::strcmp(name, "NotificationContext")) {
    data_.notificationContext = textAttr(a, "context");
  } else if (!std::strcmp(name, "NotifyReason")) {
    data_.notifyReason = hexAttr(a, "reason");
  } else if (!std::strcmp(name, "CheckFirmwareResult")) {
    // Signed fields: "FFFFFFFF" becomes -1 after the cast.
    data_.firmwareState = static_cast<std::int32_t>(hexAttr(a, "state"));
    data_.percentComplete = static_cast<std::int32_t>(hexAttr(a, "percentComplete"));
  } else if (!std::strcmp(name, "DeleteResult")) {
    data_.otherItemsDeleted = hexAttr(a, "otherItemsDeleted");
  } else if (!std::strcmp(name, "Item")) {
    CQVComObject<ImportResult>* r;
    xmlCheck(CQVComObject<ImportResult>::CreateInstance(&r));
    r->AddRef();
    QvSafeRelease(data_.currentImportResult);
    data_.currentImportResult = r;
    r->SetImportMode(static_cast<ztSysImportItemMode>(hexAttr(a, "Mode")));
    r->AddPossibleCreateNewModes(hexAttr(a, "PossibleCreateModes"));
    // Cast to int so negative result codes survive.
    r->SetResult(static_cast<int>(hexAttr(a, "hr")));
  }
}

void XmlResponseParser::endElement(const char* name) {
  // Counts this element, which stays on stack_ until the final pop_back.
  const std::size_t depth = stack_.size();
  if (!std::strcmp(name, "PropertyBag")) {
    --openBags_;
    // Only a bag whose parent is named collectionElement_ goes into the collection; with stack
    // [root, Coll, PropertyBag] and collectionElement_ "Coll", depth is 3 and stack_[1] matches.
    if (depth >= 2 && !collectionElement_.empty() && stack_[depth - 2] == collectionElement_) {
      // A bag under the collection element with no target set fails the parse.
      if (!data_.targetCollection) throw static_cast<HRESULT>(E_FAIL);
      if (data_.currentBag) xmlCheck(data_.targetCollection->AddPropertyBagInternal(data_.currentBag));
      QvSafeRelease(data_.currentBag);
    }
  } else if (!std::strcmp(name, "Property")) {
    // A property outside any bag has nowhere to go.
    if (!data_.currentBag) throw static_cast<HRESULT>(E_FAIL);
    xmlCheck(StringToPropertyValue(fromUtf8(data_.characterData), version_, data_.currentBag, data_.currentTag,
                                   data_.currentType));
    // changed="0", or an absent attribute, clears the tag's changed mark in bags that offer
    // IztSysPropertyBag4; other bags keep whatever the setter left.
    if (data_.currentChanged == 0) {
      IztSysPropertyBag4* bag4 = nullptr;
      if (SUCCEEDED(data_.currentBag->QueryInterface(IID_IztSysPropertyBag4, reinterpret_cast<void**>(&bag4)))) {
        bag4->ClearChangedTag(data_.currentTag, nullptr);
        bag4->Release();
      }
    }
  } else if (!std::strcmp(name, "ExpertInfo")) {
    if (data_.currentExpert) {
      data_.experts.push_back(data_.currentExpert);
      data_.currentExpert = nullptr;  // the list keeps the reference
    }
  } else if (!std::strcmp(name, "URI")) {
    WideString uri = fromUtf8(data_.characterData);
    // A URI whose grandparent is Item belongs to an import result and is retargeted at the Item
    // end tag; in [..., Item, X, URI], Item sits at depth-3.
    const bool inItem = depth >= 3 && stack_[depth - 3] == "Item";
    // Other non-empty URIs are rewritten in place before being stored, but every URI goes into
    // data_.uris.
    if (!inItem && !uri.empty() && !targetUrl_.empty()) xmlCheck(CztUriManager::ChangeTargetInURI(targetUrl_, uri));
    data_.uris.push_back(uri);
  } else if (!std::strcmp(name, "DetailedResult")) {
    data_.detailedResult = fromUtf8(data_.characterData);
  } else if (!std::strcmp(name, "Item")) {
    // An Item needs at least a source and a destination; with three URIs, the third becomes a
    // possible destination.
    if (data_.uris.size() < 2 || !data_.currentImportResult) throw static_cast<HRESULT>(E_FAIL);
    auto* r = static_cast<CQVComObject<ImportResult>*>(data_.currentImportResult);
    unsigned i = 0;
    // The loop variable is a copy, so retargeting leaves data_.uris unchanged before it is
    // cleared.
    for (WideString uri : data_.uris) {
      // The source URI at index 0 is never retargeted.
      if (i > 0 && !uri.empty() && !targetUrl_.empty()) xmlCheck(CztUriManager::ChangeTargetInURI(targetUrl_, uri));
      if (i == 0)
        r->SetSourceItemURI(uri);
      else if (i == 1)
        r->SetDestinationItemURI(uri);
      else
        r->AddPossibleDestinationItemURI(uri);
      ++i;
    }
    data_.uris.clear();
    data_.importResults.push_back(data_.currentImportResult);
    data_.currentImportResult = nullptr;  // the list keeps the reference
  }
  // Popped after dispatch so the checks above could see this element's ancestors.
  stack_.pop_back();
}

HRESULT XmlResponseParser::StringToPropertyValue(const WideString& text, const WideString& version,
                                                 IztSysPropertyBag2* bag, std::uint32_t tag, std::uint32_t type) {
  // Decodes the text according to type and stores it under tag; an unknown type returns E_FAIL
  // without touching the bag.
  switch (type) {
    case ztSysAttrType_Boolean:
      // Booleans travel as decimal integers such as "1" or "0".
      return bag->SetBooleanProperty(tag, osdep::StringToInt32(text, 10));
    case ztSysAttrType_Integer:
      return bag->SetIntegerProperty(tag, osdep::StringToInt32(text, 10));
    case ztSysAttrType_UnsignedInteger:
      return bag->SetUnsignedIntegerProperty(tag, osdep::StringToUInt32(text, 10));
    case ztSysAttrType_Double: {
      double v;
      auto begins = [&](const wchar_t* p) { return text.find(WideString(p), 0) == 0; };
      // Special values are matched as text before numeric parsing; other text is parsed in the "C"
      // locale, so '.' is the decimal point.
      if (text == WideString(L"inf") || begins(L"1.#INF"))
        v = std::numeric_limits<double>::infinity();
      else if (text == WideString(L"nan") || begins(L"1.#QNAN"))
        v = std::numeric_limits<double>::quiet_NaN();
      else
        v = osdep::StringToFloat64(text, "C");
      return bag->SetDoubleProperty(tag, v);
    }
    case ztSysAttrType_Guid: {
      GUID g{};
      QvCLSIDFromString(text.c_str(), &g);
      return bag->SetGuidProperty(tag, g);
    }
    case ztSysAttrType_String:
      return bag->SetStringProperty(tag, text.c_str());
    case ztSysAttrType_Timestamp: {
      const NarrowString t(text);
      ztSysAttrTimestampUTC ts{};
      // The version is read as hex, so "10000" uses the old form of six decimal local-time fields,
      // while "10001" and above carry four hex words: fraction low, fraction high, seconds low,
      // seconds high.
      if (osdep::StringToUInt32(version, 16) < 0x10001) {
        int f[6];
        if (std::sscanf(t.c_str(), "%d %d %d %d %d %d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) != 6)
          return E_FAIL;
        ts = TimestampFromLocal(f[0], f[1], f[2], f[3], f[4], f[5]);
      } else {
        if (std::sscanf(t.c_str(), "%X %X %X %X", &ts.fractionLow, &ts.fractionHigh, &ts.secondsLow,
                        &ts.secondsHigh) != 4)
          return E_FAIL;
      }
      return bag->SetTimestampPropertyUTC(tag, &ts);
    }
  }
  return E_FAIL;
}
