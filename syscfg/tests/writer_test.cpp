/*
 * Checks the form and XML writers that turn property bags, collections, import options and expert
 * information into text. Form output is name=value pairs, each ended by '&', with bag, collection
 * and tag indices in the field names. XML output comes from nested CztXmlElementWriter objects,
 * each closing its element when it is destroyed. Two tests run the output through Python's
 * standard form and XML readers to show that it decodes back to the stored values.
 */
#include "qv/syscfg/Serialize.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>

#include <qv/testing/fixtures/syscfg/helpers.h>
#include "qv/syscfg/Collection.h"
#include "qv/syscfg/ExpertInfo.h"

using qv::dsc::WideString;
using testing_syscfg::Bag;
using testing_syscfg::OldBag;
using testing_syscfg::Records;
using testing_syscfg::RunPython;
using testing_syscfg::W;

namespace {

// Converts a form or document to the UTF-8 bytes that the Python readers receive.
std::string Bytes(const WideString& s) {
  qv::dsc::Utf8String u = CztSerializeHelper::FormBytes(s);
  return std::string(reinterpret_cast<const char*>(u.c_str()), u.length());
}

// Decodes a form body the way a web server's form reader does.
const char kFormReader[] = R"(
import sys, urllib.parse
body = open(sys.argv[1], 'rb').read().decode('utf-8', 'strict')
assert body.endswith('&'), 'every field ends in &'
for k, v in urllib.parse.parse_qsl(body[:-1], keep_blank_values=True, strict_parsing=True,
                                   encoding='utf-8', errors='strict'):
    sys.stdout.buffer.write((k + '\x1f' + v + '\x1e').encode('utf-8'))
)";

// Parses an XML text and prints every Property and ExpertInfo it holds.
const char kXmlReader[] = R"(
import sys, xml.etree.ElementTree as ET
root = ET.fromstring(open(sys.argv[1], 'rb').read())
out = []
for e in root.iter():
    if e.tag == 'Property':
        out.append('\x1f'.join([e.get('tag'), e.get('type'), e.get('changed') or '', e.text or '']))
    elif e.tag == 'ExpertInfo':
        out.append('\x1f'.join([e.get(a) for a in ('productID', 'productDisplayName', 'productVersion', 'programmaticName')]))
sys.stdout.buffer.write(''.join(r + '\x1e' for r in out).encode('utf-8'))
)";

const GUID kWriterGuid = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
// Holds every character the form and XML writers must escape, plus non-ASCII and a supplementary
// character, so each round trip is checked against it.
const wchar_t kAwkward[] = L"a &b%41\"'<>+=?#[]~;é€\U0001F600";

// A bag with one property of every type, and texts that need escaping.
void fillAllTypes(IztSysPropertyBag4* bag) {
  // Eight properties, one per type, so a collection holding this bag reports eight tags.
  bag->SetBooleanProperty(0x1001000, 1);
  bag->SetIntegerProperty(0x100b000, -1);
  bag->SetUnsignedIntegerProperty(0x1003000, 255);
  bag->SetDoubleProperty(0x1002000, 2.5);
  bag->SetGuidProperty(0x1022000, kWriterGuid);
  bag->SetStringProperty(0x1004000, kAwkward);
  bag->SetStringProperty(0x1006000, L"");
  ztSysAttrTimestampUTC t = TimestampFromParts(256, 0x100000002ull);
  bag->SetTimestampPropertyUTC(0x1051000, &t);
  // Clearing first leaves only the string tag set next as changed.
  bag->ClearChangedTags();
  bag->SetChangedTag(0x1004000);
}

}  // namespace

