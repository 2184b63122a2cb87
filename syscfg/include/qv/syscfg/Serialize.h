// Writers of the remote access's wire formats: property bags, collections
// and import options as URL-encoded form fields, and property bags and
// expert descriptions as XML elements.
#pragma once

#include "qv/foundation/String.h"
#include "qv/foundation/Vector.h"
#include "qv/syscfg/ComTypes.h"

struct ztSysItemImportOption {
  const wchar_t* sourceItemURI;       // required
  const wchar_t* destinationItemURI;  // null: none
  ztSysImportItemMode importItemMode;
};

// One open element; closes itself on destruction (" />" when it got no
// content). Writes to the wide output when given one, else to the UTF-8
// output. Texts are written unchanged: callers escape with EncodeXML.
class CztXmlElementWriter {
 public:
  CztXmlElementWriter(qv::dsc::WideString* out, const wchar_t* name);
  CztXmlElementWriter(qv::dsc::Utf8String* out, const wchar_t* name);
  CztXmlElementWriter(CztXmlElementWriter& parent, const wchar_t* name);
  ~CztXmlElementWriter();
  CztXmlElementWriter(const CztXmlElementWriter&) = delete;
  CztXmlElementWriter& operator=(const CztXmlElementWriter&) = delete;

  void AddContent(const wchar_t* text);
  void AddContent(const qv::dsc::Utf8String& text);
  void AddAttribute(const char* name, const qv::dsc::WideString& value);

  // Entities for " & ' < >; "?" for characters XML cannot carry, whose
  // positions (in the escaped text) go to invalid when given.
  static qv::dsc::WideString EncodeXML(const qv::dsc::WideString& text,
                                       qv::dsc::Vector<std::uint32_t>* invalid);
  static bool IsValidXMLChar(wchar_t c);

 private:
  void append(const wchar_t* text);
  void append(const qv::dsc::WideString& text) { append(text.c_str()); }
  void openContent();

  qv::dsc::WideString* wide_;
  qv::dsc::Utf8String* utf8_;
  const wchar_t* name_;
  bool hasContent_ = false;
};

class CztSerializeHelper {
 public:
  explicit CztSerializeHelper(qv::dsc::WideString& out) : out_(out) {}
  CztSerializeHelper(const CztSerializeHelper&) = delete;
  CztSerializeHelper& operator=(const CztSerializeHelper&) = delete;

  void AddFormInput(const char* name, int value);
  void AddFormInput(const char* name, const wchar_t* value);
  void AddFormInput(const wchar_t* name, int value);
  void AddFormInput(const wchar_t* name, const wchar_t* value);
  static qv::dsc::WideString UrlEncode(const wchar_t* text);
  // The bytes a form body travels as: UTF-8, whatever the process code set.
  static qv::dsc::Utf8String FormBytes(const qv::dsc::WideString& form);

  void AddPropertyFormContent(IztSysPropertyBag* bag, unsigned tag, ztSysAttributeType type, unsigned bagIndex,
                              unsigned propertyNumber, unsigned collectionIndex, bool inCollection);
  void AddPropertyBagFormContent(IztSysPropertyBag* bag, unsigned bagIndex, unsigned collectionIndex,
                                 bool inCollection, bool withChanged);
  void AddPropertyBagCollectionFormContent(IztSysEnumPropertyBag* bags, unsigned collectionIndex,
                                           bool withChanged);
  void AddImportOptionsFormContent(unsigned count, const ztSysItemImportOption* options);

  void AddPropertyBagXML(IztSysPropertyBag* bag, unsigned tagCount, const unsigned* tags, bool markChanged);
  static void AddPropertyBagXML(CztXmlElementWriter& parent, IztSysPropertyBag* bag, unsigned tagCount,
                                const unsigned* tags, qv::dsc::WideString* invalidReport, bool markChanged);
  static void AddExpertInfoXML(CztXmlElementWriter& parent, IztSysExpertInfo* expert);

 private:
  qv::dsc::WideString& out_;
};

// The value text of one property; failures are thrown as integer HRESULTs.
qv::dsc::WideString PropertyValueToString(IztSysPropertyBag* bag, unsigned tag, ztSysAttributeType type);
