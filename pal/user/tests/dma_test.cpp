// DMA channels: the user channel's interface-8 requests over the recording
// seam of the call gate (items, reply widths, statuses, what is refused
// locally), and the plain functions with their observer adapters over the
// user channel and over a channel that plays the kernel's observer list.
#include <string.h>

#include <algorithm>
#include <map>

#include "device_fixture.h"
#include "palBusUser.h"
#include "qv/pal/gate/palGateDMA.h"
#include "qv/pal/palDMAFlat.h"
#include "qv/pal/palMemRef.h"

namespace dmatest {

using devtest::answer;
using devtest::Bytes;
using devtest::recorder;

// The token the user channel is built with. Every request's items start with it, and
// getMasterObject returns it, as the first test checks.
constexpr uint32_t kToken = 0xC0000007;

// Keeps only the records the seam saw on the DMA interface, so the size checks count DMA requests
// alone.
std::vector<tGateRecord> dmaSent() { return devtest::sentOn(palgate::kInterfaceDMA); }

// The kernel's side of interface 8 for a test.
void dmaKernel(std::function<tGateReplyBuilder(const tGateRecord &)> reply) {
  // Installs reply as the kernel's handler for interface 8. A later call replaces the earlier one,
  // which is how a test overrides the empty handler that SetUp installs.
  devtest::kernelOn(palgate::kInterfaceDMA, std::move(reply));
}

// Fixture for the user channel. Every request goes to the recording seam, and by default the
// kernel answers each one with an empty reply builder.
class DmaGate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seam is set before any channel call, so requests are recorded rather than sent through a
    // real call gate.
    palGateSetSeam(&recorder());
    // Tests that only check what is sent need no handler of their own, because this default
    // replies to every method.
    dmaKernel([](const tGateRecord &) { return tGateReplyBuilder(); });
    // Clears anything recorded during setup, so each test counts only its own requests.
    recorder().clear();
  }
  // recorder() and answer() are shared, so they are reset here. Otherwise a failTransport(true) or
  // a handler from one test would carry into the next.
  void TearDown() override {
    answer() = nullptr;
    recorder().failTransport(false);
    recorder().clear();
  }
  // The one channel all DmaGate tests use: token kToken and a null second argument.
  tDMAChannel channel_{kToken, nullptr};
};

// Table-driven. Each row gives the expected method, the reply size offered, the call that makes
// the request and the exact item bytes.
TEST_F(DmaGate, EveryMethodSendsItsItemsInOrder) {
  struct Row {
    uint32_t method;
    uint32_t offered;
    std::function<void(int32_t *)> call;
    Bytes items;
  };
  tDMAChannel &c = channel_;
  // A fresh builder on each call, so rows never share bytes. Every item list begins with the
  // token.
  auto t = [] { return Bytes().u32(kToken); };
  tPIMMtemplateBlockReference<char> block;
  // Only the handle is set. The kSetBlockRef row expects exactly this word after the key.
  block.handle = 0x00010005;
  const uint64_t wide = 0x1122334455667788ull;
  // The flush row passes no status pointer, and its items end with noSt() instead of st(0). So the
  // items reflect whether the caller gave a status. The 64-bit get offers 32 bytes of reply, 4
  // more than the 32-bit gets.
  std::vector<Row> rows = {
      {palgate::dma::kControl, 20, [&](int32_t *s) { c.control(kDMAControlStart, s); }, t().u32(1).st(0)},
      {palgate::dma::kControl, 20, [&](int32_t *) { c.control(kDMAControlFlush, nullptr); }, t().u32(5).noSt()},
      {palgate::dma::kGetAttr, 28, [&](int32_t *s) { c.get(kDMAAttrState, s); }, t().u32(2).st(0)},
      {palgate::dma::kGetU32, 28, [&](int32_t *s) { c.get(kDMAU32AttrBufferSize, s); }, t().u32(8).st(0)},
      {palgate::dma::kGetU64, 32, [&](int32_t *s) { c.get(kDMAU64AttrTotalSamplesTransferred, s); }, t().u32(1).st(0)},
      {palgate::dma::kGetBlockRef, 28, [&](int32_t *s) { c.get(kDMABlockRefAttrBufferDestination, s); },
       t().u32(1).st(0)},
      {palgate::dma::kSetAttr, 20, [&](int32_t *s) { c.set(kDMAAttrDirection, kDMADirectionMemoryToDevice, s); },
       t().u32(6).u32(6).st(0)},
      {palgate::dma::kSetU32, 20, [&](int32_t *s) { c.set(kDMAU32AttrBytesPerSample, 4u, s); },
       t().u32(0).u32(4).st(0)},
      // The 64-bit value at the next 4-byte boundary, straight after the key.
      {palgate::dma::kSetU64, 20, [&](int32_t *s) { c.set(kDMAU64AttrPauseAtSample, wide, s); },
       t().u32(0).u64(wide).st(0)},
      {palgate::dma::kSetBlockRef, 20, [&](int32_t *s) { c.set(kDMABlockRefAttrBufferSource, block, s); },
       t().u32(0).u32(0x00010005).st(0)},
  };
  // Records are cleared for each row, so the count of 1 is the single request made by that call.
  for (Row &row : rows) {
    recorder().clear();
    int32_t status = 0;
    row.call(&status);
    std::vector<tGateRecord> calls = dmaSent();
    ASSERT_EQ(1u, calls.size()) << "method " << row.method;
    EXPECT_EQ(row.method, calls[0].method);
    EXPECT_EQ(row.items.bytes, calls[0].items) << "method " << row.method;
    EXPECT_EQ(row.offered, calls[0].replySize) << "method " << row.method;
    // Every method is expected to go out with the call-on-copied-data selector.
    EXPECT_EQ(palgate::kSelectorCallOnCopiedData, calls[0].selector) << "method " << row.method;
    // The default kernel replies with status 0, so status stays 0. The flush row never touches it.
    EXPECT_EQ(0, status) << "method " << row.method;
  }
  // The 64-bit value's bytes sit at offset 8 of the items, unpadded.
  uint64_t sentWide = 0;
  // Rechecks the set-64 request byte by byte. The token is at offset 0, the key at 4 and the value
  // at 8.
  recorder().clear();
  c.set(kDMAU64AttrPauseAtSample, wide, nullptr);
  // 4 bytes of token plus 4 bytes of key give offset 8. memcpy reads the value without assuming
  // its alignment.
  memcpy(&sentWide, dmaSent()[0].items.data() + 8, 8);
  EXPECT_EQ(wide, sentWide);
  // getMasterObject gives back the token the channel was constructed with.
  EXPECT_EQ(kToken, c.getMasterObject());
}