// UrlEncode writes spaces and reserved characters as %xx with lower-case hex, leaves quotes and
// non-ASCII characters as they are, and maps empty to empty.
TEST(FormWriter, ValueAndFieldTexts) {
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  };
  const Case cases[] = {
      {L"a &b", L"a%20%26b"},
      {L"100%", L"100%25"},
      {L"\"quoted\"", L"\"quoted\""},
      {L"!*'();:@&=+$,/?%#[] <>~", L"%21%2a%27%28%29%3b%3a%40%26%3d%2b%24%2c%2f%3f%25%23%5b%5d%20%3c%3e%7e"},
      {L"é\U0001F600", L"é\U0001F600"},
      {L"", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(W(CztSerializeHelper::UrlEncode(c.in)), c.out);

  WideString form;
  CztSerializeHelper h(form);
  // Integer fields are written in upper-case hex, so -1 becomes its 32-bit pattern FFFFFFFF and
  // 255 becomes FF; every field, the last one included, ends in '&'.
  h.AddFormInput("minus", -1);
  h.AddFormInput("ff", 255);
  h.AddFormInput(L"zero", 0);
  h.AddFormInput(L"text", L"a b");
  EXPECT_EQ(W(form), L"minus=FFFFFFFF&ff=FF&zero=0&text=a%20b&");
}

// Tags come out in ascending order rather than the order they were set in, and the tag count
// follows them.
TEST(FormWriter, BagFieldsInOrder) {
  Bag bag;
  bag->SetIntegerProperty(0x100b000, 5);
  bag->SetStringProperty(0x1004000, L"x y");
  WideString form;
  CztSerializeHelper(form).AddPropertyBagFormContent(bag, 0, 0, false, false);
  EXPECT_EQ(W(form),
            L"Tag_0_0=1004000&Type_0_0=6&Value_0_0=x%20y&Tag_0_1=100B000&Type_0_1=2&Value_0_1=5&NbrTags_0=2&");

  // Bag 3 of collection 1 with its changed tags.
  form.clear();
  bag->ClearChangedTags();
  bag->SetChangedTag(0x100b000);
  // Bag index 3 and collection index 1 give the 1_3 prefix; the changed tags and their count
  // follow the tag count.
  CztSerializeHelper(form).AddPropertyBagFormContent(bag, 3, 1, true, true);
  EXPECT_EQ(W(form),
            L"Tag_1_3_0=1004000&Type_1_3_0=6&Value_1_3_0=x%20y&Tag_1_3_1=100B000&Type_1_3_1=2&Value_1_3_1=5&"
            L"NbrTags_1_3=2&ChgTag_1_3_0=100B000&NbrChg_1_3=1&");
  form.clear();
  OldBag old(bag);  // no second interface: no changed-tag fields
  CztSerializeHelper(form).AddPropertyBagFormContent(&old, 3, 1, true, true);
  EXPECT_EQ(W(form).find(L"Chg"), std::wstring::npos);

  form.clear();
  // URIs in import options are escaped with lower-case hex, and a null destination writes no
  // DestinationUri field.
  const ztSysItemImportOption options[] = {{L"//a/e/x", nullptr, 1}, {L"//a/e/y", L"//b/e/y", 2}};
  CztSerializeHelper(form).AddImportOptionsFormContent(2, options);
  EXPECT_EQ(W(form),
            L"SourceUri_0=%2f%2fa%2fe%2fx&ImportItemMode_0=1&SourceUri_1=%2f%2fa%2fe%2fy&"
            L"DestinationUri_1=%2f%2fb%2fe%2fy&ImportItemMode_1=2&NbrOptions=2&");
}

TEST(FormWriter, ValueTexts) {
  Bag bag;
  fillAllTypes(bag);
  struct Case {
    unsigned tag;
    ztSysAttributeType type;
    const wchar_t* text;
  };
  const Case cases[] = {
      {0x1001000, ztSysAttrType_Boolean, L"1"},
      {0x100b000, ztSysAttrType_Integer, L"-1"},
      {0x1003000, ztSysAttrType_UnsignedInteger, L"255"},
      {0x1002000, ztSysAttrType_Double, L"2.500000"},
      {0x1022000, ztSysAttrType_Guid, L"{12345678-9ABC-DEF0-0102-030405060708}"},
      {0x1051000, ztSysAttrType_Timestamp, L"2 1 100 0"},
  };
  // Doubles are written with six decimals and GUIDs in braces with upper-case hex.
  for (const Case& c : cases) EXPECT_EQ(W(PropertyValueToString(bag, c.tag, c.type)), c.text);
  bag->SetDoubleProperty(0x1002000, 1e300);  // every digit written, none cut off
  // Worked: 1e300 has 301 digits before the point; adding the point and six decimals gives 308
  // characters.
  EXPECT_EQ(PropertyValueToString(bag, 0x1002000, ztSysAttrType_Double).length(), 301u + 7u);
  // An unknown type code or a missing tag throws an HRESULT instead of returning a text.
  EXPECT_THROW(PropertyValueToString(bag, 0x1002000, static_cast<ztSysAttributeType>(8)), HRESULT);
  EXPECT_THROW(PropertyValueToString(bag, 0x7777, ztSysAttrType_Integer), HRESULT);

  // A local timestamp of a first-interface bag in 1903 is zero.
  Bag early;
  early->SetTimestampPropertyUTC(1, std::array<ztSysAttrTimestampUTC, 1>{TimestampFromParts(-86400 * 366, 0)}.data());
  OldBag old(early);
  EXPECT_EQ(W(PropertyValueToString(&old, 1, ztSysAttrType_Timestamp)), L"0 0 0 0");
}

// Everything the form writer produces decodes with a standard form reader,
// in UTF-8, supplementary characters included.
TEST(FormWriter, PythonDecodesTheForm) {
  Bag a, b;
  fillAllTypes(a);
  b->SetStringProperty(1, L"\U0010FFFF & \U00010000");
  // Bag a holds every type and bag b holds supplementary characters around '&'. Written as
  // collection 1 with changed tags, they give NbrBags_1 = 2 and eight tags for bag 0.
  CQVComObject<PropertyBagCollection>* c;
  ASSERT_EQ(PropertyBagCollection::Create(nullptr, &c), S_OK);
  c->AddPropertyBagInternal(a);
  c->AddPropertyBagInternal(b);
  WideString form;
  CztSerializeHelper h(form);
  h.AddFormInput("Function", kAwkward);
  h.AddPropertyBagCollectionFormContent(c, 1, true);
  // The cast names which interface's Release is called on the collection object.
  static_cast<IztSysPropertyBagCollection4*>(c)->Release();
  int status = 0;
  auto records = Records(RunPython(kFormReader, Bytes(form), status));
  ASSERT_EQ(status, 0);
  std::map<std::wstring, std::wstring> fields;
  for (auto& r : records) fields[r.at(0)] = r.at(1);
  EXPECT_EQ(fields[L"Function"], kAwkward);
  EXPECT_EQ(fields[L"NbrBags_1"], L"2");
  EXPECT_EQ(fields[L"NbrTags_1_0"], L"8");
  EXPECT_EQ(fields[L"NbrChg_1_0"], L"1");
  EXPECT_EQ(fields[L"ChgTag_1_0_0"], L"1004000");
  EXPECT_EQ(fields[L"Value_1_1_0"], L"\U0010FFFF & \U00010000");
  bool found = false;
  // The test assumes no tag order, so the string tag is searched for among the eight slots.
  for (unsigned i = 0; i < 8; ++i) {
    const std::wstring n = std::to_wstring(i);
    if (fields[L"Tag_1_0_" + n] == L"1004000") {
      EXPECT_EQ(fields[L"Value_1_0_" + n], kAwkward);
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST(XmlWriter, ElementsAndEscapes) {
  // The five markup characters each get their named entity.
  EXPECT_EQ(W(CztXmlElementWriter::EncodeXML(WideString(L"a\"&'<>b"), nullptr)), L"a&quot;&amp;&apos;&lt;&gt;b");
  qv::dsc::Vector<std::uint32_t> invalid;
  // Worked positions: "&amp;" fills positions 0 to 4, so the control character 1 sits at 5 and
  // becomes '?'. 0xFFFE, the lone surrogate and 0x110000 also become '?', the last at 11, while
  // 0x10000 and 0x10FFFF are kept.
  const wchar_t bad[] = {L'&', 1, L'x', 0xFFFE, 0xD800, 0x10000, 0x10FFFF, 0x110000, 0};
  EXPECT_EQ(W(CztXmlElementWriter::EncodeXML(WideString(bad), &invalid)),
            std::wstring(L"&amp;?x??") + wchar_t(0x10000) + wchar_t(0x10FFFF) + L"?");
  ASSERT_EQ(invalid.size(), 4u);
  EXPECT_EQ(invalid[0], 5u);  // positions in the escaped text
  EXPECT_EQ(invalid[3], 11u);
  EXPECT_TRUE(CztXmlElementWriter::IsValidXMLChar(0x1F600));
  EXPECT_FALSE(CztXmlElementWriter::IsValidXMLChar(0x1F));

  WideString out;
  {
    // Each nested writer closes its element when it leaves scope. An element with no content ends
    // as "<E />", and attributes use single quotes.
    CztXmlElementWriter root(&out, L"R");
    root.AddAttribute("a", WideString(L"1"));
    {
      root.AddContent(L"");
      CztXmlElementWriter empty(root, L"E");
    }
    CztXmlElementWriter text(root, L"T");
    text.AddContent(L"x");
  }
  EXPECT_EQ(W(out), L"<R a='1'><E /><T>x</T></R>");
  qv::dsc::Utf8String bytes;
  {
    // Written into a UTF-8 string, é comes out as its two-byte encoding.
    CztXmlElementWriter root(&bytes, L"U");
    root.AddContent(L"é");
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.c_str())), "<U>\xC3\xA9</U>");

  Bag empty;
  out.clear();
  // A bag with no properties gives a single self-closed element.
  CztSerializeHelper(out).AddPropertyBagXML(empty, 0, nullptr, true);
  EXPECT_EQ(W(out), L"<PropertyBag />");

  Bag bag;
  bag->SetStringProperty(0x1000000, L"//localhost/e/i");
  bag->SetStringProperty(0x101d000, L"zero");
  bag->SetStringProperty(0x101d001, std::wstring(L"o\x01ne").c_str());
  bag->SetStringProperty(0x101e000, L"");
  bag->SetIntegerProperty(0x101c000, 2);
  bag->ClearChangedTags();
  bag->SetChangedTag(0x101d001);
  out.clear();
  WideString report;
  {
    CztXmlElementWriter parent(&out, L"PropertyBag");
    const unsigned wanted[] = {0x101d000, 0x101e000};  // a base selects all its indices
    // Only the listed bases are written, so 0x1000000 and 0x101c000 are left out. The control
    // character in 0x101D001 becomes '?' and is reported with the bag's 0x1000000 text as the item
    // and position 1.
    CztSerializeHelper::AddPropertyBagXML(parent, bag, 2, wanted, &report, true);
  }
  EXPECT_EQ(W(out),
            L"<PropertyBag><Property tag='101D000' type='6'>zero</Property>"
            L"<Property tag='101D001' type='6' changed='1'>o?ne</Property>"
            L"<Property tag='101E000' type='6' /></PropertyBag>");
  EXPECT_EQ(W(report), L"<InvalidChar item='//localhost/e/i'  tag='101D001'  position='1'/>");
}

TEST(XmlWriter, ExpertInfoElement) {
  CQVComObject<ExpertInfo>* e;
  CQVComObject<ExpertInfo>::CreateInstance(&e);
  e->AddRef();
  e->SetProductID(kWriterGuid);
  e->SetProductName(WideString(L"Tools & <more>"));
  e->SetProductVersion(WideString(L"1.0"));
  e->SetProgramName(WideString(L"qv-visa"));
  WideString out;
  {
    // A null name writes no wrapping element, so only the ExpertInfo element appears.
    CztXmlElementWriter none(&out, nullptr);
    CztSerializeHelper::AddExpertInfoXML(none, e);
  }
  EXPECT_EQ(W(out),
            L"<ExpertInfo productID='{12345678-9ABC-DEF0-0102-030405060708}' "
            L"productDisplayName='Tools &amp; &lt;more&gt;' productVersion='1.0' programmaticName='qv-visa' />");
  int status = 0;
  auto records = Records(RunPython(kXmlReader, Bytes(out), status));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0][1], L"Tools & <more>");
  e->Release();
}

