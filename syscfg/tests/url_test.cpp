/*
 * Checks the parsing of system target texts, and of item URIs that are built from expert and item
 * name lists and read back into them, mostly as tables of inputs with expected results.
 * CqvSystemUrl splits a text into host, system code, protocol code, port and a normalized text.
 * CztUriManager puts a target before a path of comma-separated expert names and encoded item
 * names, and reads such a path back. The test helpers' property bags carry the per-expert slots
 * that CreateItemURI reads, sorts and rewrites. A last test feeds malformed and random texts to
 * every entry point and asks only for a status, never a crash.
 */
#include "qv/syscfg/SystemUrl.h"

#include <gtest/gtest.h>

#include <random>

#include <qv/testing/fixtures/syscfg/helpers.h>
#include "qv/foundation/osdep/HostLookup.h"
#include "qv/syscfg/UriManager.h"

using Lumwick::CqvSystemUrl;
using qv::dsc::WideString;
using testing_syscfg::Bag;
using testing_syscfg::Str;
using testing_syscfg::W;

namespace {

// One row of the target table: the text to parse and the host, system code, protocol code, port
// and normalized text it must yield.
struct UrlCase {
  const wchar_t* text;
  const wchar_t* host;  // null: the whole text (invalid values)
  int system;
  int protocol;
  unsigned port;
  const wchar_t* normalized;  // null: not checked
};

const UrlCase kUrlCases[] = {
    {L"", L"localhost", 0, 0, 0, L"//localhost"},
    {L"localhost", L"localhost", 0, 0, 0, L"//localhost"},
    {L"system://localhost", L"localhost", 0, 0, 0, L"//localhost"},
    {L"//localhost", L"localhost", 0, 0, 0, L"//localhost"},
    {L"LocalHost", L"localhost", 0, 0, 0, nullptr},
    {L"127.0.0.1", L"localhost", 0, 0, 0, nullptr},
    {L"myhost.invalid", L"myhost.invalid", 1, 0, 0, L"//myhost.invalid"},
    {L"//myhost.invalid", L"myhost.invalid", 1, 0, 0, nullptr},
    {L"system://myhost.invalid", L"myhost.invalid", 1, 0, 0, nullptr},
    {L"myhost.invalid:3580", nullptr, 3, 0, 0, L"myhost.invalid:3580"},  // a port needs http
    {L"system://myhost.invalid:3580", nullptr, 3, 0, 0, nullptr},
    {L"http://myhost.invalid:8080", L"myhost.invalid", 1, 2, 8080, L"http://myhost.invalid:8080"},
    {L"https://localhost", L"localhost", 1, 3, 0, L"https://localhost"},  // HTTP is never local
    {L"http://myhost.invalid:0", L"myhost.invalid", 1, 2, 0, L"http://myhost.invalid"},
    {L"http://myhost.invalid:99999", nullptr, 3, 0, 0, nullptr},
    {L"http://myhost.invalid:", nullptr, 3, 0, 0, nullptr},
    {L"http://myhost.invalid:abc", nullptr, 3, 0, 0, nullptr},
    {L"fe80::1", nullptr, 3, 0, 0, nullptr},
    {L"[fe80::1]", nullptr, 3, 0, 0, nullptr},
    {L"a,b", nullptr, 3, 0, 0, nullptr},
    {L"myhost/path", nullptr, 3, 0, 0, nullptr},
    {L"SYSTEM://myhost", nullptr, 3, 0, 0, nullptr},
    {L"qvsysfile:/data/a.xml", L"/data/a.xml", 2, 1, 0, L"qvsysfile:/data/a.xml//"},
    {L"qvsysfile:/data/a.xml//", L"/data/a.xml", 2, 1, 0, L"qvsysfile:/data/a.xml//"},
    {L"qvsysfile:", nullptr, 3, 0, 0, nullptr},
    {L"qvsysfile://data", nullptr, 3, 0, 0, nullptr},
};

}  // namespace

