// The plain DMA-channel functions as kernel modules call them: adapters
// come from the kernel's memory (page-locked, the manager's own heaps),
// carry notices to their callbacks and go again once the channel forgot
// them.
#include <vector>

#include "palkern_fixture.h"
#include "qv/pal/palDMAFlat.h"

namespace dmaflatk {

// A channel that keeps the observers it is given and raises pause notices.
class tKeepingChannel : public iDMAChannel {
 public:
  void control(tDMAControl, int32_t *) override {}
  tDMAAttrVal get(tDMAAttr, int32_t *) override { return tDMAAttrVal(0); }
  uint32_t get(tDMAU32Attr, int32_t *) override { return 0; }
  unsigned long get(tDMAU64Attr, int32_t *) override { return 0; }
  tPIMMtemplateBlockReference<char> get(tDMABlockRefAttr, int32_t *) override { return {}; }
  void *get(unsigned int, int32_t *) override { return nullptr; }
  uint32_t getMasterObject() override { return 0; }
  void set(tDMAAttr, const tDMAAttrVal &, int32_t *) override {}
  void set(tDMAU32Attr, const unsigned int &, int32_t *) override {}
  void set(tDMAU64Attr, const unsigned long &, int32_t *) override {}
  void set(tDMABlockRefAttr, const tPIMMtemplateBlockReference<char> &, int32_t *) override {}
  void set(unsigned int, void *const &, int32_t *) override {}
  void addObserver(const tDMAObserverSpecification &registration, int32_t *) override { held.push_back(registration); }
  void removeObserver(const tDMAObserverSpecification &registration, int32_t *) override {
    for (size_t i = 0; i < held.size(); ++i)
      if (held[i].observer == registration.observer) held.erase(held.begin() + long(i));
  }
  void pause(uint64_t value) {
    for (const tDMAObserverSpecification &h : held)
      static_cast<iDMAPauseObserver *>(h.observer)->observeDMAPause(*this, value);
  }
  std::vector<tDMAObserverSpecification> held;
};

void onKernelPause(iDMAChannel *, void *context, uint64_t value) {
  static_cast<std::vector<uint64_t> *>(context)->push_back(value);
}

class DmaFlatKernel : public PalKernel {};

TEST_F(DmaFlatKernel, AdaptersComeFromKernelMemory) {
  tKeepingChannel channel;
  std::vector<uint64_t> seen;
  tDMAPauseCallbackRecord record{onKernelPause, &seen};
  tDMAPauseObserver *handle = nullptr;
  int32_t status = 0;
  iDMAChannel_addPauseObserver(&channel, &record, &handle, &status);
  ASSERT_EQ(0, status);
  ASSERT_NE(nullptr, handle);
  channel.pause(0x123456789ull);
  EXPECT_EQ(std::vector<uint64_t>{0x123456789ull}, seen);
  iDMAChannel_removePauseObserver(&channel, &record, &handle, &status);
  EXPECT_EQ(0, status);
  EXPECT_TRUE(channel.held.empty());
}

}  // namespace dmaflatk