TEST_F(DmaGate, RepliesAreReadAtTheirOwnWidths) {
  // Each method gets a reply value of its own width. The test checks that the channel reads each
  // one at that width.
  dmaKernel([](const tGateRecord &r) {
    tGateReplyBuilder b;
    switch (r.method) {
      case palgate::dma::kGetAttr:
        return b.u32(kDMAStatePaused).status(0);
      case palgate::dma::kGetU32:
        return b.u32(0x8000).status(0);
      case palgate::dma::kGetU64:
        return b.u64(0x900000001ull).status(0);
      case palgate::dma::kGetBlockRef:
        return b.u32(0x40010002).status(0);
      default:
        return b.status(0);
    }
  });
  int32_t status = 0;
  EXPECT_EQ(kDMAStatePaused, channel_.get(kDMAAttrState, &status));
  EXPECT_EQ(0x8000u, channel_.get(kDMAU32AttrBufferSize, &status));
  EXPECT_EQ(0x900000001ul, channel_.get(kDMAU64AttrTotalSamplesTransferred, &status));
  EXPECT_EQ(0x40010002u, channel_.get(kDMABlockRefAttrBufferSource, &status).handle);
  // Four successful replies in a row leave the status at 0.
  EXPECT_EQ(0, status);
  // Without a status pointer the value still arrives.
  EXPECT_EQ(0x900000001ul, channel_.get(kDMAU64AttrTotalSamplesTransferred, nullptr));
}

