// The user device tree and devices over the recording seam of the call
// gate: the bytes of every interface-6 request, replies decoded and sent
// again when they outgrow their buffer, one object per handle, observer
// notifications as the kernel sends them, and the flat functions.
#include <string.h>

#include <thread>

#include "device_fixture.h"
#include "qv/pal/user/palMsgQ.h"

namespace {

using namespace devtest;
namespace ev = nQVPAL170::nDeviceEvents;

// Handle for device objects made without asking the kernel; requests for them carry 0x42 in their
// handle word.
constexpr uint32_t kDev = 0x42;

// Table-driven: each row makes one call and expects exactly one recorded request of its method,
// with the listed items, the reply room offered and the copied-data selector.
TEST_F(DeviceTest, RequestsCarryTheHandleFirstAndTheItemsInOrder) {
  tDevice *d = static_cast<tDevice *>(tree()->newDeviceObject(kDev));
  ASSERT_NE(nullptr, d);
  tDevObserverSpecification s32 = observerSpec(2, &s32, 7);
  tDevObserverSpecification s48 = observerSpec(40, &s48);
  s48.attributeKey = 9, s48.subSelector = 40, s48.context = 0x1122334455667788ull;
  tSSBasicString<char> ab;
  ab.assign("ab");
  tSSVector<tDevAddress> addresses;
  addresses.append(tDevAddress{1, 2, 0x300000004ull, 5});
  tSSVector<tDevSignal> signals;
  signals.append(tDevSignal{1, 10});
  signals.append(tDevSignal{2, 11});
  tSSVector<char> chars;
  for (char c : {'a', 'b', 'c'}) chars.append(c);
  tSSDeviceDescriptor descriptor;
  for (size_t i = 0; i < sizeof descriptor; ++i) descriptor.bytes[i] = uint8_t(i);
  // A header of two 32-bit words followed by "hi"; all 10 bytes are sent, preceded by their
  // length. The alignment allows the cast to tDevUserData.
  alignas(tDevUserData) uint8_t record[10] = {1, 0, 0, 0, 2, 0, 0, 0, 'h', 'i'};
  tSSVector<tDevObserverSpecification *> both;
  both.append(&s32);
  both.append(&s48);

  // offered is the reply room the request must offer; items are the expected request bytes.
  struct Row {
    uint32_t method;
    uint32_t offered;
    std::function<void(int32_t *)> call;
    Bytes items;
  };
  auto dev = [] { return Bytes(); };
  uint32_t h = kDev, r = 0;
  // Rules the rows show: a null device or null argument goes as 0xFFFFFFFF; string arguments are
  // sent; specifications go as type, count 1 and 32 or 48 raw bytes; a completion carries no
  // status element; a null user-data record goes as length 0.
  std::vector<Row> rows = {
      {palgate::device::kRemoveDeviceObject, 20, [&](int32_t *s) { tree()->removeDeviceObject(nullptr, s); },
       dev().u32(0xFFFFFFFF).st(0)},
      {palgate::device::kSetDeviceNowAdding, 20, [&](int32_t *s) { tree()->setDeviceNowAdding(5, s); },
       dev().u32(5).st(0)},
      {palgate::device::kDeleteKernelDeviceObject, 24, [&](int32_t *) { tree()->deleteKernelDeviceObject(h, r); },
       dev().u32(kDev).u32(0)},
      {palgate::device::kFindDeviceObjects, 84,
       [&](int32_t *s) { tree()->findDeviceObjects(iDeviceTree::tFindMode(4), d, nullptr, s); },
       dev().u32(4).u32(kDev).u32(0xFFFFFFFF).st(0)},
      {palgate::device::kInsertDeviceObject, 20, [&](int32_t *s) { tree()->insertDeviceObject(d, nullptr, s); },
       dev().u32(kDev).u32(0xFFFFFFFF).st(0)},
      {palgate::device::kNotifyTreeOfObserversCompletion, 20,
       [&](int32_t *) { tree()->notifyTreeOfObserversCompletion(kDev, 2, nullptr); }, dev().u32(kDev).u32(2).noSt()},
      {palgate::device::kSpecificationExistsInKernel, 28,
       [&](int32_t *s) { tree()->specificationExistsInKernel(s32, s); }, dev().u32(2).u32(1).raw(&s32, 32).st(0)},
      {palgate::device::kRemoveObserverFromKernel, 20, [&](int32_t *s) { tree()->_removeObserverFromKernel(s48, s); },
       dev().u32(40).u32(1).raw(&s48, 48).st(0)},
      {palgate::device::kRemoveObserversFromKernel, 20,
       [&](int32_t *s) { tree()->_removeObserversFromKernel(both, s); },
       dev().u32(2).u32(2).u32(1).raw(&s32, 32).u32(40).u32(1).raw(&s48, 48).st(0)},
      {palgate::device::kTreeToString, 2596, [&](int32_t *s) { tree()->toString(ab, s); }, dev().string("ab").st(0)},
      {palgate::device::kBuildFromDeviceDescriptor, 20,
       [&](int32_t *s) { d->buildFromDeviceDescriptor(9, &descriptor, s); },
       dev().u32(kDev).u32(9).u32(1).raw(&descriptor, 712).st(0)},
      {palgate::device::kGetDeviceDescriptor, 740, [&](int32_t *s) { d->getDeviceDescriptor(s); },
       dev().u32(kDev).st(0)},
      {palgate::device::kGetWithoutLock, 28, [&](int32_t *s) { d->getWithoutLock(kDevU32AttrSerialLow, s); },
       dev().u32(kDev).u32(3).st(0)},
      {palgate::device::kGet32Bit, 28, [&](int32_t *s) { d->get(kDevU32AttrSerialLow, s); },
       dev().u32(kDev).u32(3).st(0)},
      {palgate::device::kGetAddress, 164, [&](int32_t *s) { d->get(tDevAttributeAddress(4), s); },
       dev().u32(kDev).u32(4).st(0)},
      {palgate::device::kGetEnumerated, 28, [&](int32_t *s) { d->get(kDevEnumAttrBusType, s); },
       dev().u32(kDev).u32(1).st(0)},
      {palgate::device::kGetSignal, 84, [&](int32_t *s) { d->get(tDevAttributeSignal(6), s); },
       dev().u32(kDev).u32(6).st(0)},
      {palgate::device::kGetString, 2596, [&](int32_t *s) { d->getString(kDevStringAttrSerialIdentifier, ab, s); },
       dev().u32(kDev).u32(5).string("ab").st(0)},
      {palgate::device::kDeviceToString, 2596, [&](int32_t *s) { d->toString(ab, s); },
       dev().u32(kDev).string("ab").st(0)},
      {palgate::device::kKeyToString32Bit, 2596, [&](int32_t *s) { d->toString(kDevU32AttrRevision, ab, s); },
       dev().u32(kDev).u32(8).string("ab").st(0)},
      {palgate::device::kKeyToStringVectorChar, 2596,
       [&](int32_t *s) { d->toString(tDevAttributeVectorChar(8), ab, s); }, dev().u32(kDev).u32(8).string("ab").st(0)},
      {palgate::device::kGetVectorChar, 284, [&](int32_t *s) { d->getVectorChar(tDevAttributeVectorChar(2), s); },
       dev().u32(kDev).u32(2).st(0)},
      {palgate::device::kGetUserData, 172, [&](int32_t *s) { delete[] reinterpret_cast<uint8_t *>(d->_get(7, s)); },
       dev().u32(kDev).u32(7).st(0)},
      {palgate::device::kSet32Bit, 20, [&](int32_t *s) { d->set(kDevU32AttrSerialLow, 0x1234u, s); },
       dev().u32(kDev).u32(3).u32(0x1234).st(0)},
      {palgate::device::kSet64Bit, 20, [&](int32_t *s) { d->set(kDevU64AttrPowerState, uint64_t(0x100000002ull), s); },
       dev().u32(kDev).u32(1).u64(0x100000002ull).st(0)},
      {palgate::device::kSetAddress, 20, [&](int32_t *s) { d->set(tDevAttributeAddress(4), addresses, s); },
       dev().u32(kDev).u32(4).u32(1).raw(addresses.data(), 24).st(0)},
      {palgate::device::kSetEnumerated, 20, [&](int32_t *s) { d->set(kDevEnumAttrBusType, palFourCC(" pci"), s); },
       dev().u32(kDev).u32(1).u32(palFourCC(" pci")).st(0)},
      {palgate::device::kSetSignal, 20, [&](int32_t *s) { d->set(tDevAttributeSignal(6), signals, s); },
       dev().u32(kDev).u32(6).u32(2).u32(1).u32(10).u32(2).u32(11).st(0)},
      {palgate::device::kSetString, 20, [&](int32_t *s) { d->setString(kDevStringAttrSerialIdentifier, ab, s); },
       dev().u32(kDev).u32(5).string("ab").st(0)},
      {palgate::device::kSetVectorChar, 20, [&](int32_t *s) { d->setVectorChar(tDevAttributeVectorChar(2), chars, s); },
       dev().u32(kDev).u32(2).u32(3).raw("abc", 3).st(0)},
      {palgate::device::kSetUserData, 20, [&](int32_t *s) { d->_set(7, reinterpret_cast<tDevUserData *>(record), s); },
       dev().u32(kDev).u32(7).u32(10).raw(record, 10).st(0)},
      {palgate::device::kSetUserData, 20, [&](int32_t *s) { d->_set(7, nullptr, s); },
       dev().u32(kDev).u32(7).u32(0).st(0)},
  };
  // The recorder is cleared per row, so only that row's request is counted.
  for (Row &row : rows) {
    recorder().clear();
    int32_t status = 0;
    row.call(&status);
    std::vector<tGateRecord> got = calls(row.method);
    ASSERT_EQ(1u, got.size()) << "method " << row.method;
    EXPECT_EQ(row.items.bytes, got[0].items) << "method " << row.method;
    EXPECT_EQ(row.offered, got[0].replySize) << "method " << row.method;
    EXPECT_EQ(palgate::kSelectorCallOnCopiedData, got[0].selector) << "method " << row.method;
  }

  // A status that already holds an error sends nothing.
  recorder().clear();
  // A nonzero status on entry sends nothing, makes get return 0 and leaves the status as it was.
  int32_t failed = -50352;
  d->set(kDevU32AttrSerialLow, 1u, &failed);
  EXPECT_EQ(0u, d->get(kDevU32AttrSerialLow, &failed));
  tree()->toString(ab, &failed);
  EXPECT_TRUE(recorder().records().empty());
  EXPECT_EQ(-50352, failed);
}

TEST_F(DeviceTest, RepliesAreDecodedAndLargeOnesArriveAfterOneResend) {
  tDevice *d = static_cast<tDevice *>(tree()->newDeviceObject(kDev));
  std::string dump(3000, 'd');
  dump += "end";
  std::string big(5000, 'b');
  tSSDeviceDescriptor descriptor;
  for (size_t i = 0; i < sizeof descriptor; ++i) descriptor.bytes[i] = uint8_t(i * 7);
  // Scripts replies by method; returning false leaves that method unscripted.
  answer() = [&](const tGateRecord &r, std::vector<uint8_t> &reply) {
    if (r.iface != palgate::kInterfaceDevice) return false;
    tGateReplyBuilder b;
    switch (r.method) {
      case palgate::device::kFindDeviceObjects:  // seventeen devices: more than 84 bytes of reply
        b.u32(17);
        for (uint32_t i = 0; i < 17; ++i) b.u32(0x500 + i);
        b.status(0);
        break;
      case palgate::device::kDeviceToString:
        b.string(dump.c_str()).status(0);
        break;
      case palgate::device::kKeyToString32Bit:
        b.string(big.c_str()).status(0);
        break;
      case palgate::device::kGetDeviceDescriptor:
        b.u32(1).raw(&descriptor, sizeof descriptor).status(0);
        break;
      case palgate::device::kGet32Bit:  // a missing key: the value and a warning in the status
        b.u32(0xABCD).status(50001);
        break;
      case palgate::device::kGetAddress:
        // Two 24-byte address entries; in the second, the first word 5 is read back as space and
        // the last field 8 as count.
        b.u32(2).u32(1).u32(2).u64(3).u64(4).u32(5).u32(6).u64(7).u64(8).status(0);
        break;
      case palgate::device::kGetSignal:
        b.u32(1).u32(1).u32(9).status(0);
        break;
      case palgate::device::kGetVectorChar:
        b.u32(3).raw("xyz", 3).status(0);
        break;
      case palgate::device::kGetUserData: {
        uint8_t rec[11] = {1, 0, 0, 0, 3, 0, 0, 0, 'u', 'v', 'w'};
        // Header words 1 and 3, then "uvw"; the 3 is what data->length reports.
        b.u32(11).block(rec, 11).status(0);
        break;
      }
      default:
        return false;
    }
    reply = b.finish();
    return true;
  };
  int32_t status = 0;
  tSSVector<iDevice *> found = tree()->findDeviceObjects(iDeviceTree::tFindMode(4), nullptr, nullptr, &status);
  ASSERT_EQ(17u, found.size());
  EXPECT_EQ(0, status);
  std::vector<tGateRecord> finds = calls(palgate::device::kFindDeviceObjects);
  // The first reply cannot hold 17 handles and reports the room it needs. The request is sent
  // again once, with identical items and 8 + 4 + 68 + 8 = 88 bytes of room.
  ASSERT_EQ(2u, finds.size());  // exactly one re-send, with the room asked for
  EXPECT_EQ(84u, finds[0].replySize);
  EXPECT_EQ(8u + 4 + 17 * 4 + 8, finds[1].replySize);
  EXPECT_EQ(finds[0].items, finds[1].items);
  EXPECT_EQ(0x510u, found[16]->getMasterObject());
  // A handle already known yields its existing object, not a new one.
  EXPECT_EQ(found[3], tree()->newDeviceObject(0x503));  // the same object for the same handle

  tSSBasicString<char> text;
  d->toString(text, &status);
  EXPECT_EQ(dump, text.c_str());
  ASSERT_EQ(2u, calls(palgate::device::kDeviceToString).size());
  EXPECT_EQ(2596u, calls(palgate::device::kDeviceToString)[0].replySize);
  // 3003 bytes exceed the 2596 offered, but the resend still goes by copied data because it stays
  // under 4096.
  EXPECT_EQ(palgate::kSelectorCallOnCopiedData, calls(palgate::device::kDeviceToString)[1].selector);
  // A reply of more than 4096 bytes travels by address.
  d->toString(kDevU32AttrVendor, text, &status);
  // The 5000-byte reply needs more than 4096, so the resend uses mapped addresses.
  EXPECT_EQ(big, text.c_str());
  ASSERT_EQ(2u, calls(palgate::device::kKeyToString32Bit).size());
  EXPECT_EQ(palgate::kSelectorCallOnMappedAddresses, calls(palgate::device::kKeyToString32Bit)[1].selector);

  tSSDeviceDescriptor *got = d->getDeviceDescriptor(&status);
  // The descriptor is decoded into the device's embedded storage, and that storage is what gets
  // returned.
  ASSERT_EQ(&d->embeddedDescriptor(), got);
  EXPECT_EQ(0, memcmp(&descriptor, got, sizeof descriptor));

  // An unknown key returns the reply's value together with the positive status 50001; the status
  // is reset before the next call.
  EXPECT_EQ(0xABCDu, d->get(tDevAttribute32Bit(99), &status));
  EXPECT_EQ(50001, status);
  status = 0;
  tSSVector<tDevAddress> addresses = d->get(kDevAddressAttrMemory, &status);
  ASSERT_EQ(2u, addresses.size());
  EXPECT_EQ(8u, addresses[1].count);
  EXPECT_EQ(5u, addresses[1].space);
  tSSVector<tDevSignal> signals = d->get(kDevSignalAttrDMAChannels, &status);
  ASSERT_EQ(1u, signals.size());
  EXPECT_EQ(9u, signals[0].number);
  tSSVector<char> chars = d->getVectorChar(kDevVectorAttrSlotPathUniquifier, &status);
  EXPECT_EQ("xyz", std::string(chars.data(), chars.size()));
  tDevUserData *data = d->get(7u, &status);
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(3u, data->length);
  EXPECT_EQ("uvw", std::string(reinterpret_cast<char *>(data->bytes()), 3));
  delete[] reinterpret_cast<uint8_t *>(data);
  // Asked as an OS attribute, the same record comes back without its header, freed as a char
  // array.
  char *os = static_cast<char *>(d->get(tDevAttributeOS(7), &status));  // the data moved to the front
  ASSERT_NE(nullptr, os);
  EXPECT_EQ("uvw", std::string(os, 3));
  delete[] os;
  EXPECT_EQ(0, status);
}

TEST_F(DeviceTest, LargeRequestsTravelByAddress) {
  tDevice *d = static_cast<tDevice *>(tree()->newDeviceObject(kDev));
  // Requests end on a 4-byte boundary: 4096 bytes still go inline, the next
  // size (4100) by address.
  for (auto [count, length, selector] :
       {std::tuple<uint32_t, uint32_t, uint32_t>{4052, 4096, palgate::kSelectorCallOnCopiedData},
        {4053, 4100, palgate::kSelectorCallOnMappedAddresses}}) {
    tSSVector<char> chars;
    ASSERT_TRUE(chars.resize(count));
    recorder().clear();
    int32_t status = 0;
    d->setVectorChar(kDevVectorAttrSlotPathUniquifier, chars, &status);
    ASSERT_EQ(1u, calls(palgate::device::kSetVectorChar).size());
    // 20 bytes of items besides the chars: 4052 chars give 4072, plus 24 is exactly 4096 and goes
    // inline. 4053 chars round up to 4076, giving 4100, which goes by address.
    EXPECT_EQ(length, 24 + calls(palgate::device::kSetVectorChar)[0].items.size());
    EXPECT_EQ(selector, calls(palgate::device::kSetVectorChar)[0].selector);
    EXPECT_EQ(0, status);
  }
}

TEST_F(DeviceTest, BadRepliesGiveClearStatuses) {
  tDevice *d = static_cast<tDevice *>(tree()->newDeviceObject(kDev));
  uint32_t mode = 0;
  answer() = [&](const tGateRecord &r, std::vector<uint8_t> &reply) {
    if (r.iface != palgate::kInterfaceDevice || r.method != palgate::device::kGet32Bit) return false;
    // Each mode returns a differently broken reply to kGet32Bit; the loop below walks modes 0, 1
    // and 2 in order.
    if (mode == 0) reply = tGateReplyBuilder().finish();                // cut after the length word
    if (mode == 1) reply = tGateReplyBuilder(-50101).finish();          // unknown handle
    if (mode == 2) reply = tGateReplyBuilder().u32(5).u32(1).finish();  // status element cut
    return true;
  };
  // Every malformed reply makes get return 0; the cut replies give -50202, the refused handle
  // -50101.
  for (int32_t expected : {-50202, -50101, -50202}) {
    int32_t status = 0;
    EXPECT_EQ(0u, d->get(kDevU32AttrVendor, &status));
    EXPECT_EQ(expected, status) << "reply " << mode;
    ++mode;
  }
  int32_t status = 0;
  // With the transport itself failing, calls report -50202, and making a device through the kernel
  // yields kDevNoHandle or null.
  recorder().failTransport(true);
  EXPECT_EQ(0u, d->getWithoutLock(kDevU32AttrVendor, &status));
  EXPECT_EQ(-50202, status);
  EXPECT_EQ(kDevNoHandle, tree()->newKernelDeviceObject());
  EXPECT_EQ(nullptr, tree()->newDeviceObject());
}

TEST_F(DeviceTest, OneObjectPerHandleAndDeletionFollowsTheKernel) {
  int32_t status = 0;
  iDevice *a = tree()->retrieveDeviceObject(0x77, &status);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(a, tree()->retrieveDeviceObject(0x77, &status));
  // 0xFFFFFFFF is never filed: retrieve fails with -50101 and newDeviceObject returns null.
  EXPECT_EQ(nullptr, tree()->retrieveDeviceObject(0xFFFFFFFF, &status));
  EXPECT_EQ(-50101, status);
  EXPECT_EQ(nullptr, tree()->newDeviceObject(0xFFFFFFFF));

  // The kernel keeps the device: object and pointer stay.
  answer() = [](const tGateRecord &r, std::vector<uint8_t> &reply) {
    if (r.iface != palgate::kInterfaceDevice || r.method != palgate::device::kDeleteKernelDeviceObject) return false;
    // Echoes the handle followed by 0; with this reply the kernel keeps the device, so the object
    // and the caller's pointer both stay.
    reply = tGateReplyBuilder().u32(r.word(0)).u32(0).finish();
    return true;
  };
  iDevice *kept = a;
  tree()->deleteDeviceObject(kept);
  EXPECT_EQ(a, kept);
  EXPECT_EQ(a, tree()->newDeviceObject(0x77));
  // The kernel lets it go: the object goes with it.
  answer() = nullptr;
  // With the default reply, the object is destroyed, the pointer nulled and the handle forgotten.
  tree()->deleteDeviceObject(kept);
  EXPECT_EQ(nullptr, kept);
  EXPECT_EQ(nullptr, tree()->_retrieveDeviceObject(0x77));

  // A device made through the kernel, and one that cannot be filed.
  iDevice *made = tree()->newDeviceObject();
  // A device made without a handle is filed under the handle the kernel gave it.
  ASSERT_NE(nullptr, made);
  EXPECT_EQ(made, tree()->_retrieveDeviceObject(made->getMasterObject()));

  // Keys of user data stop at 0x10000 before anything is sent.
  recorder().clear();
  status = 0;
  // Key 0x10000 is refused with -50003 by both get and set before any request is recorded.
  EXPECT_EQ(nullptr, made->get(0x10000u, &status));
  EXPECT_EQ(-50003, status);
  status = 0;
  made->set(0x10000u, static_cast<const tDevUserData *>(nullptr), &status);
  EXPECT_EQ(-50003, status);
  EXPECT_TRUE(recorder().records().empty());

  status = 0;
  // The two translations are not inverses: "card" maps to 17, but 17 maps back to kDevNotSet with
  // -50003; 13 maps to " usb", which maps to 1. A null status is accepted.
  EXPECT_EQ(17u, tDevice::translateNewBusTypeToOldBusType(palFourCC("card"), &status));
  EXPECT_EQ(kDevNotSet, tDevice::translateOldBusTypeToNewBusType(17, &status));
  EXPECT_EQ(-50003, status);
  status = 0;
  EXPECT_EQ(palFourCC(" usb"), tDevice::translateOldBusTypeToNewBusType(13, &status));
  EXPECT_EQ(1u, tDevice::translateNewBusTypeToOldBusType(palFourCC(" usb"), nullptr));
}

TEST(DeviceTreeStart, FindsTheRootAndFailsWithoutOne) {
  palGateSetSeam(&recorder());
  recorder().clear();
  answer() = nullptr;
  ASSERT_EQ(0, busLoad(reinterpret_cast<void *>(2)));
  // The template asks for bus type 'root', is found by it and goes again.
  std::vector<tGateRecord> sets = calls(palgate::device::kSetEnumerated),
                           finds = calls(palgate::device::kFindDeviceObjects),
                           deletes = calls(palgate::device::kDeleteKernelDeviceObject);
  ASSERT_EQ(1u, sets.size());
  // Start-up sets bus type "root" on a template device, then finds with 3 and the template's
  // handle, then deletes the template. The found root has handle 1.
  EXPECT_EQ(palFourCC("root"), sets[0].word(2));
  ASSERT_EQ(1u, finds.size());
  EXPECT_EQ(3u, finds[0].word(0));
  EXPECT_EQ(sets[0].word(0), finds[0].word(1));
  ASSERT_EQ(1u, deletes.size());
  EXPECT_EQ(sets[0].word(0), deletes[0].word(0));
  auto *m = static_cast<tBusManager *>(iBusManager::getBusManager());
  ASSERT_NE(nullptr, m->getRootDevice());
  EXPECT_EQ(1u, m->getRootDevice()->getMasterObject());
  // A second load while loaded fails with -50105.
  EXPECT_EQ(-50105, busLoad(reinterpret_cast<void *>(2)));
  recorder().clear();
  EXPECT_EQ(0, busUnload(reinterpret_cast<void *>(2)));
  // The stop completes what the process owes and lets the root go.
  ASSERT_EQ(1u, calls(palgate::device::kNotifyTreeOfObserversCompletion).size());
  // Unloading sends one completion for 0xFFFFFFFF and one delete for the root, then drops the
  // manager.
  EXPECT_EQ(0xFFFFFFFFu, calls(palgate::device::kNotifyTreeOfObserversCompletion)[0].word(0));
  EXPECT_EQ(1u, calls(palgate::device::kDeleteKernelDeviceObject).size());
  EXPECT_EQ(nullptr, iBusManager::getBusManager());

  answer() = [](const tGateRecord &r, std::vector<uint8_t> &reply) {
    if (r.iface != palgate::kInterfaceDevice || r.method != palgate::device::kFindDeviceObjects) return false;
    reply = tGateReplyBuilder().u32(0).status(0).finish();
    return true;
  };
  // An empty find leaves no root: loading fails with -50258 and no manager remains.
  EXPECT_EQ(-50258, busLoad(reinterpret_cast<void *>(2)));
  EXPECT_EQ(nullptr, iBusManager::getBusManager());
  answer() = nullptr;
}

// ------------------------------------------------------------ notifications

std::vector<std::pair<int, uint32_t>> gHeard;  // observer id, device handle
std::thread::id gHeardOn;

struct Inserted : ev::iObserverDeviceInserted {
  void notify(iDevice *device, int32_t *) override {
    // Records 2 and the handle; gHeardOn keeps the thread of the latest call.
    gHeard.emplace_back(2, device ? device->getMasterObject() : 0);
    gHeardOn = std::this_thread::get_id();
  }
};
struct Attribute : ev::iObserverDeviceAttributeChanged {
  void notify(iDevice *device, uint64_t context, int32_t *) override {
    gHeard.emplace_back(int(context), device ? device->getMasterObject() : 0);
  }
};

// Takes its own registration back while it is being notified.
struct Leaving : ev::iObserverDeviceInserted {
  tDevObserverSpecification spec{};
  void notify(iDevice *device, int32_t *status) override {
    gHeard.emplace_back(3, device ? device->getMasterObject() : 0);
    // Removal from inside notify must work; the test expects exactly one removal request to
    // result.
    tree()->removeObserver(spec, status);
  }
};

// Feeds a message straight to the dispatcher on the calling thread and returns its status.
int32_t dispatch(const std::vector<uint8_t> &m) { return k2uDispatchHelper(m.data(), uint32_t(m.size())); }

TEST_F(DeviceTest, NotificationsReachTheirObserversAndAreCompleted) {
  gHeard.clear();
  Inserted inserted;
  tDevObserverSpecification s = observerSpec(2, &inserted);
  // The kernel's fromKernel and process values are replaced on arrival: the existence check sends
  // fromKernel 1 and a null process, as local shows.
  s.fromKernel = 0;
  s.process = reinterpret_cast<void *>(0x1234);  // the kernel stamps its own
  // Inserted, then started: an inserted-observer hears both.
  EXPECT_EQ(0, dispatch(notification(0x61, s, {2, 0x61})));
  EXPECT_EQ(0, dispatch(notification(0x61, s, {32, 0x61, 1}, false)));
  EXPECT_EQ((std::vector<std::pair<int, uint32_t>>{{2, 0x61}, {2, 0x61}}), gHeard);
  // Each asked whether the registration stands, then completed.
  std::vector<tGateRecord> asked = calls(palgate::device::kSpecificationExistsInKernel),
                           completed = calls(palgate::device::kNotifyTreeOfObserversCompletion);
  ASSERT_EQ(2u, asked.size());
  tDevObserverSpecification local = s;
  local.fromKernel = 1, local.process = nullptr;
  EXPECT_EQ(Bytes().u32(2).u32(1).raw(&local, 32).st(0).bytes, asked[0].items);
  ASSERT_EQ(2u, completed.size());
  // A completion's items: the handle, 1, then status 0.
  EXPECT_EQ(Bytes().u32(0x61).u32(1).st(0).bytes, completed[1].items);

  // Attribute observers hear their key only.
  gHeard.clear();
  Attribute attribute;
  tDevObserverSpecification a = observerSpec(40, &attribute);
  a.attributeKey = 9, a.subSelector = 40, a.context = 77;
  EXPECT_EQ(0, dispatch(notification(0x62, a, {40, 0x62, 40, 9})));
  EXPECT_EQ(0, dispatch(notification(0x62, a, {40, 0x62, 40, 10})));
  EXPECT_EQ((std::vector<std::pair<int, uint32_t>>{{77, 0x62}}), gHeard);
  a.attributeKey = 11;  // not a key the tree takes observers for
  // Key 11 is refused with -50003 and nobody hears it.
  EXPECT_EQ(-50003, dispatch(notification(0x62, a, {40, 0x62, 40, 11})));
  EXPECT_EQ(1u, gHeard.size());

  // An observer may take itself back while it runs.
  gHeard.clear();
  Leaving leaving;
  leaving.spec = observerSpec(2, &leaving);
  EXPECT_EQ(0, dispatch(notification(0x64, leaving.spec, {2, 0x64})));
  EXPECT_EQ((std::vector<std::pair<int, uint32_t>>{{3, 0x64}}), gHeard);
  EXPECT_EQ(1u, calls(palgate::device::kRemoveObserverFromKernel).size());

  // A registration the kernel no longer has is not run, but completed.
  answer() = [](const tGateRecord &r, std::vector<uint8_t> &reply) {
    // A count of 0 means the registration is gone: its observer is skipped, but the notification
    // is still completed once.
    if (r.iface != palgate::kInterfaceDevice || r.method != palgate::device::kSpecificationExistsInKernel) return false;
    reply = tGateReplyBuilder().u32(0).status(0).finish();
    return true;
  };
  recorder().clear();
  EXPECT_EQ(0, dispatch(notification(0x63, s, {2, 0x63})));
  EXPECT_EQ(1u, gHeard.size());
  EXPECT_EQ(1u, calls(palgate::device::kNotifyTreeOfObserversCompletion).size());
}

TEST_F(DeviceTest, BadNotificationsAreRefusedWithoutHarm) {
  gHeard.clear();
  Inserted inserted;
  tDevObserverSpecification s = observerSpec(2, &inserted);
  std::vector<uint8_t> good = notification(0x71, s, {2, 0x71});
  std::vector<uint8_t> cut(good.begin(), good.begin() + 40);  // inside the specification
  // A message cut inside the specification fails with -50202.
  EXPECT_EQ(-50202, dispatch(cut));
  // Still completed: the kernel counts the notification until then.
  ASSERT_EQ(1u, calls(palgate::device::kNotifyTreeOfObserversCompletion).size());
  EXPECT_EQ(0x71u, calls(palgate::device::kNotifyTreeOfObserversCompletion)[0].word(0));

  recorder().clear();
  std::vector<uint32_t> oversized(10, 2);
  oversized[1] = 0x71;
  // Ten words is too long and one word too short; both give -50005. An unknown message type gives
  // -50003, an unknown observer type -50004. Each of the four is still completed.
  EXPECT_EQ(-50005, dispatch(notification(0x71, s, oversized)));
  EXPECT_EQ(-50005, dispatch(notification(0x71, s, {2})));  // shorter than its memento
  EXPECT_EQ(-50003, dispatch(notification(0x71, s, {50, 0x71})));
  tDevObserverSpecification unknown = observerSpec(3, &inserted);
  EXPECT_EQ(-50004, dispatch(notification(0x71, unknown, {2, 0x71})));
  EXPECT_EQ(4u, calls(palgate::device::kNotifyTreeOfObserversCompletion).size());
  // No device: nothing to complete (0xFFFFFFFF would complete them all).
  recorder().clear();
  // Handle 0xFFFFFFFF is refused with -50101 and nothing is completed.
  EXPECT_EQ(-50101, dispatch(notification(0xFFFFFFFF, s, {2, 0xFFFFFFFF})));
  EXPECT_TRUE(calls(palgate::device::kNotifyTreeOfObserversCompletion).empty());
  EXPECT_TRUE(gHeard.empty());
}

// ------------------------------------------------ storage and marshalling

// An accessor over a fixed list of items; the one at failIndex reports an
// error of its own. Every call is noted as (index, operation).
struct ListAccessor : tDevStorageAccessor {
  // Only retrieve calls for indexes 0 to 2 yield items, keyed 0x100 + index with one byte 'a' +
  // index. The failIndex item also sets its own status to -50000.
  tDevUserData *access(tDevice *, uint32_t index, uint32_t &key, int32_t &itemStatus, uint32_t operation) override {
    calls.push_back({index, operation});
    if (operation != kRetrieveItem || index >= 3) return nullptr;
    key = 0x100 + index;
    if (index == failIndex) itemStatus = -50000;
    auto *bytes = new uint8_t[sizeof(tDevUserData) + 1];
    tDevUserData head{0, 1};
    memcpy(bytes, &head, sizeof head);
    bytes[sizeof head] = uint8_t('a' + index);
    return reinterpret_cast<tDevUserData *>(bytes);
  }
  ~ListAccessor() override { ++*destroyed; }
  std::vector<std::pair<uint32_t, uint32_t>> calls;
  uint32_t failIndex = 1;
  int *destroyed;
  explicit ListAccessor(int *d) : destroyed(d) {}
};

// retrieveAll asks indexes 0 to 3 with operation 10 until index 3 returns null, then calls index 3
// with operation 12. The failed item 1 is left out of the linked list.
TEST_F(DeviceTest, StorageAccessorRetrievesEveryGoodItemThenEndsTheEnumeration) {
  int destroyed = 0;
  auto *accessor = new ListAccessor(&destroyed);
  auto *d = static_cast<tDevice *>(tree()->newDeviceObject(kDev));
  int32_t s = 0;
  tDevStorageItem *items = accessor->retrieveAll(d, &s);
  EXPECT_EQ(0, s);
  std::vector<std::pair<uint32_t, char>> got;
  for (tDevStorageItem *i = items; i; i = i->next) got.push_back({i->key, char(i->data->bytes()[0])});
  EXPECT_EQ((std::vector<std::pair<uint32_t, char>>{{0x100, 'a'}, {0x102, 'c'}}), got);  // item 1 failed
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0, 10}, {1, 10}, {2, 10}, {3, 10}, {3, 12}}), accessor->calls);
  devFreeStorageItems(items);
  // devFreeStorageItems frees the list and nulls the caller's pointer.
  EXPECT_EQ(nullptr, items);

  accessor->calls.clear();
  EXPECT_EQ(nullptr, accessor->retrieveAll(nullptr, &s));
  // A null device fails with -50004; that status then stops the next call before the accessor is
  // asked.
  EXPECT_EQ(-50004, s);
  EXPECT_EQ(nullptr, accessor->retrieveAll(d, &s));  // an earlier error: not asked
  EXPECT_TRUE(accessor->calls.empty());
  devDeleteDevStorageAccessor(accessor);
  devDeleteDevStorageAccessor(nullptr);
  // The accessor is destroyed exactly once; a null argument does nothing.
  EXPECT_EQ(1, destroyed);
}