// Runs each row and tags every failed expectation with the narrowed input, so the failing row can
// be found; then checks the default target and the prefix helpers.
TEST(TargetUrl, ParseTable) {
  for (const UrlCase& c : kUrlCases) {
    CqvSystemUrl u{WideString(c.text)};
    const std::string what = testing_syscfg::Narrow(c.text);
    // A null host column means the invalid text is kept whole as the host.
    EXPECT_EQ(W(u.GetHost()), c.host ? c.host : c.text) << what;
    EXPECT_EQ(u.GetSystemType(), c.system) << what;
    EXPECT_EQ(u.GetProtocolType(), c.protocol) << what;
    EXPECT_EQ(u.GetPort(), c.port) << what;
    // Rows whose normalized form is null only check the parsed parts.
    if (c.normalized) {
      EXPECT_EQ(W(u.GetNormalized()), c.normalized) << what;
    }
  }
  // A default-constructed target is the local one.
  EXPECT_EQ(W(CqvSystemUrl().GetNormalized()), L"//localhost");
  EXPECT_EQ(W(CqvSystemUrl(WideString(L"http://h.invalid:80")).PrependSystemPrefix(false)), L"http://h.invalid");
  EXPECT_EQ(W(CqvSystemUrl(WideString(L"h.invalid")).PrependSystemPrefix(false)), L"system://h.invalid");
  EXPECT_EQ(W(CqvSystemUrl(WideString(L"localhost")).PrependSystemPrefix(true)), L"");
  EXPECT_EQ(W(CqvSystemUrl(WideString(L"localhost")).StripSystemPrefix(true)), L"");
  EXPECT_EQ(W(CqvSystemUrl(WideString(L"qvsysfile:/a")).StripSystemPrefix(false)), L"/a");
}

TEST(TargetUrl, ThisHostsNamesAreLocal) {
  const WideString name = qv::dsc::osdep::GetHostName();
  for (const WideString& text : {name, WideString(L"//") + name, WideString(L"system://") + name}) {
    CqvSystemUrl u(text);
    EXPECT_EQ(u.GetSystemType(), Lumwick::kSystemLocal) << testing_syscfg::Narrow(W(text));
    EXPECT_EQ(W(u.GetNormalized()), L"//localhost");
  }
  EXPECT_EQ(CqvSystemUrl(WideString(L"http://") + name).GetSystemType(), Lumwick::kSystemRemote);
}

TEST(TargetUrl, OrderAndEquality) {
  CqvSystemUrl a{WideString(L"//Host.invalid")}, b{WideString(L"//host.INVALID")};
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  CqvSystemUrl http{WideString(L"http://host.invalid")}, http2{WideString(L"http://host.invalid:2")};
  EXPECT_TRUE(a < http);  // protocol 0 before 2
  EXPECT_TRUE(http < http2);
  EXPECT_TRUE(http != http2);
}

// Host validation follows label rules: at most 63 characters a label, no leading or trailing
// hyphen, no empty label, underscores and dotted IPv4 accepted, IPv6 text refused, and at most 255
// characters in all.
TEST(TargetUrl, Validators) {
  struct Case {
    std::wstring text;
    bool host;
  };
  const std::wstring label63(63, L'a');
  // Worked limit: four 63-character labels and three dots make 255 and pass. Three of them plus a
  // 62-character label and ".a" make 189 + 3 + 62 + 2 = 256 and fail, although every label fits.
  const Case hosts[] = {
      {std::wstring(63, L'a'), true}, {std::wstring(64, L'a'), false}, {L"a-b", true},     {L"-ab", false},
      {L"ab-", false},                {L"a_b", true},                   {L"10.0.0.1", true}, {L"a..b", false},
      {L"a.", false},                 {L"", false},                     {L"fe80::1", false},
      {label63 + L"." + label63 + L"." + label63 + L"." + label63, true},                 // 255 characters
      {label63 + L"." + label63 + L"." + label63 + L"." + label63.substr(1) + L".a", false},  // 256
  };
  // Each failure prints the text's length, which tells the long cases apart.
  for (const Case& c : hosts)
    EXPECT_EQ(CqvSystemUrl::IsValidHostnameOrIP(WideString(c.text.c_str())), c.host) << c.text.size();
  // A MAC address needs six colon-separated pairs of hex digits in either case; dashes, no
  // separators, a non-hex letter or a misplaced colon fail.
  EXPECT_TRUE(CqvSystemUrl::IsValidMacAddress(WideString(L"00:1A:2b:3C:4d:5E")));
  EXPECT_FALSE(CqvSystemUrl::IsValidMacAddress(WideString(L"00-1A-2B-3C-4D-5E")));
  EXPECT_FALSE(CqvSystemUrl::IsValidMacAddress(WideString(L"001A2B3C4D5E")));
  EXPECT_FALSE(CqvSystemUrl::IsValidMacAddress(WideString(L"00:1A:2B:3C:4D:5G")));
  EXPECT_FALSE(CqvSystemUrl::IsValidMacAddress(WideString(L"00:1A:2B:3C:4D5:E")));
  // The second character is U+0660, so the check must accept only ASCII hex digits and not any
  // character that counts as a digit.
  const wchar_t wide[] = {L'0', 0x660, L':', L'1', L'A', L':', L'2', L'B', L':', L'3',
                          L'C', L':',   L'4', L'D', L':', L'5', L'E', 0};  // Arabic-Indic digit
  EXPECT_FALSE(CqvSystemUrl::IsValidMacAddress(WideString(wide)));

  // With the last argument true the tokenizer keeps empty tokens, so "a,,b" gives three with an
  // empty middle one. False drops every empty token, leading and trailing ones included, and "a,"
  // kept gives two tokens.
  qv::dsc::Tokenizer<WideString> keep(WideString(L"a,,b"), WideString(L","), true);
  auto all = keep.getAllTokens();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(W(all[1]), L"");
  qv::dsc::Tokenizer<WideString> skip(WideString(L",a,,b,"), WideString(L","), false);
  all = skip.getAllTokens();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(W(all[1]), L"b");
  qv::dsc::Tokenizer<WideString> trailing(WideString(L"a,"), WideString(L","), true);
  EXPECT_EQ(trailing.getAllTokens().size(), 2u);
}