TEST_F(DmaGate, StatusesFollowTheStatusRule) {
  // An error on entry: nothing is sent, the result is empty, the status stays.
  int32_t status = -50150;
  // -50150 is negative and so counts as an error on entry. A 32-bit get then returns 0, and a
  // block-reference get returns a reference with handle 0.
  EXPECT_EQ(0u, channel_.get(kDMAU32AttrBufferSize, &status));
  EXPECT_EQ(0u, channel_.get(kDMABlockRefAttrBufferSource, &status).handle);
  channel_.control(kDMAControlStart, &status);
  channel_.set(kDMAU64AttrPauseAtSample, 5ul, &status);
  EXPECT_EQ(-50150, status);
  // With no records at all, the entry check must happen before anything reaches the seam.
  EXPECT_TRUE(dmaSent().empty());

  // The kernel's error arrives in the slot; a warning held stays over a 0.
  dmaKernel([](const tGateRecord &r) {
    // word(1) is the key, since word 0 is the token. Only the channel-number key gets -50020, and
    // both replies carry 0x77.
    return tGateReplyBuilder().u32(0x77).status(r.word(1) == kDMAU32AttrChannelNumber ? -50020 : 0);
  });
  status = 0;
  // The value arrives even though the kernel's status is an error.
  EXPECT_EQ(0x77u, channel_.get(kDMAU32AttrChannelNumber, &status));
  EXPECT_EQ(-50020, status);
  // 50001 is positive, a warning. The kernel's 0 does not overwrite it.
  status = 50001;
  EXPECT_EQ(0x77u, channel_.get(kDMAU32AttrBufferSize, &status));
  EXPECT_EQ(50001, status);

  // A gate status that is an error: the result is 0, the status takes it.
  dmaKernel([](const tGateRecord &) { return tGateReplyBuilder(-50300).u64(9).status(0); });
  status = 0;
  EXPECT_EQ(0ul, channel_.get(kDMAU64AttrTotalSamplesTransferred, &status));
  EXPECT_EQ(-50300, status);

  // A failed user-client call: -50202 and empty results.
  recorder().failTransport(true);
  status = 0;
  EXPECT_EQ(0u, channel_.get(kDMABlockRefAttrBufferSource, &status).handle);
  EXPECT_EQ(-50202, status);
  // A warning held on entry gives way to the transport failure. control has no result, but the
  // status is still overwritten.
  status = 50001;
  channel_.control(kDMAControlStop, &status);
  EXPECT_EQ(-50202, status);
}

TEST_F(DmaGate, OperationsNotForUserProcessesAreRefusedLocally) {
  // A registration of kind error with every other field zero or null. The same value is passed to
  // each refused call.
  tDMAObserverSpecification registration{kDMAObserverError, 0, 0, 0, nullptr};
  void *value = &registration;
  // Five operations that the user channel answers locally. The loop checks the warning case, the
  // error case and the no-status case for each.
  std::vector<std::function<void(int32_t *)>> calls = {
      [&](int32_t *s) { EXPECT_EQ(nullptr, channel_.get(7u, s)); },
      [&](int32_t *s) { channel_.set(7u, value, s); },
      [&](int32_t *s) { channel_.addObserver(registration, s); },
      [&](int32_t *s) { channel_.removeObserver(registration, s); },
      [&](int32_t *s) { setIntermediate(&channel_, 7, value, s); },
  };
  for (auto &call : calls) {
    int32_t status = 50001;  // a warning gives way
    call(&status);
    EXPECT_EQ(-50256, status);
    status = -50150;  // an error stays
    call(&status);
    EXPECT_EQ(-50150, status);
    call(nullptr);  // nothing to report to, nothing done
  }
  // records() covers every interface, not just DMA. No refused call reached the seam at all.
  EXPECT_TRUE(recorder().records().empty());
}

// ---------------------------------------------------------- plain functions

TEST_F(DmaGate, FlatFunctionsForwardToTheChannel) {
  // A kernel that keeps what is set, per method pair and key.
  auto kept = std::make_shared<std::map<std::pair<uint32_t, uint32_t>, uint64_t>>();
  // A fake kernel that remembers each set and answers gets with the stored value.
  dmaKernel([kept](const tGateRecord &r) {
    tGateReplyBuilder b;
    // Word 0 is the token, so the key is word 1.
    uint32_t key = r.word(1);
    // This branch assumes every set method is numbered at or above kSetAttr, and that kControl and
    // the gets are below it.
    if (r.method >= palgate::dma::kSetAttr) {
      uint64_t v = r.word(2);
      // A 64-bit value arrives as two words, low first. 0x300000002 comes as word 2 = 2 and word 3
      // = 3.
      if (r.method == palgate::dma::kSetU64) v |= uint64_t(r.word(3)) << 32;
      (*kept)[{r.method - palgate::dma::kSetAttr + palgate::dma::kGetAttr, key}] = v;  // kept under its get method
      return b.status(0);
    }
    if (r.method == palgate::dma::kControl) return b.status(0);
    // map::operator[] inserts 0 for a pair never set, so an unset get answers 0.
    uint64_t v = (*kept)[{r.method, key}];
    // The reply width follows the get method, so the 64-bit get reads back both halves.
    return (r.method == palgate::dma::kGetU64 ? b.u64(v) : b.u32(uint32_t(v))).status(0);
  });
  iDMAChannel *c = &channel_;
  int32_t status = 0;
  iDMAChannel_control(c, kDMAControlProgram, &status);
  iDMAChannel_setDMAAttr(c, kDMAAttrDirection, kDMADirectionDeviceToMemory, &status);
  iDMAChannel_setU32(c, kDMAU32AttrBytesPerTransfer, 16, &status);
  iDMAChannel_setU64(c, kDMAU64AttrPauseAtSample, 0x300000002ull, &status);
  iDMAChannel_setBlockRef(c, kDMABlockRefAttrBufferDestination, 0x00020003, &status);
  EXPECT_EQ(kDMADirectionDeviceToMemory, iDMAChannel_getDMAAttr(c, kDMAAttrDirection, &status));
  EXPECT_EQ(16u, iDMAChannel_getU32(c, kDMAU32AttrBytesPerTransfer, &status));
  EXPECT_EQ(0x300000002ull, iDMAChannel_getU64(c, kDMAU64AttrPauseAtSample, &status));
  EXPECT_EQ(0x00020003u, iDMAChannel_getBlockRef(c, kDMABlockRefAttrBufferDestination, &status));
  EXPECT_EQ(0, status);
  std::vector<tGateRecord> calls = dmaSent();
  ASSERT_EQ(9u, calls.size());
  // Program is sent as key word 0, after the token and before the status slot.
  EXPECT_EQ((Bytes().u32(kToken).u32(0).st(0).bytes), calls[0].items);
  // calls[2] is setU32. Its key, BytesPerTransfer, is sent as 1, and the value 16 follows as 0x10.
  EXPECT_EQ((Bytes().u32(kToken).u32(1).u32(0x10).st(0).bytes), calls[2].items);

  // The untyped forms reach the channel's, which a user channel refuses.
  void *value = &status;
  iDMAChannel_setVoid(c, 3, value, &status);
  EXPECT_EQ(-50256, status);
  // The status is reset so the -50256 seen next comes from getVoid itself, not from an error
  // already held.
  status = 0;
  EXPECT_EQ(nullptr, iDMAChannel_getVoid(c, 3, &status));
  EXPECT_EQ(-50256, status);
}

