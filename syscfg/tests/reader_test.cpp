/*
 * Exercises XmlResponseParser, which reads a SysCfgCore_Results document into an HRESULT and the
 * parser's Data(): result fields, a current property bag, bags for a target collection, expert
 * infos, import results and URIs. Each test sets up a parser (target collection, collection
 * element name, target URL, starting version) before parsing. It then builds a document with
 * root() and feeds it through a parse() overload. Afterwards it inspects Data() or the returned
 * code. The table test feeds malformed, truncated and byte-flipped documents. The round-trip test
 * serializes a bag with CztSerializeHelper and compares what is read back.
 */
#include "qv/syscfg/XmlResponse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include <qv/testing/fixtures/syscfg/helpers.h>
#include "qv/syscfg/Collection.h"
#include "qv/syscfg/ImportResult.h"
#include "qv/syscfg/Serialize.h"

using qv::dsc::WideString;
using testing_syscfg::Bag;
using testing_syscfg::Str;
using testing_syscfg::PinnedTZ;
using testing_syscfg::W;

namespace {

// Passes the bytes with an explicit size, so a document with embedded NUL bytes or one cut
// mid-character still reaches the parser whole.
HRESULT parse(XmlResponseParser& p, const std::string& doc) { return p.ParseXmlResponse(doc.data(), doc.size()); }

// Builds a fresh parser on every call, so nothing from one document carries into the next. The
// version given here can be replaced by a version attribute on the root.
HRESULT parse(const std::string& doc, const wchar_t* version = L"00010000") {
  XmlResponseParser p{WideString(version)};
  return parse(p, doc);
}

// The default hr='0' makes the root itself report success, so the returned code reflects only what
// the body does.
std::string root(const std::string& body, const char* attrs = "hr='0'") {
  return std::string("<SysCfgCore_Results ") + attrs + ">" + body + "</SysCfgCore_Results>";
}

// Converts the serializer's wide-character output into UTF-8 bytes, the form the parser reads.
std::string utf8(const WideString& s) {
  qv::dsc::Utf8String u = CztSerializeHelper::FormBytes(s);
  return std::string(reinterpret_cast<const char*>(u.c_str()), u.length());
}

// Lists a bag's tags in enumeration order: all properties, or with changed set only the marked
// ones, which needs IztSysPropertyBag2. Tags are read one per Next call until it stops returning
// S_OK; a null enumerator gives an empty list.
std::vector<unsigned> tags(IztSysPropertyBag* bag, bool changed) {
  IztSysEnumPropertyTag* e = nullptr;
  if (changed) {
    IztSysPropertyBag2* b2 = nullptr;
    bag->QueryInterface(IID_IztSysPropertyBag2, reinterpret_cast<void**>(&b2));
    b2->EnumChangedTags(&e);
    b2->Release();
  } else {
    bag->EnumProperties(&e);
  }
  std::vector<unsigned> v;
  unsigned t;
  while (e && e->Next(1, &t, nullptr) == S_OK) v.push_back(t);
  QvSafeRelease(e);
  return v;
}

// Same tags, types, values (by their texts) and changed marks.
void expectEqualBags(IztSysPropertyBag* a, IztSysPropertyBag* b) {
  // ASSERT, so the per-tag loop below runs only when both bags hold exactly the same tags.
  ASSERT_EQ(tags(a, false), tags(b, false));
  EXPECT_EQ(tags(a, true), tags(b, true));
  for (unsigned t : tags(a, false)) {
    ztSysAttributeType ta, tb;
    a->GetPropertyType(t, &ta);
    b->GetPropertyType(t, &tb);
    ASSERT_EQ(ta, tb) << std::hex << t;
    // Comparing the text forms lets one check cover every property type, including doubles and
    // timestamps.
    EXPECT_EQ(W(PropertyValueToString(a, t, ta)), W(PropertyValueToString(b, t, tb))) << std::hex << t;
  }
}

}  // namespace

