// Target map and the rewrite of the VISA configuration.
#include <qv/daemons/lxi/LxiTargetMap.h>

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <iterator>

#include "qv/syscfg/experts/iniconf/iniconf.h"
#include "qv/syscfg/experts/iniconf/iniconf_lock.h"
#include "qv/visa/visacarriol.h"

namespace lxi {

namespace {
// Item ids passed to cfgGetConfigItem and cfgSetConfigItem: one reads or replaces the whole
// resource list, the other appends one record.
constexpr uint32_t kItemAllResources = 7;
constexpr uint32_t kItemAddResource = 9;

// Copies at most 255 bytes and always terminates. A 300-byte name keeps its first 255 bytes, with
// to[255] = 0.
void copyName(char (&to)[256], const std::string &from) {
  const size_t n = std::min(from.size(), sizeof to - 1);
  memcpy(to, from.data(), n);
  to[n] = 0;
}
}  // namespace

LxiTargetMap::LxiTargetMap() = default;
LxiTargetMap::~LxiTargetMap() = default;

// Builds the target outside the lock. making_ marks the instance as in progress, so a repeated
// call returns early and the update skips its callback.
void LxiTargetMap::addLxiTarget(const nde::mDNSServiceInstance &instance, const std::string &hostName,
                                const std::string &address) {
  uint64_t attempt;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (targets_.count(instance) || making_.count(instance)) return;
    // The attempt number tells this call apart from a later one for the same instance, made after
    // an update dropped this entry.
    attempt = ++attempts_;
    making_.emplace(instance, attempt);
  }
  std::shared_ptr<LxiTarget> target;
  try {
    // A failed construction is swallowed. The instance then has neither entry, so the next update
    // hands it to the callback again.
    target = std::make_shared<LxiTarget>(hostName, address);
  } catch (...) {
  }
  std::lock_guard<std::mutex> lock(lock_);
  auto it = making_.find(instance);
  // If another thread erased making_ or restarted it with a newer attempt, this target is
  // discarded.
  if (it == making_.end() || it->second != attempt) return;  // the instance left meanwhile
  making_.erase(it);
  if (target) targets_.emplace(instance, std::move(target));
}

// Merge walk over two sorted sequences. For instances {A,C} and targets {A,B}: A matches, B < C so
// B is erased, and the leftover C goes to the callback. It returns true only when a target was
// removed.
bool LxiTargetMap::updateLxiTargetMap(const nde::InstanceSet &instances, void *context, Callback callback) {
  std::lock_guard<std::mutex> lock(lock_);
  bool removed = false;
  auto s = instances.begin();
  auto m = targets_.begin();
  while (s != instances.end() && m != targets_.end()) {
    if (*s == m->first) {
      ++s;
      ++m;
    } else if (*s < m->first) {
      if (!making_.count(*s)) callback(*s, context);
      ++s;
    } else {
      m = targets_.erase(m);
      removed = true;
    }
  }
  for (; s != instances.end(); ++s)
    if (!making_.count(*s)) callback(*s, context);
  // Targets past the last instance have no instance left, so all of them are erased.
  if (m != targets_.end()) {
    targets_.erase(m, targets_.end());
    removed = true;
  }
  // A target being made for an instance that left is dropped when it is done.
  for (auto p = making_.begin(); p != making_.end();) p = instances.count(p->first) ? std::next(p) : making_.erase(p);
  return removed;
}

bool LxiTargetMap::shouldItemBePreserved(const CfgAliasInfo &r) {
  // Only case-sensitive "TCPIP::" or "TCPIP0::" names that are neither static nor alias-only are
  // dropped. "TCPIP1::x" is kept.
  const bool tcpip0 = strncmp(r.name, "TCPIP::", 7) == 0 || strncmp(r.name, "TCPIP0::", 8) == 0;
  return !tcpip0 || r.isStatic == 1 || r.aliasOnly == 1;
}

std::vector<tNameAndIp> LxiTargetMap::getResourceStrings() {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<tNameAndIp> all;
  for (auto &t : targets_) t.second->getAllResourceStrings(all);
  return all;
}

size_t LxiTargetMap::size() {
  std::lock_guard<std::mutex> lock(lock_);
  return targets_.size();
}

// Any exception becomes VI_ERROR_SYSTEM_ERROR.
int LxiTargetMap::pushToINI() {
  try {
    return rewrite();
  } catch (...) {
    return static_cast<int>(VI_ERROR_SYSTEM_ERROR);
  }
}

int LxiTargetMap::rewrite() {
  // First spelling of each name, in collection order.
  std::vector<std::string> discovered;
  // Names are compared without case, so "a" and "A" add one entry.
  for (auto &r : getResourceStrings()) {
    bool seen = std::any_of(discovered.begin(), discovered.end(),
                            [&](const std::string &d) { return strcasecmp(d.c_str(), r.name.c_str()) == 0; });
    if (!seen) discovered.push_back(r.name);
  }
  char path[1024] = "";
  ViStatus st = visaConfigIniPath(path);
  if (st < 0) return st;

  // Declared before close, so the save in Close's destructor runs while the writer lock is still
  // held.
  CfgWriterLock writers;
  CfgTable *table = nullptr;
  int open = cfgOpenIni(path, &table, 1);
  if (open < 0) return open;
  struct Close {
    CfgTable *table;
    // Runs on every return and exception after a successful open.
    ~Close() { cfgCloseWithOptionalSave(table, 1, 1); }
  } close{table};

  std::map<std::string, std::string> aliases;  // of dropped entries, by name (byte order)
  CfgAliases list{0, nullptr};
  if (cfgGetConfigItem(table, kItemAllResources, &list) >= 0 && list.count > 0) {
    std::vector<CfgAliasInfo> kept;
    for (uint32_t i = 0; i < list.count; ++i) {
      const CfgAliasInfo &r = list.records[i];
      if (!shouldItemBePreserved(r)) {
        // When a name repeats, its last alias wins.
        if (r.alias[0]) aliases[r.name] = r.alias;
        continue;
      }
      CfgAliasInfo copy = r;
      auto again = std::find_if(discovered.begin(), discovered.end(),
                                [&](const std::string &d) { return strcasecmp(d.c_str(), r.name) == 0; });
      // A kept entry that is discovered again becomes active and is removed from discovered, so it
      // is not added twice.
      if (again != discovered.end()) {
        copy.aliasOnly = 0;
        discovered.erase(again);
      }
      kept.push_back(copy);
    }
    CfgAliases out{static_cast<uint32_t>(kept.size()), kept.data()};
    cfgSetConfigItem(table, kItemAllResources, reinterpret_cast<std::uintptr_t>(&out));
  }
  // Only names not already in the file remain.
  for (const auto &name : discovered) {
    CfgAliasInfo r{};
    r.enabled = 1;
    copyName(r.name, name);
    cfgSetConfigItem(table, kItemAddResource, reinterpret_cast<std::uintptr_t>(&r));
  }
  // Dropped entries that had an alias come back as alias-only records, in byte order of their
  // names.
  for (const auto &[name, alias] : aliases) {
    CfgAliasInfo r{};
    copyName(r.name, name);
    copyName(r.alias, alias);
    r.aliasOnly = 1;
    cfgSetConfigItem(table, kItemAddResource, reinterpret_cast<std::uintptr_t>(&r));
  }
  return 0;
}

}  // namespace lxi