// A channel that plays the kernel's observer list: it keeps what it is
// given, forgets on removal unless told to refuse (as a running channel
// does), and raises notices to what it holds.
class tObservedChannel : public iDMAChannel {
 public:
  // Every typed accessor is a no-op or returns an empty value. Only the untyped forms and the
  // observer list are checked.
  void control(tDMAControl, int32_t *) override {}
  tDMAAttrVal get(tDMAAttr, int32_t *) override { return tDMAAttrVal(0); }
  uint32_t get(tDMAU32Attr, int32_t *) override { return 0; }
  unsigned long get(tDMAU64Attr, int32_t *) override { return 0; }
  tPIMMtemplateBlockReference<char> get(tDMABlockRefAttr, int32_t *) override { return {}; }
  // Returns the key plus one as a pointer, so a test can see which key arrived: key 9 gives
  // address 10.
  void *get(unsigned int key, int32_t *) override { return reinterpret_cast<void *>(uintptr_t(key) + 1); }
  uint32_t getMasterObject() override { return 1; }
  void set(tDMAAttr, const tDMAAttrVal &, int32_t *) override {}
  void set(tDMAU32Attr, const unsigned int &, int32_t *) override {}
  void set(tDMAU64Attr, const unsigned long &, int32_t *) override {}
  void set(tDMABlockRefAttr, const tPIMMtemplateBlockReference<char> &, int32_t *) override {}
  void set(unsigned int key, void *const &value, int32_t *) override { lastSet = {key, value}; }
  // Ignores the call when an error is held. Otherwise it logs the registration in added even when
  // refusing, and holds it only when accepting.
  void addObserver(const tDMAObserverSpecification &registration, int32_t *status) override {
    if (status && palIsError(*status)) return;
    added.push_back(registration);
    // palSetError applies refuseAdd to the status. The adapter is left unregistered.
    if (refuseAdd) return palSetError(status, refuseAdd);
    held.push_back(registration);
  }
  // Same entry rule as addObserver. Each removal that gets past the entry check is logged, then
  // refused or carried out.
  void removeObserver(const tDMAObserverSpecification &registration, int32_t *status) override {
    if (status && palIsError(*status)) return;
    removed.push_back(registration);
    if (refuseRemove) return palSetError(status, refuseRemove);
    // Matching is by observer pointer alone, so every held entry with that pointer goes, whatever
    // its kind.
    held.erase(
        std::remove_if(held.begin(), held.end(), [&](const auto &h) { return h.observer == registration.observer; }),
        held.end());
  }
  // Every held observer of the kind gets a notice.
  void raise(uint32_t kind, uint64_t value) {
    // Walks held in registration order. Each observer is cast to the interface its kind names, so
    // a registration's kind must match the interface its pointer was taken through.
    for (const tDMAObserverSpecification &h : held) {
      if (h.kind != kind) continue;
      switch (kind) {
        case kDMAObserverError:
          // The error value comes in 64 bits and is narrowed back. A sign-extended -50005 comes
          // back as -50005.
          static_cast<iDMAErrorObserver *>(h.observer)->observeDMAError(*this, int32_t(value));
          break;
        case kDMAObserverSampleTransferred:
          static_cast<iDMASampleTransferredObserver *>(h.observer)->observeDMASampleTransferred(*this, value);
          break;
        case kDMAObserverPause:
          static_cast<iDMAPauseObserver *>(h.observer)->observeDMAPause(*this, value);
          break;
        case kDMAObserverTransferComplete:
          static_cast<iDMATransferCompleteObserver *>(h.observer)->observeDMATransferComplete(*this);
          break;
        case kDMAObserverInterrupt:
          static_cast<iDMAInterruptObserver *>(h.observer)->observeDMAInterrupt(*this);
          break;
      }
    }
  }
  // added and removed log every call past the entry check. held has only the registrations
  // accepted and not yet removed.
  std::vector<tDMAObserverSpecification> added, removed, held;
  std::pair<unsigned int, void *> lastSet{0, nullptr};
  // Zero accepts. Any other value is the status the add or the remove reports.
  int32_t refuseAdd = 0, refuseRemove = 0;
};

