// The local provider's changing operations: renaming an item's alias,
// persisting changed properties, creating and deleting items. Each asks
// several experts; these rules decide who must agree and what comes back.
#include <set>

#include "LocalCalls.h"
#include "SysFrameworkLocal.h"
#include "qv/foundation/osdep/StringCompare.h"
#include "qv/syscfg/SysString.h"
#include "qv/syscfg/UriManager.h"

using LocalCalls::Check;
using LocalCalls::Expert;
using LocalCalls::PtrArg;
using LocalCalls::Query;
using LocalCalls::Ref;
using LocalCalls::StrArg;

namespace {

// Signature texts handed to Expert as its first argument, one for each expert method this file
// calls.
const char kRenameSig[] =
    "HRESULT SysFrameworkLocal::RenameAlias(PluginData *, IztSysExpert2 *, ztSysConstStr, ztSysConstStr, "
    "ztSysRenameValidationMode, BOOL *, BSTR *)";
const char kValidateSig[] =
    "HRESULT SysFrameworkLocal::ValidatePropertyChanges(PluginData *, IztSysExpert2 *, ztSysConstStr, "
    "IztSysPropertyBag2 *, IztSysEnumPropertyTag **, BSTR *)";
const char kPersistSig[] =
    "HRESULT SysFrameworkLocal::PersistPropertyChanges(PluginData *, IztSysExpert2 *, ztSysConstStr, "
    "IztSysPropertyBag2 *, BOOL *)";
const char kPersist2Sig[] =
    "HRESULT SysFrameworkLocal::PersistPropertyChanges2(PluginData *, IztSysExpertImportExport *, ztSysConstStr, "
    "IztSysPropertyBag2 *, BOOL *, BSTR *)";
const char kValidateCreateSig[] =
    "HRESULT SysFrameworkLocal::ValidateCreateNewProperties(PluginData *, IztSysExpertCreateDelete *, "
    "IztSysPropertyBag *, BSTR *, IztSysEnumPropertyTag **)";
const char kCreateSig[] =
    "HRESULT SysFrameworkLocal::CreateNewItem(PluginData *, IztSysExpertCreateDelete *, IztSysPropertyBag *, BSTR *, "
    "IztSysPropertyBag **)";
const char kDeleteSig[] =
    "HRESULT SysFrameworkLocal::DeleteItem(PluginData *, IztSysExpertCreateDelete *, LPCWSTR, "
    "ztSysDeleteValidationMode, BOOL *, BSTR *)";

// kDeclined counts as a decline next to E_NOTIMPL in CreateNewItem's detail handling.
// kConflictIsSelf becomes S_FALSE when a rename's conflict names the item itself. kNoChanges and
// kNotValidated are thrown when nothing was validated, or when a needed tag was left unvalidated.
constexpr HRESULT kDeclined = (HRESULT)0x80040396u;
constexpr HRESULT kConflictIsSelf = (HRESULT)0x8004037Bu;
constexpr HRESULT kNoChanges = (HRESULT)0x8004037Cu;
constexpr HRESULT kNotValidated = (HRESULT)0x8004038Du;

// Case-insensitive equality that is false when either side is null, so a missing name or alias
// never matches.
bool sameName(const wchar_t* a, const wchar_t* b) {
  return a && b && qv::dsc::osdep::StringCaseCompare(a, b) == 0;
}

// Every tag of an enumerator into the set; the count inserted.
unsigned collect(IztSysEnumPropertyTag* e, std::set<unsigned>& tags) {
  unsigned n = 0, t;
  // Reads one tag at a time until Next stops returning S_OK. A null enumerator yields 0 and leaves
  // the set untouched. Duplicates are still counted: tags 5, 5 return 2 but grow the set by one.
  while (e && e->Next(1, &t, nullptr) == S_OK) {
    tags.insert(t);
    ++n;
  }
  return n;
}

void appendDetail(WideString& text, const WideString& detail) {
  // Details are joined with a blank line between them; the first one is taken as is.
  if (!text.empty()) text += WideString(L"\n\n");
  text += detail;
}

void handOver(const WideString& text, wchar_t** detail) {
  // The caller's string is allocated only when there is text, so empty text leaves *detail
  // unchanged.
  if (detail && !text.empty()) *detail = QvSysAllocString(text.c_str());
}

}  // namespace