TEST(XmlReader, ResultCodes) {
  // The hr attribute is read as hexadecimal and becomes the parse result. A root with no hr yields
  // S_OK. An empty document, or one whose element is not the root, yields S_FALSE.
  EXPECT_EQ(parse("<SysCfgCore_Results hr='80040391'/>"), static_cast<HRESULT>(0x80040391));
  EXPECT_EQ(parse("<SysCfgCore_Results/>"), S_OK);
  EXPECT_EQ(parse("<Other hr='5'/>"), S_FALSE);
  EXPECT_EQ(parse(""), S_FALSE);
  // An entity declaration stops the parse before anything is read.
  EXPECT_EQ(parse("<!DOCTYPE r [<!ENTITY e 'x'>]><SysCfgCore_Results hr='0'/>"), S_FALSE);
  // Also S_FALSE when one entity is defined in terms of another; no entity is ever expanded.
  EXPECT_EQ(parse("<!DOCTYPE r [<!ENTITY a 'aaaa'><!ENTITY b '&a;&a;&a;&a;'>]><r>&b;</r>"), S_FALSE);

  XmlResponseParser p{WideString(L"00010000")};
  // hr='1' is the value of S_FALSE, so the expected code comes from the attribute, not a failure.
  // The version attribute replaces the constructor's, and the Unknown element is skipped along
  // with its child.
  ASSERT_EQ(parse(p, root("<DetailedResult>d&amp;\xC3\xA9</DetailedResult><RenameAliasResult conflictExisted='1'/>"
                          "<PersistChanges requiresRestart='1'/><NotificationContext context='ctx'/>"
                          "<NotifyReason reason='3'/><CheckFirmwareResult state='FFFFFFFF' percentComplete='32'/>"
                          "<DeleteResult otherItemsDeleted='1'/><Unknown><Nested/></Unknown>",
                          "hr='1' version='00010001'")),
            S_FALSE);
  auto& d = p.Data();
  // &amp; is unescaped and the UTF-8 bytes decode to é.
  EXPECT_EQ(W(d.detailedResult), L"d&é");
  EXPECT_EQ(d.conflictExisted, 1u);
  EXPECT_EQ(d.requiresRestart, 1u);
  EXPECT_EQ(W(d.notificationContext), L"ctx");
  EXPECT_EQ(d.notifyReason, 3u);
  // state is hexadecimal read into a signed field, so FFFFFFFF becomes -1. percentComplete is
  // hexadecimal too, so '32' gives 0x32 = 50.
  EXPECT_EQ(d.firmwareState, -1);
  EXPECT_EQ(d.percentComplete, 0x32);
  EXPECT_EQ(d.otherItemsDeleted, 1u);
  EXPECT_EQ(W(p.Version()), L"00010001");
}