// Notices as the callbacks saw them: {channel, kind, value}.
struct tNotice {
  iDMAChannel *channel;
  int kind;
  uint64_t value;
  // Used by EXPECT_EQ when comparing whole notice vectors.
  bool operator==(const tNotice &o) const { return channel == o.channel && kind == o.kind && value == o.value; }
};
std::vector<tNotice> &notices() {
  // A function-local static, built on first use and emptied by DmaFlat's SetUp.
  static std::vector<tNotice> n;
  return n;
}
void onError(iDMAChannel *c, void *context, int32_t status) {
  // kind is the context's int plus a fixed offset per callback. With context 100 that gives error
  // 101, sample 102, pause 103, complete 104 and interrupt 105. The status is sign-extended, so
  // negative values compare equal.
  notices().push_back({c, *static_cast<int *>(context) + 1, uint64_t(int64_t(status))});
}
void onSample(iDMAChannel *c, void *context, uint64_t count) {
  notices().push_back({c, *static_cast<int *>(context) + 2, count});
}
void onPause(iDMAChannel *c, void *context, uint64_t value) {
  notices().push_back({c, *static_cast<int *>(context) + 3, value});
}
void onComplete(iDMAChannel *c, void *context) { notices().push_back({c, *static_cast<int *>(context) + 4, 0}); }
void onInterrupt(iDMAChannel *c, void *context) { notices().push_back({c, *static_cast<int *>(context) + 5, 0}); }

// Adapters' memory: the flags asked for, and failure while set.
std::vector<uint32_t> &adapterFlags() {
  // The flags of each allocation request, in order, including the ones that fail.
  static std::vector<uint32_t> f;
  return f;
}
bool &adapterMemoryFails() {
  static bool fails = false;
  return fails;
}
// Records the flags before it may fail, so a failed allocation still shows in adapterFlags. It
// ignores the flags asked for and uses the tMemAllocationFlags(0) form of operator new.
void *adapterAllocator(size_t size, uint32_t flags) {
  adapterFlags().push_back(flags);
  if (adapterMemoryFails()) return nullptr;
  return operator new(size, tMemAllocationFlags(0));
}

class DmaFlat : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before any adapter is made, so every adapter allocation in DmaFlat passes through
    // adapterAllocator.
    dmaFlatSetAllocator(adapterAllocator);
    adapterFlags().clear();
    adapterMemoryFails() = false;
    notices().clear();
  }
  // Clears the allocator set in SetUp, so it does not reach tests in other fixtures.
  void TearDown() override { dmaFlatSetAllocator(nullptr); }
  tObservedChannel channel_;
  // The base for callback kinds, giving 101 to 105.
  int context_ = 100;
};

TEST_F(DmaFlat, UntypedFormsPassThePointerAndTheKey) {
  int target = 0;
  int32_t status = 0;
  iDMAChannel_setVoid(&channel_, 9, &target, &status);
  EXPECT_EQ(9u, channel_.lastSet.first);
  EXPECT_EQ(&target, channel_.lastSet.second);
  // The stub returns the key plus one, so 10 shows the key 9 reached the channel.
  EXPECT_EQ(reinterpret_cast<void *>(uintptr_t(10)), iDMAChannel_getVoid(&channel_, 9, &status));
}

