// Type validation of expert bags: one table of bags and their verdicts.
#include <gtest/gtest.h>

#include <functional>

#include <qv/testing/fixtures/syscfg/helpers.h>
#include "SysFrameworkLocal.h"

using testing_syscfg::Bag;
using testing_syscfg::Str;

namespace {

using Fill = std::function<void(IztSysPropertyBag*)>;

// The least an expert's bag needs: one expert entry.
void minimal(IztSysPropertyBag* b) {
  // The count is set as a signed integer. The "count as unsigned" case shows an unsigned count is
  // rejected with ZT_E_WRONG_TYPE, and dropping the weight gives ZT_E_NO_TAG.
  b->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 1);
  b->SetStringProperty(ztSysAttrTag_DriverItemName0, L"dev0");
  b->SetIntegerProperty(ztSysAttrTag_DriverWeight0, 0);
}

// A device on a bus with its common tags, at a property version.
Fill device(unsigned bus, unsigned version) {
  // Captures bus and version by value, so the returned Fill stays usable after device returns and
  // can be stored in the case table.
  return [=](IztSysPropertyBag* b) {
    minimal(b);
    // Tag 0x1037000 carries the version argument. The serial cases show the verdict turning on it:
    // 0x4FFFF passes and 0x50000 reports a missing tag.
    b->SetUnsignedIntegerProperty(0x1037000, version);
    b->SetBooleanProperty(0x1001000, 1);
    b->SetStringProperty(0x1004000, L"Vendor");
    b->SetStringProperty(0x1006000, L"Model");
    b->SetBooleanProperty(0x1008000, 0);
    b->SetUnsignedIntegerProperty(0x1002000, bus);
    b->SetStringProperty(0x1007000, L"SN1");
  };
}

// The PXI slot and resource tags a PXI device needs.
void pxiTags(IztSysPropertyBag* b) {
  // Each of the five unsigned tags is set to 1.
  for (unsigned t : {0x1003000u, 0x1005000u, 0x1018000u, 0x1019000u, 0x101a000u}) b->SetUnsignedIntegerProperty(t, 1);
  b->SetIntegerProperty(0x100b000, 0);
  b->SetStringProperty(0x100a000, L"PXI0");
}

// Runs base before more, so more adds to the bag and may overwrite tags that base already set.
Fill plus(Fill base, Fill more) {
  return [=](IztSysPropertyBag* b) {
    base(b);
    more(b);
  };
}

}  // namespace