TEST(XmlReader, BagsExpertsAndMarks) {
  CQVComObject<PropertyBagCollection>* c;
  ASSERT_EQ(PropertyBagCollection::Create(nullptr, &c), S_OK);
  XmlResponseParser p{WideString(L"00010000")};
  // Bags inside an element named PropertyBags go to c. Bags anywhere else, even nested in another
  // element, become Data().currentBag.
  p.SetTargetCollection(c);
  p.SetCollectionElementName("PropertyBags");
  const std::string doc = root(
      "<PropertyBags>"
      "<PropertyBag><Property tag='101D000' type='6'>one</Property></PropertyBag>"
      "<PropertyBag><Property tag='101D000' type='6' changed='1'>two</Property>"
      "<Property tag='5' type='2' changed='0'>-7</Property></PropertyBag>"
      "</PropertyBags>"
      "<Elsewhere><PropertyBag><Property tag='1' type='6'>first single</Property></PropertyBag></Elsewhere>"
      "<PropertyBag><Property tag='1' type='1'>1</Property><Property tag='2' type='4'>1.#INF00</Property>"
      "<Property tag='3' type='4'>nan</Property><Property tag='4' type='5'>{12345678-9ABC-DEF0-0102-030405060708}"
      "</Property><Property tag='6' type='5'>not a guid</Property><Property tag='7' type='3'>4294967295</Property>"
      "</PropertyBag>"
      "<ExpertInfo productID='{9C257614-172D-4D5D-81BB-3D4F72BD30A4}' productDisplayName='A &amp; B' "
      "productVersion='2' programmaticName='qv-visa'/><ExpertInfo programmaticName='x'/>");
  ASSERT_EQ(parse(p, doc), S_OK);
  IztSysPropertyBag* bags[3];
  unsigned n = 0;
  c->Reset();
  // Asking for three while only two are expected shows that the bag under Elsewhere never reached
  // the collection.
  c->Next(3, bags, &n);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(Str(bags[0], 0x101d000), L"one");
  // changed='1' marks a tag; a missing or '0' attribute leaves it unmarked. So the first bag has
  // no marks and the second only 0x101d000 (tags are hexadecimal).
  EXPECT_EQ(tags(bags[0], true), std::vector<unsigned>{});
  EXPECT_EQ(tags(bags[1], true), std::vector<unsigned>{0x101d000});
  // Each bag returned by Next carries a reference that the test must release, and the collection's
  // own reference is released after them.
  for (unsigned i = 0; i < n; ++i) bags[i]->Release();
  static_cast<IztSysPropertyBagCollection4*>(c)->Release();

  IztSysPropertyBag2* single = p.Data().currentBag;  // the last one read wins
  ASSERT_NE(single, nullptr);
  int b = 0;
  single->GetBooleanProperty(1, &b);
  EXPECT_EQ(b, 1);
  double d = 0;
  single->GetDoubleProperty(2, &d);
  // The text 1.#INF00 is read as positive infinity and nan as a NaN.
  EXPECT_TRUE(std::isinf(d) && d > 0);
  single->GetDoubleProperty(3, &d);
  EXPECT_TRUE(std::isnan(d));
  GUID g{};
  single->GetGuidProperty(6, &g);
  // A GUID text that does not parse leaves the property equal to GUID{} instead of failing the
  // document.
  EXPECT_TRUE(IsEqualGUID(g, GUID{}));
  unsigned u = 0;
  single->GetUnsignedIntegerProperty(7, &u);
  // The largest 32-bit unsigned value is accepted for type 3.
  EXPECT_EQ(u, 4294967295u);

  ASSERT_EQ(p.Data().experts.size(), 2u);
  CqvBStr name;
  p.Data().experts.front()->GetProductDisplayName(&name);
  // Attribute values are unescaped too: A &amp; B reads back as A & B.
  EXPECT_STREQ(static_cast<wchar_t*>(name), L"A & B");
  p.Data().experts.front()->GetProductID(&g);
  // The productID text is expected to parse to IID_IztSysExpertInfo.
  EXPECT_TRUE(IsEqualGUID(g, IID_IztSysExpertInfo));

  // A collection bag with no collection to go to.
  XmlResponseParser q{WideString(L"00010000")};
  q.SetCollectionElementName("PropertyBags");
  // With no SetTargetCollection, a bag inside the collection element fails the whole parse with
  // E_FAIL.
  EXPECT_EQ(parse(q, root("<PropertyBags><PropertyBag/></PropertyBags>")), E_FAIL);
}

TEST(XmlReader, TimestampsByVersion) {
  // Held for the whole test: the 00010000 form below is read as local calendar fields, whose
  // conversion to UTC depends on the time zone.
  PinnedTZ tz;
  const std::string words = root("<PropertyBag><Property tag='1' type='7'>0 0 100 0</Property></PropertyBag>");
  EXPECT_EQ(parse(words, L"00010000"), E_FAIL);  // expects six decimal fields
  XmlResponseParser p{WideString(L"00010001")};
  // In the 00010001 form the words are hexadecimal, so 100 gives 0x100 = 256 seconds with a zero
  // fraction.
  ASSERT_EQ(parse(p, words), S_OK);
  ztSysAttrTimestampUTC t;
  ASSERT_EQ(p.Data().currentBag->GetTimestampPropertyUTC(1, &t), S_OK);
  EXPECT_EQ(TimestampSeconds(t), 256);
  EXPECT_EQ(TimestampFraction(t), 0u);

  // The root's version decides: local calendar fields in 00010000.
  XmlResponseParser q{WideString(L"00010001")};
  // The parser starts at 00010001, but the root attribute switches it to six decimal calendar
  // fields.
  ASSERT_EQ(parse(q, root("<PropertyBag><Property tag='1' type='7'>2023 7 22 8 26 40</Property>"
                          "<Property tag='2' type='7'>1903 1 1 0 0 0</Property></PropertyBag>",
                          "hr='0' version='00010000'")),
            S_OK);
  q.Data().currentBag->GetTimestampPropertyUTC(1, &t);
  EXPECT_EQ(TimestampSeconds(t), 1690007200LL + 2082844800);
  q.Data().currentBag->GetTimestampPropertyUTC(2, &t);
  // A date this early is expected to store 0 seconds.
  EXPECT_EQ(TimestampSeconds(t), 0);
}