HRESULT SysFrameworkLocal::RenameAliasHelper(const Names& experts, const Names& items, const wchar_t* newName,
                                             ztSysRenameValidationMode mode, WideString& newUri,
                                             ConflictMap& conflicts, bool recordLater) {
  // Modes of 8 and above are thrown rather than returned.
  if (mode >= 8) throw ZT_E_BAD_MODE;
  const std::vector<PluginData*> plugins = ExpertManager::GetAllExpertPlugins(experts);
  // items[i] names the item within plugins[i], so the two vectors must line up. working starts as
  // a copy and takes the new name for each expert whose item moved.
  Names working = items;
  // ZT_E_NOT_FOUND remains when no expert offers IztSysExpert2. E_NOTIMPL results when some do but
  // all of them decline.
  HRESULT result = ZT_E_NOT_FOUND;
  bool succeeded = false;
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    Ref<IztSysExpert2> e2(Query<IztSysExpert2>(plugins[i], IID_IztSysExpert2));
    if (!e2.get()) continue;
    const wchar_t* item = items[i].c_str();
    int conflict = 0;
    CqvBStr conflictName;
    HRESULT rc = Expert(kRenameSig, plugins[i], {ztTraceArg("itemName", &item), ztTraceArg("newName", &newName),
                                                  ztTraceArg("mode", &mode)},
                        {ztTraceArg("*conflictExisted", &conflict), StrArg("*conflictChangedName", &conflictName)},
                        [&] { return e2->RenameAlias(item, newName, mode, &conflict, &conflictName); });
    // A conflict naming the item being renamed is no conflict. It is cleared, and kConflictIsSelf
    // becomes S_FALSE so that the call counts as a success.
    if (conflict && conflictName && WideString(conflictName) == items[i]) {
      conflict = 0;
      if (rc == kConflictIsSelf) rc = S_FALSE;
    }
    // Declines set the result only until some expert has succeeded.
    if (rc == E_NOTIMPL) {
      if (!succeeded) result = E_NOTIMPL;
      continue;
    }
    if (FAILED(rc)) {
      // A failure before any success ends the rename with that code. After a success, later
      // failures are ignored.
      if (succeeded) continue;
      return rc;
    }
    IztSysPropertyBag* old = nullptr;
    // If the item can no longer be read under its old name, it is looked up under the new one.
    // When found, its name or alias must equal newName or E_FAIL is thrown, and this expert's part
    // of the URI takes the new name.
    const HRESULT still = LocalCalls::GetPropertiesOfItem(plugins[i], item, &old, nullptr, nullptr);
    QvSafeRelease(old);
    if (FAILED(still)) {
      IztSysPropertyBag* renamed = nullptr;
      CqvBStr name, alias;
      const HRESULT found = LocalCalls::GetPropertiesOfItem(plugins[i], newName, &renamed, &name, &alias);
      QvSafeRelease(renamed);
      if (SUCCEEDED(found)) {
        if (!sameName(newName, name) && !sameName(newName, alias)) throw E_FAIL;
        working[i] = WideString(newName);
      }
    }
    // An empty conflict name is ignored. Conflicts are kept only for the first succeeding expert,
    // unless recordLater asks for all of them. They are keyed by expert name.
    if (conflict && conflictName && *static_cast<wchar_t*>(conflictName) && (!succeeded || recordLater))
      conflicts[plugins[i]->cache.name] = conflictName.ToDSCString();
    // The first success fixes the returned code, and the remaining experts are called with the two
    // low bits of mode set.
    if (!succeeded) {
      succeeded = true;
      result = rc;
      mode |= 3;
    }
  }
  // The URI covers every expert. Declining experts keep their old item names in it.
  CztUriManager::CreateItemURI(SysUrl(), experts, working, newUri);
  return result;
}

HRESULT SysFrameworkLocal::RenameAlias(SysUrl& url, const Names& experts, const Names& items, const wchar_t* newName,
                                       ztSysRenameValidationMode mode, WideString& newUri, int* conflictExisted,
                                       WideString& conflictUri) {
  ConflictMap conflicts;
  HRESULT hr = RenameAliasHelper(experts, items, newName, mode, newUri, conflicts, false);
  // With recordLater false, the map holds at most the first succeeding expert's conflict.
  if (conflictExisted) *conflictExisted = conflicts.empty() ? 0 : 1;
  // When a conflict exists, the returned code becomes the result of building the conflict URI from
  // the first map entry, replacing the rename's code.
  if (!conflicts.empty())
    hr = CztUriManager::CreateItemURI(url, conflicts.begin()->first, conflicts.begin()->second, conflictUri);
  return hr;
}