TEST_F(DmaFlat, EachKindRegistersAnAdapterThatCallsBack) {
  tDMAErrorObserver *error = nullptr;
  tDMASampleTransferredObserver *sample = nullptr;
  tDMAPauseObserver *pause = nullptr;
  tDMATransferCompleteObserver *complete = nullptr;
  tDMAInterruptObserver *interrupt = nullptr;
  tDMAErrorCallbackRecord e{onError, &context_};
  // Sample number 64 with period 0: a one-shot registration, as the next test's cases show.
  tDMASampleTransferredCallbackRecord s{onSample, &context_, 64, 0, 0};
  tDMAPauseCallbackRecord p{onPause, &context_};
  tDMATransferCompleteCallbackRecord t{onComplete, &context_};
  tDMAInterruptCallbackRecord i{onInterrupt, &context_};
  iDMAChannel_addErrorObserver(&channel_, &e, &error, nullptr);
  iDMAChannel_addSampleTransferredObserver(&channel_, &s, &sample, nullptr);
  iDMAChannel_addPauseObserver(&channel_, &p, &pause, nullptr);
  iDMAChannel_addTransferCompleteObserver(&channel_, &t, &complete, nullptr);
  iDMAChannel_addInterruptObserver(&channel_, &i, &interrupt, nullptr);
  ASSERT_TRUE(error && sample && pause && complete && interrupt);
  // Each kind allocates its adapter with the same flags, 5.
  EXPECT_EQ((std::vector<uint32_t>{5, 5, 5, 5, 5}), adapterFlags());
  ASSERT_EQ(5u, channel_.held.size());
  const void *observers[5] = {
      static_cast<iDMAErrorObserver *>(error), static_cast<iDMASampleTransferredObserver *>(sample),
      static_cast<iDMAPauseObserver *>(pause), static_cast<iDMATransferCompleteObserver *>(complete),
      static_cast<iDMAInterruptObserver *>(interrupt)};
  // Held in add order, with kinds 1 to 5 running from error to interrupt.
  for (uint32_t k = 0; k < 5; ++k) {
    EXPECT_EQ(k + 1, channel_.held[k].kind);
    // The stored observer is the adapter's pointer converted to its observer interface, hence the
    // static_casts in the table.
    EXPECT_EQ(observers[k], channel_.held[k].observer);
  }

  channel_.raise(kDMAObserverError, uint64_t(int64_t(-50005)));
  channel_.raise(kDMAObserverSampleTransferred, 64);
  channel_.raise(kDMAObserverPause, 0x100000000ull);
  channel_.raise(kDMAObserverTransferComplete, 0);
  channel_.raise(kDMAObserverInterrupt, 0);
  // Each callback saw the same channel and its own context-plus-offset kind.
  std::vector<tNotice> expect = {{&channel_, 101, uint64_t(int64_t(-50005))},
                                 {&channel_, 102, 64},
                                 {&channel_, 103, 0x100000000ull},
                                 {&channel_, 104, 0},
                                 {&channel_, 105, 0}};
  EXPECT_EQ(expect, notices());

  // Each remove asks with the registration its add made; the
  // channel forgets them all, the adapters go (the leak check sees them
  // otherwise) and the handles are left as they were.
  int32_t status = 0;
  // Only the sample kind passes its record. The other kinds remove with a null record, and their
  // registration is still rebuilt from the handle.
  iDMAChannel_removeErrorObserver(&channel_, nullptr, &error, &status);
  iDMAChannel_removeSampleTransferredObserver(&channel_, &s, &sample, &status);
  iDMAChannel_removePauseObserver(&channel_, nullptr, &pause, &status);
  // A null status pointer is accepted for removal as well.
  iDMAChannel_removeTransferCompleteObserver(&channel_, nullptr, &complete, nullptr);
  iDMAChannel_removeInterruptObserver(&channel_, nullptr, &interrupt, nullptr);
  EXPECT_EQ(0, status);
  EXPECT_TRUE(channel_.held.empty());
  ASSERT_EQ(5u, channel_.removed.size());
  for (uint32_t k = 0; k < 5; ++k) {
    // The registration sent on removal matches the one sent on add, field by field.
    EXPECT_EQ(channel_.added[k].kind, channel_.removed[k].kind);
    EXPECT_EQ(channel_.added[k].sampleNumber, channel_.removed[k].sampleNumber);
    EXPECT_EQ(channel_.added[k].observer, channel_.removed[k].observer);
  }
  // The handle still holds the removed adapter's address. Only the allocation is gone.
  EXPECT_NE(nullptr, error);
}