namespace {

// Builds a Names list from literal texts for the list overloads of CreateItemURI and
// CreateItemURISegment.
CztUriManager::Names uriNames(std::initializer_list<const wchar_t*> l) {
  CztUriManager::Names v;
  for (auto* s : l) v.push_back(WideString(s));
  return v;
}

// Fills slot i of a bag with an expert name, an item name, an alias derived from the expert name
// and an ordering weight, so a test can see which slot's values moved after sorting.
void addExpert(IztSysPropertyBag* bag, int i, const wchar_t* expert, const wchar_t* item, int weight) {
  bag->SetStringProperty(ztSysAttrTag_DriverExpertName0 + i, expert);
  bag->SetStringProperty(ztSysAttrTag_DriverItemName0 + i, item);
  bag->SetStringProperty(ztSysAttrTag_DriverUserAlias0 + i, (std::wstring(L"alias-") + expert).c_str());
  bag->SetIntegerProperty(ztSysAttrTag_DriverWeight0 + i, weight);
}

}  // namespace

// Weight 5 puts qvsyscfg first although it sits in slot 1. ',' and '/' in an item become %2C and
// %2F, while ':' stays. Sorting rewrites the bag's slots, so slot 0 then holds the alias and flag
// that were set for slot 1. The URI parses back to the same names in the same order, and
// ChangeTargetInURI swaps only the text before the expert path.
TEST(ItemUri, WorkedExampleRoundTrips) {
  Bag bag;
  bag->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 2);
  addExpert(bag, 0, L"qv-visa", L"GPIB0::5::INSTR", 1);
  addExpert(bag, 1, L"qvsyscfg", L"a,b/c", 5);
  bag->SetBooleanProperty(ztSysAttrTag_DriverFlag0 + 1, 1);
  ASSERT_EQ(CztUriManager::CreateItemURI(CqvSystemUrl(), bag), S_OK);
  const std::wstring uri = Str(bag, ztSysAttrTag_ItemURI);
  EXPECT_EQ(uri, L"//localhost/qvsyscfg,qv-visa/a%2Cb%2Fc,GPIB0::5::INSTR");
  // All seven families moved together; absent ones are filled on both sides.
  EXPECT_EQ(Str(bag, ztSysAttrTag_DriverUserAlias0), L"alias-qvsyscfg");
  int flag = 0;
  bag->GetBooleanProperty(ztSysAttrTag_DriverFlag0, &flag);
  EXPECT_EQ(flag, 1);
  unsigned version = 0;
  EXPECT_EQ(bag->GetUnsignedIntegerProperty(ztSysAttrTag_ExpertInterfaceVersion + 1, &version), S_OK);
  EXPECT_EQ(version, 0x10000u);

  CqvSystemUrl target;
  CztUriManager::Names experts, items;
  ASSERT_EQ(CztUriManager::ParseURI(WideString(uri.c_str()), target, experts, &items, false), S_OK);
  EXPECT_EQ(target.GetSystemType(), Lumwick::kSystemLocal);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(W(experts[0]), L"qvsyscfg");
  EXPECT_EQ(W(items[0]), L"a,b/c");
  EXPECT_EQ(W(items[1]), L"GPIB0::5::INSTR");

  WideString changed(uri.c_str());
  ASSERT_EQ(CztUriManager::ChangeTargetInURI(WideString(L"http://myhost:8080"), changed), S_OK);
  EXPECT_EQ(W(changed), L"http://myhost:8080/qvsyscfg,qv-visa/a%2Cb%2Fc,GPIB0::5::INSTR");
}