// Every case fills a fresh Bag and validates it against the same plugin; SCOPED_TRACE tags a
// failed expectation with the case's label.
TEST(Validate, TableOfBags) {
  const struct {
    const char* what;
    Fill fill;
    HRESULT expect;
  } cases[] = {
      {"entry without its weight", [](IztSysPropertyBag* b) {
         b->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 1);
         b->SetStringProperty(ztSysAttrTag_DriverItemName0, L"dev0");
       }, ZT_E_NO_TAG},
      {"minimal", minimal, S_OK},
      {"count as unsigned", [](IztSysPropertyBag* b) {
         b->SetUnsignedIntegerProperty(ztSysAttrTag_NumberOfDrivers, 1);
         b->SetStringProperty(ztSysAttrTag_DriverItemName0, L"dev0");
       }, ZT_E_WRONG_TYPE},
      {"tcpip without host", device(6, 0x10000), ZT_E_NO_TAG},
      {"tcpip with no address", plus(device(6, 0x10000), [](IztSysPropertyBag* b) {
         b->SetStringProperty(0x1025000, L"host");
         b->SetIntegerProperty(0x102b000, 0);
       }), E_FAIL},
      {"tcpip with one address", plus(device(6, 0x10000), [](IztSysPropertyBag* b) {
         b->SetStringProperty(0x1025000, L"host");
         b->SetIntegerProperty(0x102b000, 1);
         b->SetStringProperty(0x102c000, L"127.0.0.1");
       }), S_OK},
      {"pxi v1 gets defaults", plus(device(1, 0x10000), pxiTags), S_OK},
      {"pxi v2 needs 0x1030000", plus(device(1, 0x20000), pxiTags), ZT_E_NO_TAG},
      {"serial before 0x50000", device(5, 0x4FFFF), S_OK},
      {"serial from 0x50000", device(5, 0x50000), ZT_E_NO_TAG},
      {"bus 13 needs 0x100a000 without device", [](IztSysPropertyBag* b) {
         minimal(b);
         b->SetUnsignedIntegerProperty(0x1002000, 13);
       }, ZT_E_NO_TAG},
      {"indexed tag without base, v 0x140000", [](IztSysPropertyBag* b) {
         minimal(b);
         b->SetUnsignedIntegerProperty(0x1037000, 0x140000);
         b->SetStringProperty(0x1043001, L"x");
       }, ZT_E_WRONG_TYPE},
      {"indexed tag without base, v 0x13FFFF", [](IztSysPropertyBag* b) {
         minimal(b);
         b->SetUnsignedIntegerProperty(0x1037000, 0x13FFFF);
         b->SetStringProperty(0x1043001, L"x");
       }, S_OK},
      {"wrong 0x1052000 without services", [](IztSysPropertyBag* b) {
         minimal(b);
         b->SetIntegerProperty(0x1052000, 3);
       }, S_OK},
      {"wrong 0x1052000 with services", [](IztSysPropertyBag* b) {
         minimal(b);
         b->SetIntegerProperty(0x1039000, 0);
         b->SetIntegerProperty(0x1052000, 3);
       }, ZT_E_WRONG_TYPE},
      {"service flag with no entries", [](IztSysPropertyBag* b) {
         minimal(b);
         b->SetBooleanProperty(0x1038000, 1);
         b->SetIntegerProperty(0x1039000, 0);
       }, E_FAIL},
  };
  // The plugin's cache name is what validation writes as the expert name, as DefaultsAreFilled
  // checks.
  PluginData plugin(WideString(L"/x/lib.so"), WideString(L"f"), AbsTime());
  plugin.cache.name = WideString(L"fake");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bag b;
    c.fill(b);
    EXPECT_EQ(SysFrameworkLocal::ValidatePropertyTypes(&plugin, b), c.expect);
  }
}

// Validation also writes defaults into the bag it accepts. The starting values 7 and a nonzero
// GUID make each check fail unless the getter overwrote them.
TEST(Validate, DefaultsAreFilled) {
  PluginData plugin(WideString(L"/x/lib.so"), WideString(L"f"), AbsTime());
  plugin.cache.name = WideString(L"fake");
  Bag b;
  minimal(b);
  ASSERT_EQ(SysFrameworkLocal::ValidatePropertyTypes(&plugin, b), S_OK);
  unsigned u = 0;
  // u stays 0 if the getter fails, so this expectation also catches a missing version.
  b->GetUnsignedIntegerProperty(0x1037000, &u);
  EXPECT_EQ(u, 0x10000u);
  for (unsigned tag : {0x1001000u, 0x1028000u, 0x1038000u, 0x1009000u, 0x1020000u, 0x1054000u}) {
    int v = 7;
    EXPECT_EQ(b->GetBooleanProperty(tag, &v), S_OK) << std::hex << tag;
    EXPECT_EQ(v, 0);
  }
  EXPECT_EQ(Str(b, ztSysAttrTag_DriverExpertName0), L"fake");
  EXPECT_EQ(Str(b, ztSysAttrTag_DriverUserAlias0), L"");
  GUID g{1, 0, 0, {}};
  EXPECT_EQ(b->GetGuidProperty(ztSysAttrTag_DriverGuid0, &g), S_OK);
  EXPECT_TRUE(IsEqualGUID(g, GUID{}));
  // A PXI device of version 1 gets -1 in the four slot numbers.
  Bag pxi;
  plus(device(1, 0x10000), pxiTags)(pxi);
  ASSERT_EQ(SysFrameworkLocal::ValidatePropertyTypes(&plugin, pxi), S_OK);
  for (unsigned tag : {0x1030000u, 0x1031000u, 0x1032000u, 0x1048000u}) {
    int v = 0;
    pxi->GetIntegerProperty(tag, &v);
    EXPECT_EQ(v, -1) << std::hex << tag;
  }
}