// Every document written parses with a standard XML reader and gives back
// the values, the marks and the texts.
TEST(XmlWriter, PythonParsesTheDocument) {
  Bag bag;
  fillAllTypes(bag);
  // Set after fillAllTypes cleared the marks, so this tag must come back marked changed, with both
  // control characters turned into '?'.
  bag->SetStringProperty(0x1000000, std::wstring(L"ctl\x01\x1f chars").c_str());
  WideString doc(L"<SysCfgCore_Results hr='0' version='00010001'>");
  CztSerializeHelper(doc).AddPropertyBagXML(bag, 0, nullptr, true);
  doc += L"</SysCfgCore_Results>";
  int status = 0;
  auto records = Records(RunPython(kXmlReader, Bytes(doc), status));
  ASSERT_EQ(status, 0);
  // Nine records: the eight typed properties and the text set above.
  ASSERT_EQ(records.size(), 9u);
  for (auto& r : records) {
    const unsigned tag = std::stoul(r.at(0), nullptr, 16);
    // The type attribute is read as hex and must equal the stored type.
    const auto type = static_cast<ztSysAttributeType>(std::stoul(r.at(1), nullptr, 16));
    ztSysAttributeType stored;
    ASSERT_EQ(bag->GetPropertyType(tag, &stored), S_OK);
    EXPECT_EQ(type, stored);
    EXPECT_EQ(r.at(2), tag == 0x1004000 || tag == 0x1000000 ? L"1" : L"");
    std::wstring expected = W(PropertyValueToString(bag, tag, type));
    if (tag == 0x1000000) expected = L"ctl?? chars";
    EXPECT_EQ(r.at(3), expected) << std::hex << tag;
  }
}