HRESULT SysFrameworkLocal::PersistPropertyChanges(SysUrl&, Names& experts, Names& items, IztSysPropertyBag2* bag,
                                                  int validateOnly, int, int* requiresRestart, wchar_t** detail) {
  // There are two phases. First, each expert validates the bag and reports the tags it accepts.
  // Only if every changed tag was accepted by some expert are the changes persisted, and only by
  // experts that answered S_OK with at least one tag.
  std::vector<PluginData*> plugins = ExpertManager::GetAllExpertPlugins(experts);
  std::set<unsigned> validated;
  std::vector<std::size_t> skip;
  bool any = false;
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    Ref<IztSysExpert2> e2(Query<IztSysExpert2>(plugins[i], IID_IztSysExpert2));
    // Experts without IztSysExpert2, and those that decline, are kept out of persisting.
    if (!e2.get()) {
      skip.push_back(i);
      continue;
    }
    const wchar_t* item = items[i].c_str();
    IztSysEnumPropertyTag* tags = nullptr;
    const HRESULT rc = Expert(kValidateSig, plugins[i], {ztTraceArg("itemName", &item)},
                              {PtrArg("*validatedTags", &tags), StrArg("*detailedResult", detail)},
                              [&] { return e2->ValidatePropertyChanges(item, bag, &tags, detail); });
    Ref<IztSysEnumPropertyTag> hold(tags);
    if (rc == E_NOTIMPL) {
      skip.push_back(i);
      continue;
    }
    // Any validation failure is thrown before anything is persisted.
    if (FAILED(rc)) throw rc;
    any = true;
    // A success other than S_OK still sets any, but because of short-circuit evaluation its tags
    // are never collected, and the expert is skipped.
    if (rc != S_OK || collect(tags, validated) == 0) skip.push_back(i);
  }
  // E_NOTIMPL is thrown when no expert answered. kNoChanges is thrown when experts answered but
  // accepted no tag.
  if (!any) throw E_NOTIMPL;
  if (validated.empty()) throw kNoChanges;
  IztSysEnumPropertyTag* changed = nullptr;
  Check(bag->EnumChangedTags(&changed));
  Ref<IztSysEnumPropertyTag> holdChanged(changed);
  std::set<unsigned> changedTags;
  collect(changed, changedTags);
  // Example: changed tags {1,2} with validated {1} throw kNotValidated for tag 2. Validated tags
  // that did not change are allowed.
  for (unsigned t : changedTags)
    if (!validated.count(t)) throw kNotValidated;
  if (validateOnly) return S_OK;
  // Skipped positions are erased from the back so that the earlier indices stay valid. experts and
  // items are the caller's vectors and are narrowed in place.
  for (std::size_t k = skip.size(); k-- > 0;) {
    experts.erase(experts.begin() + skip[k], experts.begin() + skip[k] + 1);
    items.erase(items.begin() + skip[k], items.begin() + skip[k] + 1);
    plugins.erase(plugins.begin() + static_cast<std::ptrdiff_t>(skip[k]));
  }
  for (std::size_t j = 0; j < plugins.size(); ++j) {
    const wchar_t* item = items[j].c_str();
    int restart = 0;
    HRESULT rc = E_NOTIMPL;
    // PersistPropertyChanges2 is preferred. If the interface is absent or the call returns
    // E_NOTIMPL, IztSysExpert2 is used instead.
    Ref<IztSysExpertImportExport> ie(Query<IztSysExpertImportExport>(plugins[j], IID_IztSysExpertImportExport));
    if (ie.get())
      rc = Expert(kPersist2Sig, plugins[j], {ztTraceArg("itemName", &item)},
                  {ztTraceArg("*requiresRestart", &restart), StrArg("*detailedResult", detail)},
                  [&] { return ie->PersistPropertyChanges2(item, bag, &restart, detail); });
    if (rc == E_NOTIMPL) {
      Ref<IztSysExpert2> e2(Query<IztSysExpert2>(plugins[j], IID_IztSysExpert2));
      rc = Expert(kPersistSig, plugins[j], {ztTraceArg("itemName", &item)}, {ztTraceArg("*requiresRestart", &restart)},
                  [&] { return e2->PersistPropertyChanges(item, bag, &restart); });
    }
    // A failure is thrown at once; the experts before it in the list have already been called.
    if (FAILED(rc)) throw rc;
    // *requiresRestart is only ever set to 1 here and is never reset.
    if (restart) *requiresRestart = 1;
  }
  return S_OK;
}

