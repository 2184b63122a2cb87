// Finding and parsing resource names through all registered tables.  The
// library knows no resource syntax: each carriol finds and parses its own.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "internal.h"

namespace {

// The resource managers' list.
class RmListLock : public QvSemLock {
 public:
  explicit RmListLock(ViUInt32 timeout) : QvSemLock(qvvisaGetObjectListMutex(kObjRsrcMgr), timeout) {}
};

bool isRemoteForm(const char *s) { return qvvisaStartsWithNoCase(s, "visa://") || strncmp(s, "//", 2) == 0; }

// Upper-cases a local expression except text in double quotes; false when
// a quote comes before the first "{" or stays open.
bool upperCaseExpression(std::string &e) {
  // inBraces only ever turns on, so once a "{" is seen, quotes anywhere after it are allowed.
  // Example: ?*instr{vi_attr_x=="ab"} becomes ?*INSTR{VI_ATTR_X=="ab"}, while "ab"?* fails at its
  // first quote.
  bool inBraces = false, quoted = false;
  for (char &c : e) {
    if (c == '{') inBraces = true;
    if (c == '"') {
      if (!inBraces) return false;
      quoted = !quoted;
      // The quote character itself is kept; continue only skips upper-casing it.
      continue;
    }
    if (!quoted) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  }
  return !quoted;
}

// True when a newer table than `t` holds the same FindRsrc function.
bool newerTableHasSameFind(visaVtbl *t) {
  // Tables are walked from qvvisaFirstVectorTable up to t, so "newer" means earlier in this chain.
  // Only the first table holding a given FindRsrc is called, and a shared implementation is not
  // asked twice for one list.
  for (visaVtbl *o = qvvisaFirstVectorTable(); o && o != t; o = o->next)
    if (o->oper[VISA_SLOT_FindRsrc] == t->oper[VISA_SLOT_FindRsrc]) return true;
  return false;
}

ViStatus addRmFindList(ViRsrcManager *rm, ViFindList handle) {
  // The array grows by one slot per registered list. If realloc fails, the old array and count are
  // left as they were.
  auto *grown = static_cast<ViFindList *>(realloc(rm->findLists, (rm->findListCount + 1) * sizeof(ViFindList)));
  if (!grown) return VI_ERROR_ALLOC;
  rm->findLists = grown;
  rm->findLists[rm->findListCount++] = handle;
  return VI_SUCCESS;
}

void removeRmFindList(ViRsrcManager *rm, ViFindList handle) {
  for (ViUInt16 i = 0; i < rm->findListCount; ++i) {
    if (rm->findLists[i] != handle) continue;
    // The last entry is moved into the hole, so findLists keeps no order. A handle that is not
    // present changes nothing.
    rm->findLists[i] = rm->findLists[--rm->findListCount];
    // The emptied array is freed and nulled, so the next addRmFindList reallocs from null.
    if (rm->findListCount == 0) {
      free(rm->findLists);
      rm->findLists = nullptr;
    }
    return;
  }
}

ViStatus rmCheck(ViSession rm, ViRsrcManager **out) {
  *out = qvvisaValidateRM(rm);
  if (*out) return VI_SUCCESS;
  // Splits a valid session that is not a resource manager (NSUP_OPER) from a handle that is no
  // session at all (INV_OBJECT); *out is null in both error cases.
  return qvvisaObjectType(rm) == kObjSession && visaGetSesnImpl(rm) ? VI_ERROR_NSUP_OPER : VI_ERROR_INV_OBJECT;
}

// Fills the list from the alias items only (find mode bit 0).
ViStatus listAliases(ViFindListRec *list, bool aliasNames) {
  ViUInt16 n = 0;
  qvvisaGetNumAliases(&n);
  if (n == 0) return VI_ERROR_RSRC_NFOUND;
  char alias[256], resource[256];
  for (ViUInt16 i = 0; i < n; ++i) {
    // A failed alias read ends the listing with RSRC_NFOUND, even after earlier aliases were
    // added; a failed visaRsrcFound is reported as an allocation failure.
    if (qvvisaGetAliasItem(i, alias, resource) != VI_SUCCESS) return VI_ERROR_RSRC_NFOUND;
    if (visaRsrcFound(list->handle, aliasNames ? alias : resource, nullptr) != VI_SUCCESS) return VI_ERROR_ALLOC;
  }
  return VI_SUCCESS;
}

ViStatus applyAliases(ViFindListRec *list, ViUInt16 mode) {
  char alias[256], resource[256];
  // Each found name that has an alias is overwritten in place by that alias; each names entry is
  // taken to hold 256 bytes.
  for (ViUInt32 i = 0; i < list->nameCount; ++i)
    if (qvvisaGetAliasFromRsrc(list->names[i], alias) == VI_SUCCESS) qvvisaCopyString(list->names[i], 256, alias);
  // Mode value 4 also appends every configured alias not already listed, using exact strcmp.
  // Example: with aliases A and B and A already present, only B is added.
  if (!(mode & 4)) return VI_SUCCESS;
  ViUInt16 n = 0;
  qvvisaGetNumAliases(&n);
  for (ViUInt16 i = 0; i < n; ++i) {
    if (qvvisaGetAliasItem(i, alias, resource) != VI_SUCCESS) return VI_ERROR_RSRC_NFOUND;
    bool present = false;
    for (ViUInt32 k = 0; k < list->nameCount && !present; ++k) present = strcmp(list->names[k], alias) == 0;
    if (!present && visaRsrcFound(list->handle, alias, nullptr) != VI_SUCCESS) return VI_ERROR_ALLOC;
  }
  return VI_SUCCESS;
}

ViStatus findRsrc(ViSession rmHandle, ViConstString expr, ViPFindList findList, ViPUInt32 retCnt, ViChar desc[]) {
  // Outputs are cleared first, so every early error return leaves *findList and *retCnt at zero.
  if (findList) *findList = 0;
  if (retCnt) *retCnt = 0;
  ViRsrcManager *rm = nullptr;
  if (ViStatus st = rmCheck(rmHandle, &rm); st != VI_SUCCESS) return st;
  // An empty expression, or one that starts with an attribute part "{" and has no name pattern, is
  // rejected before any list object is made.
  if (!expr || !*expr || *expr == '{') return VI_ERROR_INV_EXPR;
  if (!desc) return VI_ERROR_USER_BUF;
  desc[0] = 0;
  qvvisaLoadRsrcConfigInfo();
  visaGetIniTimestamp(qvvisaConfigPath(), &rm->configTime);

  ViUInt32 handle = 0;
  // The list is created before any table is asked, because implementations report names through
  // its handle, as listAliases does with visaRsrcFound.
  auto *list = static_cast<ViFindListRec *>(qvvisaCreateObject(kObjFindList, sizeof(ViFindListRec), &handle));
  if (!list) return VI_ERROR_ALLOC;
  list->handle = handle;
  list->rm = rm;

  ViStatus status = VI_SUCCESS;
  std::string work;
  bool listed = false;
  // The string copy can throw; the exception is turned into VI_ERROR_ALLOC so it never passes out
  // through viFindRsrc.
  try {
    work = expr;
  } catch (...) {
    status = VI_ERROR_ALLOC;
  }
  if (status == VI_SUCCESS && !isRemoteForm(expr) && !upperCaseExpression(work)) status = VI_ERROR_INV_EXPR;
  const ViUInt16 mode = rm->findMode;
  // Mode bit 0 means alias-only listing: only "?*" is accepted, no table is consulted, and listed
  // skips the table search below.
  if (status == VI_SUCCESS && (mode & 1)) {
    status = work == "?*" ? listAliases(list, (mode & 2) != 0) : VI_ERROR_INV_EXPR;
    listed = true;
  }
  if (status == VI_SUCCESS && !listed) {
    if (qvvisaStartsWithNoCase(work.c_str(), "visa://")) {
      if (!strchr(work.c_str() + 7, '/')) {
        work.erase(0, 7);
        list->remote = 1;
      }
    } else if (qvvisaStartsWithNoCase(work.c_str(), "visa:/")) {
      work.erase(0, 5);
      list->remote = 1;
    } else if (work.compare(0, 2, "//") == 0) {
      work.erase(0, 2);
    }
    // The lock waits only visaLocalTmo. If it times out, the search still runs but the
    // config-update bracket calls are skipped; findBusy is set either way.
    RmListLock lock(visaLocalTmo);
    rm->findBusy = 1;
    if (lock.ok()) qvvisaConfigFileCheckUpdates(0);
    int refusedExpr = 0, refusedLib = 0;
    for (visaVtbl *t = qvvisaFirstVectorTable(); t && status == VI_SUCCESS; t = t->next) {
      if (!t->oper[VISA_SLOT_FindRsrc] || newerTableHasSameFind(t)) continue;
      QvTrace tr(VISA_OP_viFindRsrc, "viFindRsrc implementation");
      tr.string("vtable", t->name);
      tr.endParams();
      // Every table starts from a fresh copy of the handle, so whatever one implementation writes
      // to fl cannot affect the next.
      ViFindList fl = handle;
      ViStatus st = VISA_SLOT_FN(t, FindRsrc)(rmHandle, work.c_str(), &fl, retCnt, desc);
      tr.finish(st);
      // Success and warnings move on. Syntax refusals and missing libraries are counted, not-found
      // and not-implemented are ignored so another table can still supply names, and any other
      // error stops the loop.
      if (st >= VI_SUCCESS) continue;
      if (st == VI_ERROR_INV_EXPR) refusedExpr++;
      else if (st == VI_ERROR_LIBRARY_NFOUND) refusedLib++;
      else if (st == VI_ERROR_RSRC_NFOUND || st == VI_ERROR_NIMPL_OPER) continue;
      else status = st;
    }
    if (status == VI_SUCCESS && (mode & 6)) status = applyAliases(list, mode);
    // With no names, the reason is picked by priority. Example: one INV_EXPR refusal and two
    // LIBRARY_NFOUND refusals give VI_ERROR_INV_EXPR.
    if (status == VI_SUCCESS && list->nameCount == 0)
      status = refusedExpr ? VI_ERROR_INV_EXPR : refusedLib ? VI_ERROR_LIBRARY_NFOUND : VI_ERROR_RSRC_NFOUND;
    if (lock.ok()) qvvisaConfigFileCheckUpdates(1);
    rm->findBusy = 0;
  }
  // Repeats the empty check for the alias-only path, which bypasses the one above.
  if (status == VI_SUCCESS && list->nameCount == 0) status = VI_ERROR_RSRC_NFOUND;
  if (status == VI_SUCCESS) {
    // Registering on the rm waits without limit, unlike the search lock.
    RmListLock lock(kVisaWaitForever);
    status = addRmFindList(rm, handle);
  }
  if (status != VI_SUCCESS) {
    // Closing also unregisters the list from the rm and calls the tables' Close hooks.
    qvvisaCloseFindList(list);
    if (retCnt) *retCnt = 0;
    desc[0] = 0;
    return status;
  }
  // The first name is returned here and nextIndex starts at 1, so viFindNext continues from the
  // second name.
  qvvisaCopyString(desc, 256, list->names[0]);
  if (retCnt) *retCnt = list->nameCount;
  list->nextIndex = 1;
  if (findList) *findList = handle;
  else qvvisaCloseFindList(list);
  return VI_SUCCESS;
}

// work holds the name offered to the tables, after alias resolution and prefix stripping. The
// counters tally how many tables refused it for each reason and pick the final error.
struct ParseState {
  char work[256];
  ViUInt16 type = 0, num = 0;
  int nfound = 0, invName = 0, nconfig = 0, libNfound = 0;
};

// Offers the working name to every table; 1 claimed, 0 not, <0 error.
int parseAllVectors(ViSession rm, ParseState &ps, ViUInt16 *type, ViUInt16 *num, char *cls, char *expanded,
                    char *alias, visaVtbl **claimer) {
  for (visaVtbl *t = qvvisaFirstVectorTable(); t; t = t->next) {
    // ParseRsrcEx is used when a table lacks plain ParseRsrc or the caller wants any extended
    // output; otherwise plain ParseRsrc is used. A table with neither is skipped.
    bool ex = t->oper[VISA_SLOT_ParseRsrcEx] && (!t->oper[VISA_SLOT_ParseRsrc] || cls || expanded || alias);
    ViStatus st;
    if (ex) st = VISA_SLOT_FN(t, ParseRsrcEx)(rm, ps.work, type, num, cls, expanded, alias);
    else if (t->oper[VISA_SLOT_ParseRsrc]) st = VISA_SLOT_FN(t, ParseRsrc)(rm, ps.work, type, num);
    else continue;
    // The first table to accept wins and later tables are not asked; VI_WARN_EXT_FUNC_NIMPL also
    // counts as acceptance.
    if (st == VI_SUCCESS || st == VI_WARN_EXT_FUNC_NIMPL) {
      if (claimer) *claimer = t;
      return 1;
    }
    switch (st) {
      case VI_ERROR_RSRC_NFOUND: ps.nfound++; break;
      case VI_ERROR_INV_RSRC_NAME: ps.invName++; break;
      case VI_ERROR_INTF_NUM_NCONFIG: ps.nconfig++; break;
      case VI_ERROR_LIBRARY_NFOUND: ps.libNfound++; break;
      default:
        // Warnings and NIMPL_OPER are ignored; any other error ends the scan and is returned as a
        // negative value.
        if (st < VI_SUCCESS && st != VI_ERROR_NIMPL_OPER) return st;
    }
  }
  return 0;
}

// Alias buffer rule shared by claims and refusals.
void fillAlias(char *alias, const char *expanded, const char *work) {
  char found[256];
  // The alias of the expanded name is preferred over the alias of the working name.
  if ((expanded && *expanded && qvvisaGetAliasFromRsrc(expanded, found) == VI_SUCCESS) ||
      qvvisaGetAliasFromRsrc(work, found) == VI_SUCCESS) {
    qvvisaCopyString(alias, 256, found);
  } else if (*alias && qvvisaGetRsrcFromAlias(alias, found) == VI_SUCCESS) {
    alias[0] = 0;  // the carriol wrote an alias name that is not this resource's
  }
}

}  // namespace