TEST(XmlReader, ItemsAndUris) {
  XmlResponseParser p{WideString(L"00010000")};
  // Destination and top-level URIs have their //host part replaced by this URL text; the source
  // URI keeps its own.
  p.SetTargetUrlText(WideString(L"http://target.invalid:8080"));
  // An Item's first URI is the source, the second the destination, and any further ones are
  // possible destinations. They are kept with Mode and hr in one import result.
  ASSERT_EQ(parse(p, root("<Item Mode='2' PossibleCreateModes='3' hr='80040375'>"
                          "<URIs><URI>//src/e/a</URI><URI>//dst/e/b</URI><URI>//dst/e/c</URI></URIs></Item>"
                          "<URIs><URI>//localhost/e/x</URI><URI></URI></URIs>")),
            S_OK);
  auto& d = p.Data();
  ASSERT_EQ(d.importResults.size(), 1u);
  IztSysImportResult* r = d.importResults.front();
  CqvBStr s;
  r->GetSourceItemURI(&s);
  EXPECT_STREQ(static_cast<wchar_t*>(s), L"//src/e/a");
  s.clear();
  r->GetDestinationItemURI(&s);
  EXPECT_STREQ(static_cast<wchar_t*>(s), L"http://target.invalid:8080/e/b");
  IztSysEnumStringList* e = nullptr;
  ASSERT_EQ(r->GetPossibleDestinationItemURIs(&e), S_OK);
  wchar_t* out[2];
  unsigned n = 0;
  e->Next(2, out, &n);
  ASSERT_EQ(n, 1u);
  EXPECT_STREQ(out[0], L"http://target.invalid:8080/e/c");
  QvSysFreeString(out[0]);
  e->Release();
  ztSysImportItemMode mode;
  int hr;
  r->GetResult(&mode, &hr);
  EXPECT_EQ(mode, 2);
  EXPECT_EQ(hr, static_cast<int>(0x80040375));
  ASSERT_EQ(d.uris.size(), 2u);
  EXPECT_EQ(W(d.uris.front()), L"http://target.invalid:8080/e/x");
  // An empty URI element is kept, as an empty string.
  EXPECT_EQ(W(d.uris.back()), L"");

  EXPECT_EQ(parse(root("<Item><URIs><URI>//a/e/x</URI></URIs></Item>")), E_FAIL);  // fewer than two
}