// Covers ordering and each builder failure. Weights 1, 5 and 3 order the experts five, three, one;
// equal weights keep slot order; one expert needs no weight. A '/' in an expert name fails with
// ZT_E_BAD_URI and writes no URI; a count of zero gives E_FAIL and a missing count ZT_E_NO_TAG.
TEST(ItemUri, SortAndBuildFailures) {
  {
    Bag bag;
    bag->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 3);
    addExpert(bag, 0, L"one", L"x", 1);
    addExpert(bag, 1, L"five", L"y", 5);
    addExpert(bag, 2, L"three", L"z", 3);
    ASSERT_EQ(CztUriManager::CreateItemURI(CqvSystemUrl(), bag), S_OK);
    EXPECT_EQ(Str(bag, ztSysAttrTag_ItemURI), L"//localhost/five,three,one/y,z,x");
  }
  {
    Bag bag;  // equal values keep their order
    bag->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 2);
    addExpert(bag, 0, L"a", L"x", 2);
    addExpert(bag, 1, L"b", L"y", 2);
    ASSERT_EQ(CztUriManager::CreateItemURI(CqvSystemUrl(WideString(L"http://h.invalid:81")), bag), S_OK);
    EXPECT_EQ(Str(bag, ztSysAttrTag_ItemURI), L"http://h.invalid:81/a,b/x,y");
  }
  {
    Bag bag;  // one expert: no ordering value needed
    bag->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 1);
    bag->SetStringProperty(ztSysAttrTag_DriverExpertName0, L"qv-visa");
    bag->SetStringProperty(ztSysAttrTag_DriverItemName0, L"ASRL1::INSTR");
    ASSERT_EQ(CztUriManager::CreateItemURI(CqvSystemUrl(), bag), S_OK);
    EXPECT_EQ(Str(bag, ztSysAttrTag_ItemURI), L"//localhost/qv-visa/ASRL1::INSTR");
  }
  {
    Bag bag;
    bag->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 1);
    bag->SetStringProperty(ztSysAttrTag_DriverExpertName0, L"bad/name");
    bag->SetStringProperty(ztSysAttrTag_DriverItemName0, L"x");
    EXPECT_EQ(CztUriManager::CreateItemURI(CqvSystemUrl(), bag), ZT_E_BAD_URI);
    EXPECT_EQ(bag->HasProperty(ztSysAttrTag_ItemURI), S_FALSE);
    bag->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 0);
    EXPECT_EQ(CztUriManager::CreateItemURI(CqvSystemUrl(), bag), E_FAIL);
    bag->DeleteProperty(ztSysAttrTag_NumberOfDrivers);
    EXPECT_EQ(CztUriManager::CreateItemURI(CqvSystemUrl(), bag), ZT_E_NO_TAG);
  }
  WideString out;
  {
    Bag bag;  // from a bag as from name lists: items encoded, a null name empty
    bag->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 2);
    addExpert(bag, 0, L"e1", L"50%41,x/", 2);
    addExpert(bag, 1, L"e2", L"", 1);
    // Overwrites slot 1's item with null, which must encode like the empty name in the list call.
    bag->SetStringProperty(ztSysAttrTag_DriverItemName0 + 1, nullptr);
    ASSERT_EQ(CztUriManager::CreateItemURI(CqvSystemUrl(), bag), S_OK);
    // Worked encoding: "50%41,x/" becomes 50%2541%2Cx%2F because the '%' itself is encoded too;
    // the null and the empty item name both leave an empty last field after the comma.
    ASSERT_EQ(CztUriManager::CreateItemURI(CqvSystemUrl(), uriNames({L"e1", L"e2"}), uriNames({L"50%41,x/", L""}), out),
              S_OK);
    EXPECT_EQ(Str(bag, ztSysAttrTag_ItemURI), W(out));
    EXPECT_EQ(W(out), L"//localhost/e1,e2/50%2541%2Cx%2F,");
  }
  // An invalid target such as "a,b" fails the whole build.
  EXPECT_EQ(CztUriManager::CreateItemURI(CqvSystemUrl(WideString(L"a,b")), uriNames({L"e"}), uriNames({L"i"}), out),
            ZT_E_BAD_URI);
  // Without the encode flag a comma inside a name is refused rather than written; with it the
  // comma becomes %2C, and an empty list gives an empty segment.
  EXPECT_EQ(CztUriManager::CreateItemURISegment(uriNames({L"a", L"b,c"}), out, false), ZT_E_BAD_URI);
  ASSERT_EQ(CztUriManager::CreateItemURISegment(uriNames({L"a", L"b,c"}), out, true), S_OK);
  EXPECT_EQ(W(out), L"a,b%2Cc");
  ASSERT_EQ(CztUriManager::CreateItemURISegment(uriNames({}), out, true), S_OK);
  EXPECT_EQ(W(out), L"");
}