ViStatus qvvisaParseRsrcEx(ViSession rmHandle, const char *name, ViUInt16 *intfType, ViUInt16 *intfNum,
                           char *rsrcClass, char *expanded, char *alias, visaVtbl **table) {
  ViRsrcManager *rm = nullptr;
  if (ViStatus st = rmCheck(rmHandle, &rm); st != VI_SUCCESS) return st;
  if (!name) return VI_ERROR_INV_RSRC_NAME;
  if (!intfType || !intfNum) return VI_ERROR_USER_BUF;
  // Names of 256 characters or more are rejected, since the buffers here hold 256 bytes including
  // the terminator.
  if (strnlen(name, 256) >= 256) return VI_ERROR_INV_RSRC_NAME;
  ParseState ps;
  char resolved[256];
  // A name containing ':' is never looked up as an alias. For example "myDmm" may resolve to its
  // configured resource, while "GPIB0::1::INSTR" is used as given.
  bool aliased = !strchr(name, ':') && qvvisaGetRsrcFromAlias(name, resolved) == VI_SUCCESS;
  qvvisaCopyString(ps.work, sizeof ps.work, aliased ? resolved : name);
  if (rsrcClass) rsrcClass[0] = 0;
  if (expanded) expanded[0] = 0;
  if (alias) alias[0] = 0;
  if (qvvisaStartsWithNoCase(ps.work, "visa:/") && ps.work[6] != '/') memmove(ps.work, ps.work + 6, strlen(ps.work + 6) + 1);
  else if (ps.work[0] == '/' && ps.work[1] != '/') memmove(ps.work, ps.work + 1, strlen(ps.work + 1) + 1);

  RmListLock lock(visaLocalTmo);
  // Unlike findRsrc, parsing fails outright when the list lock is not obtained in time.
  if (!lock.ok()) return VI_ERROR_SYSTEM_ERROR;
  int claimed = 0;
  // If no table claims the name on the first pass, "::INSTR" is appended and every table is asked
  // once more, so "GPIB0::5" is retried as "GPIB0::5::INSTR".
  for (int pass = 0; pass < 2 && !claimed; ++pass) {
    // Config is reloaded only when the caller did not ask for the claiming table.
    if (!table) qvvisaLoadRsrcConfigInfo();
    qvvisaConfigFileCheckUpdates(0);
    claimed = parseAllVectors(rmHandle, ps, intfType, intfNum, rsrcClass, expanded, alias, table);
    qvvisaConfigFileCheckUpdates(1);
    // A hard error is returned at once; the lock's destructor releases the mutex.
    if (claimed < 0) return claimed;
    if (claimed || pass == 1) break;
    size_t len = strlen(ps.work);
    // No retry when the name already contains "::INSTR" or when the 8 bytes of suffix and
    // terminator would not fit in 256.
    if (strstr(ps.work, "::INSTR") || len + 8 > 256) break;
    memcpy(ps.work + len, "::INSTR", 8);
  }
  if (claimed) {
    ViStatus status = VI_SUCCESS;
    // Outputs the claiming table left empty are filled here, and the result becomes
    // VI_WARN_EXT_FUNC_NIMPL to signal the fallback. The class is the text after the last colon,
    // so "TCPIP0::h::5025::SOCKET" gives "SOCKET".
    if (expanded && !*expanded) {
      qvvisaCopyString(expanded, 256, ps.work);
      status = VI_WARN_EXT_FUNC_NIMPL;
    }
    if (rsrcClass && !*rsrcClass) {
      const char *src = expanded ? expanded : ps.work;
      const char *colon = strrchr(src, ':');
      qvvisaCopyString(rsrcClass, 256, colon ? colon + 1 : src);
      status = VI_WARN_EXT_FUNC_NIMPL;
    }
    if (alias) fillAlias(alias, expanded, ps.work);
    return status;
  }
  // An alias that resolved but was not claimed still reports what it resolved to.
  if (aliased && expanded && !*expanded) qvvisaCopyString(expanded, 256, resolved);
  else if (ps.nconfig && alias) fillAlias(alias, expanded, ps.work);
  // Error priority is: interface not configured, then library missing, then not found, else
  // invalid name.
  if (ps.nconfig) return VI_ERROR_INTF_NUM_NCONFIG;
  if (ps.libNfound) return VI_ERROR_LIBRARY_NFOUND;
  if (ps.nfound) return VI_ERROR_RSRC_NFOUND;
  return VI_ERROR_INV_RSRC_NAME;
}