HRESULT SysFrameworkLocal::CreateNewItem(SysUrl& url, const Names& experts, IztSysPropertyBag* input,
                                         IztSysEnumPropertyTag* tagsToCheck, int validateOnly, wchar_t** detail,
                                         IztSysPropertyBag** result) {
  // Every expert able to create validates the input, and the tags they accept are pooled. The item
  // is then created only by experts that accepted at least one tag. The first result bag becomes
  // the output and the rest are merged into it.
  IztSysEnumPropertyTag* all = nullptr;
  Check(input->EnumProperties(&all));
  Ref<IztSysEnumPropertyTag> holdAll(all);
  // An input bag that yields no property enumerator is rejected.
  if (!all) throw E_INVALIDARG;
  std::set<unsigned> toCheck;
  // tagsToCheck is rewound so that an enumerator already read still gives all of its tags. Without
  // tagsToCheck, every input property must be accepted.
  if (tagsToCheck) tagsToCheck->Reset();
  collect(tagsToCheck ? tagsToCheck : all, toCheck);
  std::vector<PluginData*> plugins = ExpertManager::GetAnyExpertPlugins(experts);
  // res is thrown when no expert validated. It takes codes only from experts that accepted
  // nothing.
  HRESULT res = E_NOTIMPL;
  bool validated = false;
  std::set<unsigned> accepted;
  std::vector<std::size_t> skip;
  WideString text;
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    Ref<IztSysExpertCreateDelete> cd(Query<IztSysExpertCreateDelete>(plugins[i], IID_IztSysExpertCreateDelete));
    HRESULT rc = E_NOTIMPL;
    CqvBStr expertDetail;
    unsigned count = 0;
    if (cd.get()) {
      IztSysEnumPropertyTag* tags = nullptr;
      rc = Expert(kValidateCreateSig, plugins[i], {PtrArg("inputBag", &input)},
                  {StrArg("*detailedResult", &expertDetail), PtrArg("*validatedTags", &tags)},
                  [&] { return cd->ValidateCreateNewProperties(input, &tags, &expertDetail); });
      Ref<IztSysEnumPropertyTag> hold(tags);
      // Only S_OK with a non-null enumerator counts as validation. Otherwise count stays 0 and the
      // expert is skipped later.
      if (rc == S_OK && tags) {
        validated = true;
        count = collect(tags, accepted);
      }
    }
    // While res is still a decline (E_NOTIMPL or kDeclined), each non-decline answer clears the
    // text before adding its detail, and decline details are kept. Once res holds another code,
    // only non-decline details are added. Example: kDeclined with "x", then S_OK with "y", leaves
    // just "y".
    const bool resDecline = res == E_NOTIMPL || res == kDeclined, rcDecline = rc == E_NOTIMPL || rc == kDeclined;
    if (resDecline && !rcDecline) text = WideString();
    if (expertDetail && *static_cast<wchar_t*>(expertDetail) && (resDecline || !rcDecline))
      appendDetail(text, expertDetail.ToDSCString());
    if (count == 0) {
      skip.push_back(i);
      // An expert that accepted nothing is skipped for creation. Its code becomes res unless it is
      // E_NOTIMPL or S_FALSE, so the last such code wins.
      if (rc != E_NOTIMPL && rc != S_FALSE) res = rc;
    }
  }
  if (!validated) {
    // Each rejection hands the gathered details to the caller before throwing.
    handOver(text, detail);
    throw res;
  }
  if (accepted.empty()) {
    handOver(text, detail);
    throw kNoChanges;
  }
  // These tags go in pairs: accepting either member of a pair counts as accepting both.
  for (auto [a, b] : {std::pair<unsigned, unsigned>{0x1004000, 0x1003000}, {0x1006000, 0x1005000}})
    if (accepted.count(a) || accepted.count(b)) accepted.insert({a, b});
  // Every tag to check must have been accepted by some expert; extra accepted tags are allowed.
  for (unsigned t : toCheck)
    if (!accepted.count(t)) {
      handOver(text, detail);
      throw kNotValidated;
    }
  if (validateOnly) {
    // Validate-only clears both outputs and creates nothing.
    if (detail) *detail = nullptr;
    if (result) *result = nullptr;
    return S_OK;
  }
  // Positions are erased from the back so that the remaining indices stay valid.
  for (std::size_t k = skip.size(); k-- > 0;) plugins.erase(plugins.begin() + static_cast<std::ptrdiff_t>(skip[k]));
  Ref<IztSysPropertyBag4> out;
  // Each remaining expert creates from the same input bag. A failure, a null result bag or a
  // failed type check throws, after earlier experts have already created theirs.
  for (PluginData* p : plugins) {
    Ref<IztSysExpertCreateDelete> cd(Query<IztSysExpertCreateDelete>(p, IID_IztSysExpertCreateDelete));
    IztSysPropertyBag* made = nullptr;
    const HRESULT rc = Expert(kCreateSig, p, {PtrArg("inputBag", &input)},
                              {StrArg("*detailedResult", detail), PtrArg("*resultsBag", &made)},
                              [&] { return cd->CreateNewItem(input, detail, &made); });
    Ref<IztSysPropertyBag> hold(made);
    if (FAILED(rc)) throw rc;
    if (!made) throw E_POINTER;
    Check(ValidatePropertyTypes(p, made));
    // The first bag, taken through GetLatestBag, becomes the output and gets its item URI. Later
    // bags are merged into it with an overwrite mode computed for each pair.
    if (!out.get()) {
      out.reset(GetLatestBag(made));
      Check(CztUriManager::CreateItemURI(url, out.get()));
    } else {
      Check(PropertyBagCollection::MergeBags(made, out.get(), PropertyBagCollection::CalculateOverwriteMode(made, out.get()),
                                             0, nullptr, false, true));
    }
  }
  // Ownership of the merged bag passes to the caller only when result is given.
  if (result) *result = out.release();
  return S_OK;
}