TEST_F(DeviceTest, SpecificationsMarshalAndAreReadInPlace) {
  Inserted inserted;
  tDevObserverSpecification s32 = observerSpec(2, &inserted, 7);
  tDevObserverSpecification s48 = observerSpec(41, &inserted);
  s48.attributeKey = 9, s48.context = 0x1122334455667788ull;
  for (tDevObserverSpecification *spec : {&s32, &s48}) {
    spec->fromKernel = 0;
    spec->process = reinterpret_cast<void *>(uintptr_t(0x5000));
    // Type 2 uses the 32-byte record, the other kinds here the 48-byte one.
    uint32_t size = spec->type == 2 ? 32 : 48;
    int32_t ws = 0;
    alignas(8) uint8_t buffer[128] = {};
    // The writer leaves 8 bytes of room ahead of the items, so the specification begins at offset
    // 8.
    tGrowableBufferWriter w(buffer, sizeof buffer, 8, &ws);
    _marshalltDevObserverSpecification(w, *spec, &ws);
    w.u32(0xABCD);  // what follows the specification
    ASSERT_EQ(0, ws);
    EXPECT_EQ(Bytes().u32(spec->type).u32(1).raw(spec, size).u32(0xABCD).bytes,
              std::vector<uint8_t>(w.data() + 8, w.data() + w.length()));

    int32_t rs = 0;
    tGrowableBufferReader r(w.data(), w.length(), &rs);
    tDevObserverSpecification *in = _unMarshalltDevObserverSpecificationPointerNoNeedToDelete(r, &rs);
    ASSERT_EQ(0, rs);
    // The reader returns a pointer into the buffer itself, just past the type and count words,
    // having rewritten fromKernel to 1 and process to null in place.
    ASSERT_EQ(reinterpret_cast<tDevObserverSpecification *>(w.data() + 16), in);  // in place, after type and count
    tDevObserverSpecification read{};
    memcpy(&read, in, size);
    EXPECT_EQ(1u, read.fromKernel);
    EXPECT_EQ(nullptr, read.process);
    EXPECT_EQ(spec->observer, read.observer);
    EXPECT_EQ(spec->pattern, read.pattern);
    // A 32-byte record has no context, so it reads as 0; e.g. s32's context is dropped and s48's
    // is kept.
    EXPECT_EQ(spec->context * (size == 48), read.context);
    EXPECT_EQ(0xABCDu, r.u32());

    tDevObserverSpecification *copy = makeCopyOfObserverSpecification(spec, &rs);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(0, memcmp(copy, spec, size));
    // The copy takes only the record's own size, so a 32-byte kind's context stays 0.
    EXPECT_EQ(size == 48 ? spec->context : 0u, copy->context);  // 32-byte kinds copy 32 bytes
    delete copy;
  }

  // Count 0 or a type without a record: null, both words read, nothing
  // written.
  for (uint32_t type : {2u, 3u}) {
    // A count of 0 for type 2, or type 3 with count 1, yields null with status 0. Both words are
    // consumed and the buffer is left unchanged.
    int32_t ws = 0;
    alignas(8) uint8_t buffer[128] = {};
    tGrowableBufferWriter w(buffer, sizeof buffer, 8, &ws);
    w.u32(type);
    w.u32(type == 2 ? 0 : 1);
    w.raw(&s32, 32);
    std::vector<uint8_t> before(w.data(), w.data() + w.length());
    int32_t rs = 0;
    tGrowableBufferReader r(w.data(), w.length(), &rs);
    EXPECT_EQ(nullptr, _unMarshalltDevObserverSpecificationPointerNoNeedToDelete(r, &rs));
    EXPECT_EQ(0, rs);
    EXPECT_EQ(before, std::vector<uint8_t>(w.data(), w.data() + w.length()));
    EXPECT_EQ(s32.type, r.u32());  // the record's first word is next
  }
}