ViStatus qvvisaCloseFindList(ViFindListRec *list) {
  ViStatus status = VI_SUCCESS;
  // While the library is unloading, the Close hooks are not called, but the memory is still freed.
  if (!visaDllUnloading) {
    for (ViUInt16 i = 0; i < list->tableCount; ++i) {
      visaVtbl *t = list->tables[i];
      // A failing Close makes the result CLOSING_FAILED, yet every other table is still closed and
      // the list is still freed.
      if (t->oper[VISA_SLOT_Close] && VISA_SLOT_FN(t, Close)(list->handle) < VI_SUCCESS)
        status = VI_ERROR_CLOSING_FAILED;
    }
  }
  free(list->tables);
  free(list->names);
  list->tables = nullptr;
  list->names = nullptr;
  if (list->rm) {
    // Unregistering from the rm's findLists waits on the list lock without limit.
    RmListLock lock(kVisaWaitForever);
    removeRmFindList(list->rm, list->handle);
  }
  // The object is freed last; list must not be used after this call.
  qvvisaFreeObject(kObjFindList, list, list->handle);
  return status;
}

// ---------------------------------------------------------------- API

extern "C" QV_EXPORT ViStatus viFindRsrc(ViSession sesn, ViConstString expr, ViPFindList vi, ViPUInt32 retCnt,
                                         ViChar desc[]) {
  QvTrace tr(VISA_OP_viFindRsrc, "viFindRsrc");
  tr.object(sesn);
  tr.string("exp", expr);
  tr.value("findList", vi, kTrPFindList);
  tr.value("retcount", retCnt, kTrPUInt32);
  tr.value("rsrcName", desc, kTrOutString);
  tr.endParams();
  ViStatus st = findRsrc(sesn, expr, vi, retCnt, desc);
  // Outputs are traced only through non-null pointers, mirroring what findRsrc wrote.
  if (vi) tr.retValue("*findList", *vi, kTrFindList);
  if (retCnt) tr.retValue("*retcount", *retCnt, kTrUInt32);
  if (desc) tr.retBuffer("rsrcName", desc, 256, kTrRsrc);
  tr.finish(st);
  return st;
}

