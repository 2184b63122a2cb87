/*
 * Supplies the item-handler base with default behaviour that accepts everything and changes
 * nothing. It also provides the process-wide item manager, which keeps the list of handlers.
 * ItemManagerBase guards handlers_ with one static critical section. Lookups copy Refs out under
 * that lock, and a failed lookup triggers UpdateItemHandlersIfNeeded once before failing with
 * ZT_E_NOT_FOUND. ItemManager fills the list lazily with a single SystemItemHandler. Free helpers
 * at the end convert property-bag strings and booleans to and from the project's string types.
 */
#include "qv/syscfg/experts/builtin/ItemManager.h"

#include "SystemItemHandler.h"
#include "qv/syscfg/SysString.h"

using qv::dsc::NarrowString;
using qv::dsc::WideString;

// Name given to the single handler that ItemManager creates.
const wchar_t kSystemIdentifier[] = L"system";

namespace {
// Reset by the destructor of the instance it points to, so GetSingletonManager(true) then creates
// a new manager.
ItemManagerBase* s_singleton = nullptr;  // holds no reference
}  // namespace

// ---- ItemHandler ----------------------------------------------------------

ItemHandler::ItemHandler(const WideString& name, const WideString& alias, std::int32_t weight)
    : name_(name), alias_(alias), weight_(weight) {}

// Bag failures leave as thrown HRESULTs from PopulateProperties, so a normal return is always
// S_OK.
HRESULT ItemHandler::GetItemProperties(IztSysPropertyBag2* bag) {
  PopulateProperties(bag);
  return S_OK;
}
// The base refresh, validate and persist steps do nothing and succeed. An item without its own
// logic therefore reports success and leaves the bag, tags and outputs untouched.
HRESULT ItemHandler::RefreshProperties(unsigned, const unsigned*, IztSysPropertyBag2*) { return S_OK; }
HRESULT ItemHandler::ValidatePropertyChanges(IztSysPropertyBag2*, TagSet*, WideString*) { return S_OK; }
HRESULT ItemHandler::PersistPropertyChanges(IztSysPropertyBag2*, int*, qv::targetcfg::IDeviceHandler*&, bool&) {
  return S_OK;
}
HRESULT ItemHandler::PersistDeferredPropertyChanges(IztSysPropertyBag2*, qv::targetcfg::IDeviceHandler*&) {
  return S_OK;
}
void ItemHandler::GetImportableTags(TagSet&) {}
// By default no handler claims to match imported data, and exact is left as the caller set it.
bool ItemHandler::IsPossibleMatch(IztSysPropertyBag2*, bool&) { return false; }

// Describes the item as a single driver at index 0: its name, weight and alias, plus the expert
// interface version.
void ItemHandler::PopulateProperties(IztSysPropertyBag2* bag) {
  ThrowIfFailed(bag->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 1));
  ThrowIfFailed(SetStringProperty(bag, ztSysAttrTag_DriverItemName0, name_));
  ThrowIfFailed(bag->SetIntegerProperty(ztSysAttrTag_DriverWeight0, weight_));
  ThrowIfFailed(SetStringProperty(bag, ztSysAttrTag_DriverUserAlias0, alias_));
  ThrowIfFailed(bag->SetUnsignedIntegerProperty(ztSysAttrTag_ExpertInterfaceVersion, kExpertInterfaceVersion));
}

// Index bits covered by kIndexMask are stripped before the lookup, so an indexed tag matches its
// base tag in set. A null tags pointer, or a count of 0, gives false.
bool ItemHandler::HasPropertyFromSet(unsigned count, const unsigned* tags, const TagSet& set) {
  for (unsigned i = 0; tags && i < count; ++i)
    if (set.count(tags[i] & ~kIndexMask)) return true;
  return false;
}

// ---- managers -------------------------------------------------------------

qv::dsc::osdep::CriticalSection& ItemManagerBase::Lock() {
  // A function-local static, so it is ready however early a manager call happens.
  static qv::dsc::osdep::CriticalSection cs;
  return cs;
}

// With create false this only returns the existing manager, which may be an empty Ref. The lock is
// entered and left by hand, so the catch must leave it before throwing E_OUTOFMEMORY.
Ref<ItemManagerBase> ItemManagerBase::GetSingletonManager(bool create) {
  Lock().enter();
  if (!s_singleton && create) {
    try {
      s_singleton = new ItemManager();
    } catch (...) {
      Lock().leave();
      throw static_cast<HRESULT>(E_OUTOFMEMORY);
    }
  }
  // Built while still locked, so the pointer read and the new reference come from the same
  // s_singleton value.
  Ref<ItemManagerBase> r(s_singleton);
  Lock().leave();
  return r;
}

ItemManagerBase::~ItemManagerBase() {
  Lock().enter();
  if (s_singleton == this) s_singleton = nullptr;
  // Handlers are moved into a local list, so their Refs are dropped when gone goes out of scope,
  // after the lock has been left.
  HandlerList gone;
  gone.swap(handlers_);
  Lock().leave();
}