// Inputs that used to crash or pass for success, and hostile documents:
// always a failure (or, before the root, S_FALSE), never a crash or a hang.
TEST(XmlReader, BadInputTable) {
  // The root has hr='0' and version 00010001, so the whole document parses to S_OK. Its prefixes
  // and flipped copies below stop or go wrong at every possible point.
  const std::string valid = root(
      "<PropertyBag><Property tag='1' type='6'>text</Property><Property tag='2' type='2'>5</Property>"
      "</PropertyBag><ExpertInfo programmaticName='e'/><Item><URI>//a/e/x</URI><URI>//b/e/x</URI></Item>",
      "hr='0' version='00010001'");
  struct Case {
    const char* what;
    std::string doc;
    HRESULT hr;
  };
  std::string nested;
  // 100000 unclosed elements; the case expects E_FAIL at this depth, not a crash.
  for (int i = 0; i < 100000; ++i) nested += "<a>";
  // 1FFFFFFFF and the hexadecimal hr 123456789 each need 33 bits, and 99999999999 exceeds any
  // 32-bit integer; each gives ZT_E_FOUNDATION rather than a truncated value. A 4 MiB attribute is
  // still accepted.
  const Case cases[] = {
      {"property outside a bag", root("<Property tag='1' type='2'>1</Property>"), E_FAIL},
      {"tag beyond 32 bits", root("<PropertyBag><Property tag='1FFFFFFFF' type='2'>1</Property></PropertyBag>"),
       ZT_E_FOUNDATION},
      {"hr beyond 32 bits", "<SysCfgCore_Results hr='123456789'/>", ZT_E_FOUNDATION},
      {"integer beyond 32 bits", root("<PropertyBag><Property tag='1' type='2'>99999999999</Property></PropertyBag>"),
       ZT_E_FOUNDATION},
      {"unknown type", root("<PropertyBag><Property tag='1' type='8'>1</Property></PropertyBag>"), E_FAIL},
      {"truncated after the root", valid.substr(0, valid.size() / 2), E_FAIL},
      {"unclosed root", "<SysCfgCore_Results hr='0'>", E_FAIL},
      {"bad UTF-8 after the root", root("<DetailedResult>\xC3\x28</DetailedResult>"), E_FAIL},
      {"bad UTF-8 before the root", "\xFF\xFE<SysCfgCore_Results hr='0'/>", S_FALSE},
      {"deeply nested", "<SysCfgCore_Results hr='0'>" + nested, E_FAIL},
      {"huge attribute", "<SysCfgCore_Results hr='0' version='" + std::string(4 << 20, '7') + "'/>", S_OK},
      {"wrong version for a timestamp",
       root("<PropertyBag><Property tag='1' type='7'>1 2</Property></PropertyBag>", "hr='0' version='zz'"), E_FAIL},
      {"two roots", root("") + root(""), E_FAIL},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.doc), c.hr) << c.what;

  // Every prefix of a valid document, and random byte flips of it.
  for (std::size_t n = 0; n < valid.size(); ++n) {
    // A prefix may end before the root is read, giving S_FALSE; any later cut must fail. The loop
    // stops short of the full length, so no prefix may report success.
    HRESULT hr = parse(valid.substr(0, n));
    EXPECT_TRUE(hr == S_FALSE || FAILED(hr)) << n;
  }
  // A fixed seed yields the same flipped documents on every run, so a failure can be reproduced.
  std::mt19937 rng(25);
  for (int i = 0; i < 2000; ++i) {
    std::string doc = valid;
    // Overwrites one to three bytes at random positions with random values.
    for (int k = 1 + rng() % 3; k > 0; --k) doc[rng() % doc.size()] = static_cast<char>(rng());
    // The result is not checked: the loop only requires that no flipped document crashes or hangs.
    parse(doc);
  }
}

// A bag written as XML and read back is the same bag.
TEST(XmlReader, BagRoundTrip) {
  Bag bag;
  bag->SetBooleanProperty(0x1001000, 1);
  // The lowest int is written as -2147483647 - 1 because the literal 2147483648 does not fit in
  // int. It is paired with the highest unsigned value.
  bag->SetIntegerProperty(0x100b000, -2147483647 - 1);
  bag->SetUnsignedIntegerProperty(0x1003000, 0xFFFFFFFFu);
  bag->SetDoubleProperty(0x1002000, -1234.5625);
  bag->SetDoubleProperty(0x1002001, std::numeric_limits<double>::infinity());
  bag->SetGuidProperty(0x1022000, IID_IztSysExpertInfo);
  // Holds every character XML escaping must handle, plus characters beyond U+FFFF, up to U+10FFFF.
  bag->SetStringProperty(0x1004000, L"a &b <c> 'd' \"e\" é \U0001F600 \U0010FFFF");
  bag->SetStringProperty(0x1006000, L"");
  // A fraction with both its top and bottom bits set shows that no bit is lost through the text
  // form.
  ztSysAttrTimestampUTC t = TimestampFromParts(3786825600LL, 0x8000000000000001ull);
  bag->SetTimestampPropertyUTC(0x1051000, &t);
  // Only these two marks should survive, since expectEqualBags also compares changed tags.
  bag->ClearChangedTags();
  bag->SetChangedTag(0x1004000);
  bag->SetChangedTag(0x1051000);

  WideString doc(L"<SysCfgCore_Results hr='0' version='00010001'>");
  // Appends the bag's XML between the root tags written by hand around it.
  CztSerializeHelper(doc).AddPropertyBagXML(bag, 0, nullptr, true);
  doc += L"</SysCfgCore_Results>";
  XmlResponseParser p{WideString(L"00010001")};
  ASSERT_EQ(parse(p, utf8(doc)), S_OK);
  ASSERT_NE(p.Data().currentBag, nullptr);
  expectEqualBags(bag, p.Data().currentBag);
  CqvBStr s;
  p.Data().currentBag->GetStringProperty(0x1006000, &s);
  // The empty string comes back present with length 0.
  EXPECT_EQ(s.length(), 0u);
}