TEST_F(DmaFlat, SampleObserversAreOneShotOrPeriodic) {
  // For each case: the record's sample number, period and phase, and the registration fields
  // expected from them.
  struct Case {
    uint64_t sampleNumber;
    uint32_t period, phase;
    uint64_t wantSample;
    uint32_t wantPeriod, wantPhase;
  };
  // Period 0 is one-shot: {1000, 0, 7} keeps sample 1000 and drops phase 7 to 0. A nonzero period
  // is periodic: {1000, 16, 3} sends sample 0, period 16, phase 3. All zeros stay zero.
  for (const Case &k : {Case{1000, 0, 7, 1000, 0, 0}, Case{1000, 16, 3, 0, 16, 3}, Case{0, 0, 0, 0, 0, 0}}) {
    tDMASampleTransferredCallbackRecord r{onSample, &context_, k.sampleNumber, k.period, k.phase};
    tDMASampleTransferredObserver *handle = nullptr;
    // Cleared for each case, so index 0 is this case's add and this case's remove.
    channel_.added.clear();
    channel_.removed.clear();
    iDMAChannel_addSampleTransferredObserver(&channel_, &r, &handle, nullptr);
    ASSERT_NE(nullptr, handle);
    ASSERT_EQ(1u, channel_.added.size());
    const tDMAObserverSpecification &registration = channel_.added[0];
    EXPECT_EQ(uint32_t(kDMAObserverSampleTransferred), registration.kind);
    EXPECT_EQ(k.wantSample, registration.sampleNumber);
    EXPECT_EQ(k.wantPeriod, registration.period);
    EXPECT_EQ(k.wantPhase, registration.phase);
    // The removal rebuilds the same fields from the record as the add did.
    iDMAChannel_removeSampleTransferredObserver(&channel_, &r, &handle, nullptr);
    ASSERT_EQ(1u, channel_.removed.size());
    EXPECT_EQ(k.wantSample, channel_.removed[0].sampleNumber);
    EXPECT_EQ(k.wantPeriod, channel_.removed[0].period);
    EXPECT_EQ(k.wantPhase, channel_.removed[0].phase);
  }
}

TEST_F(DmaFlat, FailedAddsLeaveANullHandle) {
  tDMAErrorCallbackRecord e{onError, &context_};
  // Any non-null address, never dereferenced. It shows that each failure overwrites the handle.
  auto *stale = reinterpret_cast<tDMAErrorObserver *>(&context_);

  // An error on entry: the handle is cleared, nothing allocated or asked.
  tDMAErrorObserver *handle = stale;
  int32_t status = -50150;
  iDMAChannel_addErrorObserver(&channel_, &e, &handle, &status);
  EXPECT_EQ(nullptr, handle);
  EXPECT_EQ(-50150, status);
  // Neither the allocator nor the channel was reached, so the entry check comes first.
  EXPECT_TRUE(adapterFlags().empty());
  EXPECT_TRUE(channel_.added.empty());

  // No memory for the adapter: -50352, the channel is not asked.
  adapterMemoryFails() = true;
  handle = stale;
  status = 0;
  iDMAChannel_addErrorObserver(&channel_, &e, &handle, &status);
  EXPECT_EQ(nullptr, handle);
  // The allocator failed, and the channel was never asked.
  EXPECT_EQ(-50352, status);
  EXPECT_TRUE(channel_.added.empty());
  adapterMemoryFails() = false;

  // The channel refuses: its status, a null handle, the adapter freed.
  channel_.refuseAdd = -50403;
  status = 0;
  iDMAChannel_addErrorObserver(&channel_, &e, &handle, &status);
  EXPECT_EQ(nullptr, handle);
  EXPECT_EQ(-50403, status);
  // The channel logged the request but held nothing. The adapter made for it must be freed, which
  // only the leak check sees.
  EXPECT_EQ(1u, channel_.added.size());
  channel_.refuseAdd = 0;

  // No record or no handle to fill: -50004, nothing made.
  adapterFlags().clear();
  status = 0;
  iDMAChannel_addErrorObserver(&channel_, nullptr, &handle, &status);
  EXPECT_EQ(-50004, status);
  status = 0;
  iDMAChannel_addErrorObserver(&channel_, &e, nullptr, &status);
  EXPECT_EQ(-50004, status);
  EXPECT_TRUE(adapterFlags().empty());
}