// Returns an empty Ref when nothing matches. When several handlers match, the first in list order
// wins.
Ref<ItemHandler> ItemManagerBase::FindItemHandlerByNameImpl(const WideString& name) {
  Lock().enter();
  Ref<ItemHandler> found;
  for (const Ref<ItemHandler>& h : handlers_)
    if (h->GetItemName() == name) {  // ignores case
      found = h;
      break;
    }
  Lock().leave();
  return found;
}

// Retries once after UpdateItemHandlersIfNeeded, so a lazily added handler is found on the first
// request. A miss after the retry throws ZT_E_NOT_FOUND.
Ref<ItemHandler> ItemManagerBase::FindItemHandlerByName(const WideString& name) {
  Ref<ItemHandler> h = FindItemHandlerByNameImpl(name);
  if (!h) {
    UpdateItemHandlersIfNeeded();
    h = FindItemHandlerByNameImpl(name);
  }
  if (!h) throw static_cast<HRESULT>(ZT_E_NOT_FOUND);
  return h;
}

// Returns a copy, so callers iterate without holding the lock while the list is refilled or
// cleared. A failed copy leaves the lock before rethrowing.
HandlerList ItemManagerBase::GetAllItemHandlers(bool update) {
  if (update) UpdateItemHandlersIfNeeded();
  Lock().enter();
  HandlerList copy;
  try {
    copy = handlers_;
  } catch (...) {
    Lock().leave();
    throw;
  }
  Lock().leave();
  return copy;
}

// Uses the same swap as the destructor, so handlers are released outside the lock. The manager
// stays usable, and the next lookup refills the list.
void ItemManagerBase::Finalize() {
  HandlerList gone;
  Lock().enter();
  gone.swap(handlers_);
  Lock().leave();
}

HRESULT ItemManager::RegisterNotificationCallback(IztSysExpert2*, IztSysFrameworkNotificationHandler*) {
  return E_NOTIMPL;  // the built-in expert sends no change notifications
}

// Returns S_OK when it created the system handler and S_FALSE when the list already had entries.
// Because it tests only for an empty list, the first call after Finalize builds a new handler.
HRESULT ItemManager::UpdateItemHandlersIfNeeded() {
  Lock().enter();
  HRESULT hr = S_FALSE;
  try {
    if (handlers_.empty()) {
      // Constructed while Lock() is held, which the SystemItemHandler constructor relies on for
      // its one-time setup.
      handlers_.push_back(Ref<ItemHandler>(new SystemItemHandler(WideString(kSystemIdentifier), WideString(), this)));
      hr = S_OK;
    }
  } catch (...) {
    Lock().leave();
    throw static_cast<HRESULT>(E_OUTOFMEMORY);
  }
  Lock().leave();
  return hr;
}

// ---- bag access -----------------------------------------------------------

HRESULT GetStringProperty(IztSysPropertyBag* bag, unsigned tag, WideString& out) {
  // The bag's HRESULT is passed back unchanged, and out is assigned from s even when that call
  // fails.
  CqvBStr s;
  const HRESULT hr = bag->GetStringProperty(tag, &s);
  out = s.ToDSCString();
  return hr;
}
// Same as the wide version, but converts to a narrow string.
HRESULT GetStringProperty(IztSysPropertyBag* bag, unsigned tag, NarrowString& out) {
  CqvBStr s;
  const HRESULT hr = bag->GetStringProperty(tag, &s);
  out = s.ToDSCAnsiString();
  return hr;
}
HRESULT GetBooleanProperty(IztSysPropertyBag* bag, unsigned tag, bool& out) {
  int v = 0;
  const HRESULT hr = bag->GetBooleanProperty(tag, &v);
  out = v != 0;
  return hr;
}
HRESULT SetStringProperty(IztSysPropertyBag* bag, unsigned tag, const WideString& value) {
  return bag->SetStringProperty(tag, value.c_str());
}
HRESULT SetStringProperty(IztSysPropertyBag* bag, unsigned tag, const NarrowString& value) {
  // Narrow values are widened before the bag call.
  return bag->SetStringProperty(tag, WideString(value).c_str());
}
HRESULT SetBooleanProperty(IztSysPropertyBag* bag, unsigned tag, bool value) {
  return bag->SetBooleanProperty(tag, value ? 1 : 0);
}
// Any result other than S_OK, including S_FALSE and errors, counts as absent.
bool HasProperty(IztSysPropertyBag* bag, unsigned tag) { return bag->HasProperty(tag) == S_OK; }

// A null enumerator gives false. The enumerator is rewound first, so each call scans from the
// start and leaves it after the found tag or at the end.
bool ChangedProperty(IztSysEnumPropertyTag* changed, unsigned tag) {
  if (!changed) return false;
  changed->Reset();
  unsigned t;
  while (changed->Next(1, &t, nullptr) == S_OK)
    if (t == tag) return true;
  return false;
}