// '%' is encoded too, so a name holding "%41" comes back unchanged; texts
// written by older peers decode as before.
TEST(ItemUri, PercentInNamesRoundTrips) {
  WideString uri;
  ASSERT_EQ(CztUriManager::CreateItemURI(CqvSystemUrl(), WideString(L"e"), WideString(L"50%41,x%"), uri), S_OK);
  EXPECT_EQ(W(uri), L"//localhost/e/50%2541%2Cx%25");
  CqvSystemUrl t;
  CztUriManager::Names e, i;
  ASSERT_EQ(CztUriManager::ParseURI(uri, t, e, &i, false), S_OK);
  EXPECT_EQ(W(i[0]), L"50%41,x%");
  // Lower-case escapes decode too, and an escape with a non-hex digit fails the parse.
  ASSERT_EQ(CztUriManager::ParseURI(WideString(L"//localhost/e/%41%2c"), t, e, &i, false), S_OK);
  EXPECT_EQ(W(i[0]), L"A,");
  EXPECT_EQ(CztUriManager::ParseURI(WideString(L"//localhost/e/%4G"), t, e, &i, false), ZT_E_BAD_URI);
}

// Columns: whether an items list is passed, whether an item segment may appear without one, the
// expected status, and how many expert names come out, which are counted even when the parse
// fails.
TEST(ItemUri, ParseTable) {
  struct Case {
    const wchar_t* text;
    bool withItems;
    bool accept;
    HRESULT hr;
    unsigned experts;
  };
  // A target alone or with an empty path gives no experts. Without an items list, an item segment
  // fails unless the accept flag is set, and a third path segment fails either way. With an items
  // list the item segment is required and needs one entry per expert, so "x" fails for two experts
  // while "x," passes. A file target ends in //, so its expert path follows three slashes.
  const Case cases[] = {
      {L"//localhost", false, false, S_OK, 0},
      {L"//localhost/", false, false, S_OK, 0},
      {L"//localhost/qv-visa", false, false, S_OK, 1},
      {L"//localhost/qv-visa/", false, false, S_OK, 1},
      {L"//localhost/qv-visa/x", false, false, ZT_E_BAD_URI, 1},
      {L"//localhost/qv-visa/x", false, true, S_OK, 1},
      {L"//localhost/a/b/c", false, true, ZT_E_BAD_URI, 1},
      {L"//localhost/qv-visa", true, false, ZT_E_BAD_URI, 1},
      {L"//localhost/qv-visa,qvsyscfg/x", true, false, ZT_E_BAD_URI, 2},
      {L"//localhost/qv-visa,qvsyscfg/x,", true, false, S_OK, 2},
      {L"//localhost//", true, false, ZT_E_BAD_URI, 0},  // built from empty lists
      {L"localhost", false, false, S_OK, 0},
      {L"host/x/y", false, false, ZT_E_BAD_URI, 0},  // "/" but no "//"
      {L"qvsysfile:/data/a.xml///qv-visa/x", true, false, S_OK, 1},
  };
  for (const Case& c : cases) {
    CqvSystemUrl t;
    CztUriManager::Names e, i;
    EXPECT_EQ(CztUriManager::ParseURI(WideString(c.text), t, e, c.withItems ? &i : nullptr, c.accept), c.hr)
        << testing_syscfg::Narrow(c.text);
    EXPECT_EQ(e.size(), c.experts) << testing_syscfg::Narrow(c.text);
  }
  CqvSystemUrl t;
  CztUriManager::Names e, i;
  // The file target keeps its path as the host, and the item after it is still read.
  ASSERT_EQ(CztUriManager::ParseURI(WideString(L"qvsysfile:/data/a.xml///qv-visa/x"), t, e, &i, false), S_OK);
  EXPECT_EQ(t.GetSystemType(), Lumwick::kSystemFile);
  EXPECT_EQ(W(t.GetHost()), L"/data/a.xml");
  EXPECT_EQ(W(i[0]), L"x");

  // A text without // is refused and left untouched, and a URI that is only a target is replaced
  // whole.
  WideString u(L"no-slashes");
  EXPECT_EQ(CztUriManager::ChangeTargetInURI(WideString(L"//h.invalid"), u), ZT_E_BAD_URI);
  EXPECT_EQ(W(u), L"no-slashes");
  u = L"//old-host.invalid";
  ASSERT_EQ(CztUriManager::ChangeTargetInURI(WideString(L"http://h.invalid:1"), u), S_OK);
  EXPECT_EQ(W(u), L"http://h.invalid:1");
}