// ------------------------------------------------------------ flat functions

TEST_F(DeviceTest, FlatFunctionsConvertListsAndStrings) {
  iDeviceTree *t = iDeviceTree_getDeviceTree();
  ASSERT_EQ(tree(), t);
  iDevice *d = tree()->newDeviceObject(kDev);
  std::string longText = "a string longer than eight characters";
  answer() = [&](const tGateRecord &r, std::vector<uint8_t> &reply) {
    if (r.iface != palgate::kInterfaceDevice) return false;
    tGateReplyBuilder b;
    if (r.method == palgate::device::kGetSignal)
      b.u32(0).status(0);  // no signals
    else if (r.method == palgate::device::kFindDeviceObjects)
      b.u32(0).status(0);  // nothing found
    else if (r.method == palgate::device::kDeviceToString)
      b.string("dump text").status(0);
    else if (r.method == palgate::device::kGetString)
      b.string(longText.c_str()).status(0);
    else if (r.method == palgate::device::kGetAddress)
      b.u32(1).u32(1).u32(2).u64(3).u64(4).status(0);
    else
      return false;
    reply = b.finish();
    return true;
  };
  int32_t status = 0;
  tDevSignalList *signals = iDevice_getSignal(d, kDevSignalAttrDMAChannels, &status);
  ASSERT_NE(nullptr, signals);
  EXPECT_EQ(0u, signals->count);
  // Flat lists are byte arrays and are freed with delete[] as uint8_t.
  delete[] reinterpret_cast<uint8_t *>(signals);
  tDevDeviceList *found = iDeviceTree_findDeviceObjects(t, iDeviceTree::tFindMode(4), nullptr, nullptr, &status);
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(0u, found->count);
  delete[] reinterpret_cast<uint8_t *>(found);
  tDevAddressList *addresses = iDevice_getAddress(d, kDevAddressAttrMemory, &status);
  ASSERT_NE(nullptr, addresses);
  ASSERT_EQ(1u, addresses->count);
  // Entries begin at offset 8, after the count.
  EXPECT_EQ(8u, offsetof(tDevAddressList, entries));
  EXPECT_EQ(4u, addresses->entries[0].count);
  delete[] reinterpret_cast<uint8_t *>(addresses);

  uint32_t size = 0;
  // "dump text" is 9 characters, so 10 with its terminator.
  iDevice_toString(d, nullptr, &size, &status);  // the size it needs, nothing copied
  EXPECT_EQ(10u, size);
  char small[5];
  size = sizeof small;
  // A 5-byte buffer gets 4 characters and the terminator; size still reports the full 10.
  iDevice_toString(d, small, &size, &status);
  EXPECT_STREQ("dump", small);
  EXPECT_EQ(10u, size);
  size = 4;
  // A null buffer together with a nonzero size is refused with -50004.
  iDevice_toString(d, nullptr, &size, &status);
  EXPECT_EQ(-50004, status);

  status = 0;
  char *text = iDevice_getString(d, kDevStringAttrStored1, &status);
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(longText, text);
  delete[] text;

  recorder().clear();
  // A null list is refused with -50004 before anything is sent.
  iDevice_setSignal(d, kDevSignalAttrDMAChannels, nullptr, &status);
  EXPECT_EQ(-50004, status);
  EXPECT_TRUE(recorder().records().empty());
  status = 0;
  // A count word followed by two 8-byte signals; the second is written through a pointer offset
  // past the count.
  alignas(tDevSignalList) uint8_t room[4 + 2 * 8];
  auto *list = reinterpret_cast<tDevSignalList *>(room);
  list->count = 2;
  list->entries[0] = tDevSignal{1, 3};
  reinterpret_cast<tDevSignal *>(room + 4)[1] = tDevSignal{1, 4};
  iDevice_setSignal(d, tDevAttributeSignal(6), list, &status);
  ASSERT_EQ(1u, calls(palgate::device::kSetSignal).size());
  // Sent as the count 2, then the two words of each signal in order.
  EXPECT_EQ(Bytes().u32(kDev).u32(6).u32(2).u32(1).u32(3).u32(1).u32(4).st(0).bytes,
            calls(palgate::device::kSetSignal)[0].items);
  EXPECT_EQ(kDev, iDevice_getMasterObject(d));
}

}  // namespace