TEST_F(DmaFlat, AnAdapterGoesOnlyOnceTheChannelForgotIt) {
  tDMAInterruptCallbackRecord i{onInterrupt, &context_};
  tDMAInterruptObserver *handle = nullptr;
  iDMAChannel_addInterruptObserver(&channel_, &i, &handle, nullptr);
  ASSERT_NE(nullptr, handle);

  // A running channel refuses the removal and still raises notices: the
  // adapter must live on and stay in the handle.
  channel_.refuseRemove = -50403;
  int32_t status = 0;
  iDMAChannel_removeInterruptObserver(&channel_, &i, &handle, &status);
  EXPECT_EQ(-50403, status);
  // The same refusal without a status pointer: it is not reported, and the adapter still survives.
  iDMAChannel_removeInterruptObserver(&channel_, &i, &handle, nullptr);
  // The adapter still held by the channel raises the interrupt notice, kind 105.
  channel_.raise(kDMAObserverInterrupt, 0);
  ASSERT_EQ(1u, notices().size());
  EXPECT_EQ(105, notices()[0].kind);

  // An error on entry: the channel is not asked to forget; the adapter stays.
  channel_.refuseRemove = 0;
  status = -50150;
  iDMAChannel_removeInterruptObserver(&channel_, &i, &handle, &status);
  // Nothing was erased, so the channel was not asked to forget.
  EXPECT_EQ(1u, channel_.held.size());
  channel_.raise(kDMAObserverInterrupt, 0);
  EXPECT_EQ(2u, notices().size());

  // Once forgotten it goes (the leak check sees it otherwise).
  status = 0;
  // Now accepted: the channel forgets the observer and the adapter goes.
  iDMAChannel_removeInterruptObserver(&channel_, &i, &handle, &status);
  EXPECT_EQ(0, status);
  EXPECT_TRUE(channel_.held.empty());

  // The channel of a removed device holds no observers and refuses with
  // -50300: the adapter is forgotten all the same and goes.
  iDMAChannel_addInterruptObserver(&channel_, &i, &handle, nullptr);
  ASSERT_NE(nullptr, handle);
  channel_.held.clear();
  channel_.refuseRemove = -50300;
  iDMAChannel_removeInterruptObserver(&channel_, &i, &handle, &status);
  // Unlike -50403, this refusal still frees the adapter. Only the leak check can show it.
  EXPECT_EQ(-50300, status);
}

TEST_F(DmaFlat, RemovingANullHandleStillAsksTheChannel) {
  tDMAPauseObserver *handle = nullptr;
  int32_t status = 0;
  // A null handle still sends a registration of the right kind with a null observer.
  iDMAChannel_removePauseObserver(&channel_, nullptr, &handle, &status);
  // Even without a handle pointer, the channel is asked.
  iDMAChannel_removeErrorObserver(&channel_, nullptr, nullptr, &status);
  ASSERT_EQ(2u, channel_.removed.size());
  EXPECT_EQ(uint32_t(kDMAObserverPause), channel_.removed[0].kind);
  EXPECT_EQ(nullptr, channel_.removed[0].observer);
  EXPECT_EQ(nullptr, channel_.removed[1].observer);
  EXPECT_EQ(0, status);

  // The sample kind rebuilds its registration from the record: without
  // one it cannot, and asks nothing.
  tDMASampleTransferredObserver *sample = nullptr;
  iDMAChannel_removeSampleTransferredObserver(&channel_, nullptr, &sample, &status);
  EXPECT_EQ(-50004, status);
  // No third removal was logged.
  EXPECT_EQ(2u, channel_.removed.size());
}

TEST_F(DmaFlat, AdaptersWithoutACallbackIgnoreNotices) {
  // Adapters built directly with no callback. Each notice must do nothing, and the error adapter's
  // context does not change that.
  tDMAErrorObserver error(nullptr, &context_);
  tDMASampleTransferredObserver sample(nullptr, nullptr);
  tDMAPauseObserver pause(nullptr, nullptr);
  tDMATransferCompleteObserver complete(nullptr, nullptr);
  tDMAInterruptObserver interrupt(nullptr, nullptr);
  error.observeDMAError(channel_, -1);
  sample.observeDMASampleTransferred(channel_, 1);
  pause.observeDMAPause(channel_, 1);
  complete.observeDMATransferComplete(channel_);
  interrupt.observeDMAInterrupt(channel_);
  EXPECT_TRUE(notices().empty());
}

TEST_F(DmaGate, UserChannelsTakeNoObservers) {
  // The user channel refuses every observer: each add ends with a null
  // handle and -50256, with the adapter freed again.
  dmaFlatSetAllocator(adapterAllocator);
  tDMAErrorCallbackRecord e{onError, nullptr};
  tDMAErrorObserver *handle = nullptr;
  int32_t status = 0;
  // The adapter is made, the user channel refuses it with -50256, the adapter is freed and the
  // handle is left null.
  iDMAChannel_addErrorObserver(&channel_, &e, &handle, &status);
  EXPECT_EQ(nullptr, handle);
  EXPECT_EQ(-50256, status);
  // Without a status pointer: nothing reported, nothing registered.
  iDMAChannel_addErrorObserver(&channel_, &e, &handle, nullptr);
  EXPECT_EQ(nullptr, handle);
  dmaFlatSetAllocator(nullptr);
  // The refusal happened without any request reaching the seam.
  EXPECT_TRUE(recorder().records().empty());
}

}  // namespace dmatest
