// Reader of the framework's XML result documents (answers of remote targets
// and saved result files) over expat.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "qv/foundation/String.h"
#include "qv/syscfg/ComTypes.h"

class PropertyBagCollection;
class ExpertInfo;
class ImportResult;

class XmlResponseParser {
 public:
  struct ParsedData {
    PropertyBagCollection* targetCollection = nullptr;  // a reference the parser holds
    IztSysPropertyBag2* currentBag = nullptr;
    std::uint32_t currentTag = 0;
    std::uint32_t currentType = 0;
    std::uint32_t currentChanged = 0;
    std::string characterData;  // UTF-8
    std::list<IztSysExpertInfo*> experts;
    IztSysExpertInfo* currentExpert = nullptr;
    std::list<qv::dsc::WideString> uris;
    std::uint32_t conflictExisted = 0;
    std::uint32_t requiresRestart = 0;
    qv::dsc::WideString detailedResult;
    qv::dsc::WideString notificationContext;
    std::uint32_t notifyReason = 0;
    std::int32_t firmwareState = 2;
    std::int32_t percentComplete = -1;
    std::uint32_t otherItemsDeleted = 0;
    std::list<IztSysImportResult*> importResults;
    IztSysImportResult* currentImportResult = nullptr;
  };

  // "00010000" for remote answers, "00010001" for saved files.
  explicit XmlResponseParser(const qv::dsc::WideString& expectedVersion);
  virtual ~XmlResponseParser();
  XmlResponseParser(const XmlResponseParser&) = delete;
  XmlResponseParser& operator=(const XmlResponseParser&) = delete;

  // The root's "hr", or the first failure met. A document that is not
  // well-formed after the root gives E_FAIL; before the root (and on an
  // entity declaration) the result stays as it was, S_FALSE for a first
  // document.
  HRESULT ParseXmlResponse(const char* utf8, std::size_t length);

  // Takes a reference on the collection that receives the bags of the
  // element named by SetCollectionElementName.
  void SetTargetCollection(PropertyBagCollection* c);
  void SetCollectionElementName(const std::string& name) { collectionElement_ = name; }
  void SetTargetUrlText(const qv::dsc::WideString& t) { targetUrl_ = t; }

  HRESULT Result() const { return result_; }
  // The last parse read a whole, well-formed document without stopping.
  bool Complete() const { return complete_; }
  const qv::dsc::WideString& Version() const { return version_; }
  ParsedData& Data() { return data_; }

  static HRESULT StringToPropertyValue(const qv::dsc::WideString& text, const qv::dsc::WideString& version,
                                       IztSysPropertyBag2* bag, std::uint32_t tag, std::uint32_t type);

  struct Handlers;

 private:
  friend struct Handlers;

  void startElement(const char* name, const char** attributes);
  void endElement(const char* name);

  void* parser_ = nullptr;  // the expat parser during a parse
  std::vector<std::string> stack_;
  qv::dsc::WideString version_;
  HRESULT result_ = S_FALSE;
  ParsedData data_;
  qv::dsc::WideString targetUrl_;
  std::string collectionElement_;
  bool rootSeen_ = false;
  bool entityStop_ = false;
  bool complete_ = false;
  std::size_t openBags_ = 0;  // PropertyBag elements open
};
