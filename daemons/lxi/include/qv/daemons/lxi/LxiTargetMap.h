// The LXI targets of the instances on the network, and their rewrite into
// the TCPIP resources of the VISA configuration file.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <qv/daemons/lxi/LxiIdentification.h>
#include <qv/daemons/lxi/nde.h>

struct CfgAliasInfo;
class CfgWriterLock;

namespace lxi {

class LxiTargetMap {
 public:
  using Callback = void (*)(const nde::mDNSServiceInstance &instance, void *context);

  LxiTargetMap();
  ~LxiTargetMap();

  // Makes the target (which reads its identification) unless the instance
  // has one already or one is being made. The documents are read without the
  // map's lock, so several targets can be made at once and nothing else waits
  // for an instrument. A target whose instance left meanwhile is discarded.
  void addLxiTarget(const nde::mDNSServiceInstance &instance, const std::string &hostName,
                    const std::string &address);
  // Drops targets whose instance left the set and hands new instances to the
  // callback (not those whose target is being made); true when a target was
  // dropped.
  bool updateLxiTargetMap(const nde::InstanceSet &instances, void *context, Callback callback);
  // A record a rewrite keeps: not a TCPIP board-0 resource, static, or alias-only.
  static bool shouldItemBePreserved(const CfgAliasInfo &record);
  std::vector<tNameAndIp> getResourceStrings();
  // Rewrites the VISA configuration; 0 or a negative status.
  int pushToINI();
  size_t size();

 private:
  int rewrite();
  std::mutex lock_;
  std::map<nde::mDNSServiceInstance, std::shared_ptr<LxiTarget>> targets_;
  // Instances whose target is being made, with the number of that attempt.
  std::map<nde::mDNSServiceInstance, uint64_t> making_;
  uint64_t attempts_ = 0;
};

}  // namespace lxi