extern "C" QV_EXPORT ViStatus viFindNext(ViFindList vi, ViChar desc[]) {
  QvTrace tr(VISA_OP_viFindNext, "viFindNext");
  tr.object(vi, kTrFindList);
  tr.value("rsrcName", desc, kTrOutString);
  tr.endParams();
  ViStatus st;
  ViFindListRec *list = qvvisaValidateFindList(vi);
  if (!list) {
    // Uses the same NSUP_OPER/INV_OBJECT split as rmCheck, and desc is cleared so the caller never
    // sees stale text.
    st = qvvisaObjectType(vi) == kObjSession && visaGetSesnImpl(vi) ? VI_ERROR_NSUP_OPER : VI_ERROR_INV_OBJECT;
    if (desc) desc[0] = 0;
  } else if (!desc) {
    st = VI_ERROR_USER_BUF;
  } else {
    desc[0] = 0;
    // Each call hands out one name and advances. Once the list is used up, every further call
    // returns RSRC_NFOUND.
    if (list->nextIndex < list->nameCount) {
      qvvisaCopyString(desc, 256, list->names[list->nextIndex++]);
      st = VI_SUCCESS;
    } else {
      st = VI_ERROR_RSRC_NFOUND;
    }
  }
  if (desc) tr.retBuffer("rsrcName", desc, 256, kTrRsrc);
  tr.finish(st);
  return st;
}