HRESULT SysFrameworkLocal::DeleteItem(SysUrl&, const Names& experts, const Names& items, ztSysDeleteValidationMode mode,
                                      int* dependents, wchar_t** detail) {
  if (dependents) *dependents = 0;
  // Modes outside -1..2 are thrown. Mode -1 stops after the deciding expert.
  if (mode < -1 || mode > 2) throw ZT_E_BAD_MODE;
  const std::vector<PluginData*> plugins = ExpertManager::GetAllExpertPlugins(experts);
  HRESULT result = ZT_E_NOT_FOUND;
  // answered stays at plugins.size() when no expert answers, so the follow-up loop does nothing.
  std::size_t answered = plugins.size();
  int deps = 0;
  // Calls one expert's DeleteItem and reports through has whether it offers
  // IztSysExpertCreateDelete. deps is reset before each call and read afterwards by the caller.
  auto call = [&](std::size_t i, ztSysDeleteValidationMode m, wchar_t** d, bool& has) {
    Ref<IztSysExpertCreateDelete> cd(Query<IztSysExpertCreateDelete>(plugins[i], IID_IztSysExpertCreateDelete));
    has = cd.get() != nullptr;
    if (!has) return E_NOTIMPL;
    const wchar_t* item = items[i].c_str();
    deps = 0;
    return Expert(kDeleteSig, plugins[i], {ztTraceArg("itemName", &item), ztTraceArg("mode", &m)},
                  {ztTraceArg("*dependentItemsDeleted", &deps), StrArg("*detailedResult", d)},
                  [&] { return cd->DeleteItem(item, m, &deps, d); });
  };
  // The first expert that has the interface and does not return E_NOTIMPL decides. Experts without
  // the interface leave result as it was.
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    bool has;
    const HRESULT rc = call(i, mode, detail, has);
    if (!has) continue;
    result = rc;
    if (rc != E_NOTIMPL) {
      answered = i;
      break;
    }
  }
  // A failure or mode -1 ends the call here, and later experts are not called.
  if (FAILED(result) || mode == -1) return result;
  if (deps && dependents) *dependents = 1;
  // The remaining experts are called with mode 0 turned into 2 and with no detail, and their codes
  // are ignored. Any of them reporting dependents sets *dependents.
  for (std::size_t i = answered + 1; i < plugins.size(); ++i) {
    bool has;
    call(i, mode == 0 ? 2 : mode, nullptr, has);
    if (has && deps && dependents) *dependents = 1;
  }
  return result;
}