// Random and hostile texts: a status, never a crash, an overrun or a hang.
TEST(ItemUri, HostileTexts) {
  // Hand-picked texts cover lone and cut-off escapes, empty segments, empty hosts, long runs of
  // one character, and an embedded NUL whose length 9 is given explicitly so the text is not cut
  // there.
  std::vector<std::wstring> texts = {
      L"%",          L"%%",          L"//h/%",         L"//h/e/%",        L"//h/e/%2",        L"///",
      L"////",       L"//h/,/,",     L"//h/e,/x,",     L"qvsysfile:////", L"qvsysfile:a////", L"http://:",
      L"https://:0", L"system://:1", L"//h:65535/e/x", std::wstring(100000, L'/'),
      L"//h/" + std::wstring(100000, L','), L"//h/e/" + std::wstring(30000, L'%'),
      std::wstring(L"//h/e/x\0y", 9),
  };
  texts.insert(texts.end(), {L"//h/%41,%4/x", L"//h/a,%2C%/x", L"//h/a%,b", L"//h/,%2c,/x"});
  // The fixed seed makes the random texts, and so any failure, repeat from run to run.
  std::mt19937 rng(25);
  // Mixes URI punctuation with the highest code point and a lone surrogate; the index range leaves
  // out the terminating null that sizeof counts.
  const wchar_t alphabet[] = L"/%,:.abc019AF\x10FFFF\xD800";
  for (int n = 0; n < 300; ++n) {
    std::wstring s;
    // Lengths run from 0 to 23 characters.
    for (int k = rng() % 24; k > 0; --k) s += alphabet[rng() % (sizeof alphabet / sizeof *alphabet - 1)];
    texts.push_back(s);
  }
  for (const std::wstring& s : texts) {
    WideString text(s.data(), static_cast<std::uint32_t>(s.size()));
    CqvSystemUrl t;
    CztUriManager::Names e, i;
    HRESULT hr = CztUriManager::ParseURI(text, t, e, &i, false);
    EXPECT_TRUE(hr == S_OK || hr == ZT_E_BAD_URI);
    // Reading the target alone fails exactly as a parse that keeps the names.
    const HRESULT full = CztUriManager::ParseURI(text, t, e, nullptr, true);
    CqvSystemUrl target;
    EXPECT_EQ(CztUriManager::ParseTarget(text, target), full) << testing_syscfg::Narrow(s);
    EXPECT_TRUE(target == t) << testing_syscfg::Narrow(s);
    // The remaining calls only have to return; apart from the system code's range, their results
    // are not checked.
    WideString u = text;
    CztUriManager::ChangeTargetInURI(text, u);
    CqvSystemUrl direct(text);
    EXPECT_LE(direct.GetSystemType(), 3);
    direct.GetNormalized();
    CqvSystemUrl::IsValidHostnameOrIP(text);
    CqvSystemUrl::IsValidMacAddress(text);
  }
}