extern "C" QV_EXPORT ViStatus viParseRsrc(ViSession rmSesn, ViConstRsrc rsrcName, ViPUInt16 intfType,
                                          ViPUInt16 intfNum) {
  QvTrace tr(VISA_OP_viParseRsrc, "viParseRsrc");
  tr.object(rmSesn);
  tr.string("rsrcName", rsrcName, kTrRsrc);
  tr.value("intfType", intfType, kTrPUInt16);
  tr.value("intfNum", intfNum, kTrPUInt16);
  tr.endParams();
  // The extended parse is called with every optional output null, so tables that have plain
  // ParseRsrc use it.
  ViStatus st = qvvisaParseRsrcEx(rmSesn, rsrcName, intfType, intfNum, nullptr, nullptr, nullptr, nullptr);
  if (intfType) tr.retValue("*intfType", *intfType, kTrUInt16);
  if (intfNum) tr.retValue("*intfNum", *intfNum, kTrUInt16);
  tr.finish(st);
  return st;
}

extern "C" QV_EXPORT ViStatus viParseRsrcEx(ViSession rmSesn, ViConstRsrc rsrcName, ViPUInt16 intfType,
                                            ViPUInt16 intfNum, ViChar rsrcClass[], ViChar expandedUnaliasedName[],
                                            ViChar aliasIfExists[]) {
  QvTrace tr(VISA_OP_viParseRsrcEx, "viParseRsrcEx");
  tr.object(rmSesn);
  tr.string("rsrcName", rsrcName, kTrRsrc);
  tr.value("intfType", intfType, kTrPUInt16);
  tr.value("intfNum", intfNum, kTrPUInt16);
  tr.value("rsrcClass", rsrcClass, kTrOutString);
  tr.value("expandedUnaliasedName", expandedUnaliasedName, kTrOutString);
  tr.value("aliasIfExists", aliasIfExists, kTrOutString);
  tr.endParams();
  ViStatus st = qvvisaParseRsrcEx(rmSesn, rsrcName, intfType, intfNum, rsrcClass, expandedUnaliasedName,
                                  aliasIfExists, nullptr);
  if (rsrcClass) tr.retBuffer("rsrcClass", rsrcClass, 256);
  if (expandedUnaliasedName) tr.retBuffer("expandedUnaliasedName", expandedUnaliasedName, 256, kTrRsrc);
  if (aliasIfExists) tr.retBuffer("aliasIfExists", aliasIfExists, 256, kTrRsrc);
  tr.finish(st);
  return st;
}
