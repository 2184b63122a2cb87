// Saved result documents: written by the export writer, read back by the
// file provider as a "qvsysfile:" target.
#include "qv/syscfg/providers/file/SysFrameworkFilename.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <qv/testing/fixtures/syscfg/helpers.h>
#include "qv/syscfg/Collection.h"
#include "qv/syscfg/ExpertInfo.h"
#include "qv/syscfg/UriManager.h"
#include "qv/syscfg/providers/file/ResultDocument.h"

namespace fs = std::filesystem;
using namespace testing_syscfg;
using Names = SysFrameworkFilename::Names;
using Lumwick::CqvSystemUrl;

namespace {

// The code every unreadable or refused file is expected to raise.
constexpr HRESULT kUnreachable = static_cast<HRESULT>(0x80040373u);
// Fixed scratch directory; files in it are rewritten on each run.
const fs::path kDir = "/var/tmp/resultfiles";

// Owns one collection reference for the test's scope and converts to the raw pointer the provider
// takes.
struct Collection {
  CQVComObject<PropertyBagCollection>* p = nullptr;
  Collection() { PropertyBagCollection::Create(nullptr, &p); }
  ~Collection() { p->Release(); }
  PropertyBagCollection* operator->() const { return p; }
  operator PropertyBagCollection*() const { return p; }
  // Walks from the start, so i must be below a size already checked.
  IztSysPropertyBag* at(std::size_t i) const { return *std::next(p->begin(), static_cast<long>(i)); }
};

IztSysExpertInfo* expertInfo(const wchar_t* name) {
  CQVComObject<ExpertInfo>* e = nullptr;
  CQVComObject<ExpertInfo>::CreateInstance(&e);
  // The extra reference is the one the test releases after saving.
  e->AddRef();
  e->SetProgramName(qv::dsc::WideString(name));
  // A display name with markup characters checks that the writer escapes them and the reader
  // restores them.
  e->SetProductName(qv::dsc::WideString((std::wstring(L"Expert <") + name + L">").c_str()));
  e->SetProductVersion(qv::dsc::WideString(L"1.0"));
  e->SetProductID(GUID{0x11111111, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}});
  return e;
}

// A bag of one expert's item, its URI on the local system.
void addItem(PropertyBagCollection* c, const wchar_t* expert, const wchar_t* item, const wchar_t* model) {
  Bag b;
  b->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 1);
  b->SetStringProperty(ztSysAttrTag_DriverExpertName0, expert);
  b->SetStringProperty(ztSysAttrTag_DriverItemName0, item);
  b->SetIntegerProperty(ztSysAttrTag_DriverWeight0, 0);
  b->SetStringProperty(0x1006000, model);
  b->SetDoubleProperty(0xd150000, 1.5);
  // A fraction with only its top bit set checks that the fraction survives the round trip as an
  // unsigned value.
  ztSysAttrTimestampUTC t = TimestampFromParts(3600, 1ull << 63);
  b->SetTimestampPropertyUTC(0x1051000, &t);
  // The URI names the local system, so a re-targeted URI in the results differs from it.
  CztUriManager::CreateItemURI(CqvSystemUrl(qv::dsc::WideString(L"localhost")), b.p);
  b->ClearChangedTags();  // as an export leaves it: only the importable tags marked
  b->SetChangedTag(0x1006000);
  c->AddPropertyBag(b);
}

// Builds the target text the provider reads: the scheme, then the path.
std::wstring fileUrl(const fs::path& p) { return L"qvsysfile:" + std::wstring(p.wstring()); }

// Wraps a body in the root element; the default version is one IsKnownVersion accepts.
std::string xmlOf(const std::string& body, const char* version = "00010001") {
  return std::string("<?xml version=\"1.0\"?>\n<SysCfgCore_Results hr=\"0\" version=\"") + version + "\">" + body +
         "</SysCfgCore_Results>";
}
// A hand-written bag in the document's form: a hex tag and a type per property, with the expert
// and item names under the tags the provider groups bags by.
std::string bagXml(const char* expert, const char* item, const char* model) {
  return std::string("<PropertyBag><Property tag=\"101C000\" type=\"2\">1</Property>"
                     "<Property tag=\"101E000\" type=\"6\">") + expert + "</Property>"
         "<Property tag=\"101D000\" type=\"6\">" + item + "</Property>"
         "<Property tag=\"102A000\" type=\"2\">0</Property>"
         "<Property tag=\"1006000\" type=\"6\">" + model + "</Property></PropertyBag>";
}
// One expert info named A, with no bags of its own.
const char kExpertA[] = "<ExpertInfo productID=\"{00000000-0000-0000-0000-000000000001}\" productDisplayName=\"A\" "
                        "productVersion=\"1\" programmaticName=\"A\"/>";

fs::path put(const std::string& name, const std::string& text) {
  fs::create_directories(kDir);
  // The stream is a temporary, so it is flushed and closed before the path is returned and read.
  std::ofstream(kDir / name, std::ios::binary) << text;
  return kDir / name;
}

// Turns a thrown HRESULT into a return value, so one EXPECT_EQ checks thrown and returned codes
// alike; other exceptions still propagate.
HRESULT raised(const std::function<HRESULT()>& f) {
  try {
    return f();
  } catch (HRESULT hr) {
    return hr;
  }
}

}  // namespace

// Export writer and file provider round trip: python's parser reads the
// document, and the provider gives back the experts, items and properties.
TEST(ResultFile, SavedDocumentReadsBackAsTarget) {
  Collection source;
  addItem(source, L"A", L"x", L"Model \"1\" <&>");
  addItem(source, L"B", L"y", L"Model 2");
  std::list<IztSysExpertInfo*> experts{expertInfo(L"A"), expertInfo(L"B")};
  fs::create_directories(kDir);
  const fs::path file = kDir / "system-a.xml";
  // Saves two experts and two bags; the experts' references are released once saving returns.
  ASSERT_EQ(SaveResultDocument(qv::dsc::WideString(file.wstring().c_str()), S_OK, experts, source.p), S_OK);
  for (auto* e : experts) e->Release();

  int status = 0;
  // The script prints one record per element, with fields split by 0x1f and records by 0x1e: the
  // root, each expert, then each bag's properties as tag=text with a star when marked changed.
  const std::string out = RunPython(
      "import sys, xml.etree.ElementTree as ET\n"
      "root = ET.parse(sys.argv[1]).getroot()\n"
      "print(root.tag, root.get('version'), root.get('hr'), end='\\x1e')\n"
      "for e in root.findall('ExpertInfo'): print(e.get('programmaticName'), e.get('productDisplayName'), sep='\\x1f', end='\\x1e')\n"
      "for b in root.find('ItemsByExpert').findall('PropertyBag'):\n"
      "  print(*[p.get('tag') + '=' + (p.text or '') + ('*' if p.get('changed') == '1' else '') for p in b.findall('Property')], sep='\\x1f', end='\\x1e')\n",
      std::string(std::istreambuf_iterator<char>(std::ifstream(file).rdbuf()), {}), status);
  ASSERT_EQ(status, 0) << out;
  const auto records = Records(out);
  // The root, two experts and two bags make five records.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0][0], L"SysCfgCore_Results 00010001 00000000");
  EXPECT_EQ(records[1], (std::vector<std::wstring>{L"A", L"Expert <A>"}));
  // The value with quotes, angle brackets and an ampersand reads back intact and keeps its changed
  // mark.
  EXPECT_NE(std::find(records[3].begin(), records[3].end(), L"1006000=Model \"1\" <&>*"), records[3].end());
  EXPECT_NE(std::find(records[3].begin(), records[3].end(), L"101E000=A"), records[3].end());

  SysFrameworkFilename provider(nullptr);
  // The file just written, addressed as a provider target.
  CqvSystemUrl target(qv::dsc::WideString(fileUrl(file).c_str()));
  std::list<IztSysExpertInfo*> listed;
  EXPECT_EQ(provider.EnumSystemExperts(target, Names(), listed), S_OK);
  ASSERT_EQ(listed.size(), 2u);
  CqvBStr display;
  listed.front()->GetProductDisplayName(&display);
  EXPECT_EQ(W(display.ToDSCString()), L"Expert <A>");
  for (auto* e : listed) e->Release();

  WideStringList uris;
  EXPECT_EQ(provider.SearchForItemNames(target, Names(), uris), S_OK);
  ASSERT_EQ(uris.size(), 2u);
  qv::dsc::WideString expected;
  CztUriManager::CreateItemURI(target, qv::dsc::WideString(L"A"), qv::dsc::WideString(L"x"), expected);
  EXPECT_EQ(W(uris.front()), W(expected));

  Collection found;
  EXPECT_EQ(provider.SearchForItemsAndProperties(target, Names(), ztSysFilterMode_MatchAll, nullptr, found), S_OK);
  ASSERT_EQ(found->size(), 2u);
  IztSysPropertyBag* a = found.at(0);
  EXPECT_EQ(Str(a, ztSysAttrTag_ItemURI), W(expected));  // re-targeted to the file
  EXPECT_EQ(Str(a, 0x1006000), L"Model \"1\" <&>");
  double d = 0;
  a->GetDoubleProperty(0xd150000, &d);
  EXPECT_EQ(d, 1.5);
  ztSysAttrTimestampUTC t{};
  // The timestamp getter is reached through the second interface.
  static_cast<IztSysPropertyBag2*>(static_cast<IztSysPropertyBag4*>(a))->GetTimestampPropertyUTC(0x1051000, &t);
  EXPECT_EQ(TimestampSeconds(t), 3600);
  EXPECT_EQ(TimestampFraction(t), 1ull << 63);
  // Found bags are clones: no changed marks, not even the re-targeted URI's.
  IztSysEnumPropertyTag* changed = nullptr;
  EXPECT_EQ(static_cast<IztSysPropertyBag4*>(a)->EnumChangedTags(&changed), S_FALSE);
  QvSafeRelease(changed);

  // A changed file is not read again by the same provider.
  std::ofstream(file) << "garbage";
  Collection again;
  // The cached map answers, so the garbage written above is never parsed.
  EXPECT_EQ(provider.SearchForItemsAndProperties(target, Names(), ztSysFilterMode_MatchAll, nullptr, again), S_OK);
  EXPECT_EQ(again->size(), 2u);
  // A filter keeps only the matching bags.
  Bag filter;
  filter->SetStringProperty(0x1006000, L"Model 2");
  Collection filtered;
  // Only B's bag carries the filtered value, so one bag is left.
  EXPECT_EQ(provider.SearchForItemsAndProperties(target, Names(), ztSysFilterMode_MatchAll, filter, filtered), S_OK);
  ASSERT_EQ(filtered->size(), 1u);
  EXPECT_EQ(Str(filtered.at(0), ztSysAttrTag_DriverExpertName0), L"B");

  // Changes, diagnostics and firmware are refused; a login does nothing.
  Names n;
  EXPECT_EQ(provider.PersistPropertyChanges(target, n, n, nullptr, 0, 0, nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(provider.CreateNewItem(target, n, nullptr, nullptr, 0, nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(provider.Login(target, nullptr, nullptr), S_OK);
}

TEST(ResultFile, ProviderCases) {
  SysFrameworkFilename provider(nullptr);
  std::list<CqvSystemUrl> urls;  // operations take the target by reference
  // std::list keeps earlier elements in place, so references handed out stay valid as more URLs
  // are added.
  auto url = [&](const fs::path& p) -> CqvSystemUrl& {
    urls.emplace_back(qv::dsc::WideString(fileUrl(p).c_str()));
    return urls.back();
  };
  Names a, b, none;
  a.push_back(qv::dsc::WideString(L"A"));
  b.push_back(qv::dsc::WideString(L"B"));
  // Z names no expert in any file here, so a selection of it selects nothing.
  none.push_back(qv::dsc::WideString(L"Z"));

  // Bags outside "ItemsByExpert" do not count.
  const fs::path outside = put("outside.xml", xmlOf("<Other>" + bagXml("A", "x", "m") + "</Other>"));
  Collection c0;
  // With neither experts nor bags inside ItemsByExpert, the map is empty and the file is refused.
  EXPECT_EQ(raised([&] { return provider.SearchForItemsAndProperties(url(outside), Names(), ztSysFilterMode_MatchAll, nullptr, c0); }),
            kUnreachable);

  // Experts without bags load and list; a search of them finds nothing.
  const fs::path onlyExperts = put("experts.xml", xmlOf(kExpertA + std::string("<ItemsByExpert/>")));
  std::list<IztSysExpertInfo*> listed;
  EXPECT_EQ(provider.EnumSystemExperts(url(onlyExperts), Names(), listed), S_OK);
  EXPECT_EQ(listed.size(), 1u);
  for (auto* e : listed) e->Release();
  Collection c1;
  // A selects an expert with no items and gives S_FALSE; Z selects none and gives E_FAIL.
  EXPECT_EQ(provider.SearchForItemsAndProperties(url(onlyExperts), a, ztSysFilterMode_MatchAll, nullptr, c1), S_FALSE);
  EXPECT_EQ(provider.SearchForItemsAndProperties(url(onlyExperts), none, ztSysFilterMode_MatchAll, nullptr, c1), E_FAIL);
  WideStringList names;
  // No item names at all: S_FALSE, thrown rather than returned.
  EXPECT_EQ(raised([&] { return provider.SearchForItemNames(url(onlyExperts), Names(), names); }), S_FALSE);

  // The later of two bags of one item wins; two pairs merge, the last first.
  const fs::path twice = put("twice.xml", xmlOf("<ItemsByExpert>" + bagXml("A", "x", "first") +
                                                bagXml("A", "x", "second") + bagXml("B", "y", "b") +
                                                "</ItemsByExpert>"));
  IztSysPropertyBag* bag = nullptr;
  Names ab = a, xy;
  ab.push_back(qv::dsc::WideString(L"B"));
  xy.push_back(qv::dsc::WideString(L"x"));
  xy.push_back(qv::dsc::WideString(L"y"));
  // Pairs A/x and B/y; the file's second A/x bag has already replaced its first.
  EXPECT_EQ(provider.GetPropertiesOfItem(url(twice), ab, xy, &bag), S_OK);
  ASSERT_NE(bag, nullptr);
  EXPECT_EQ(Str(bag, 0x1006000), L"second");  // pair 0 merged over pair 1 with its value winning
  int n = 0;
  bag->GetIntegerProperty(ztSysAttrTag_NumberOfDrivers, &n);
  // The merge of the two bags leaves a count of two.
  EXPECT_EQ(n, 2);
  bag->Release();
  bag = nullptr;
  Names x1;
  x1.push_back(qv::dsc::WideString(L"x"));
  // An expert not in the file raises 0x80040374 before any bag is made.
  EXPECT_EQ(raised([&] { return provider.GetPropertiesOfItem(url(twice), none, x1, &bag); }), (HRESULT)0x80040374u);
  Names q1;
  q1.push_back(qv::dsc::WideString(L"q"));
  // A known expert without the item raises ZT_E_NOT_FOUND.
  EXPECT_EQ(raised([&] { return provider.GetPropertiesOfItem(url(twice), a, q1, &bag); }), ZT_E_NOT_FOUND);
  Names lower;
  lower.push_back(qv::dsc::WideString(L"a"));
  EXPECT_EQ(raised([&] { return provider.GetPropertiesOfItem(url(twice), lower, x1, &bag); }), (HRESULT)0x80040374u)
      << "names in a file compare exactly";
  // Every failure above came before a clone was made, so bag is still null.
  EXPECT_EQ(bag, nullptr);
}

// Hostile or broken files: 0x80040373, never a crash.
TEST(ResultFile, BadFilesAreUnreachable) {
  // The same kind of document with every part valid; it closes the test as the case that loads.
  const std::string good = xmlOf(kExpertA + std::string("<ItemsByExpert>") + bagXml("A", "x", "m") + "</ItemsByExpert>");
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() / 2)},
      {"truncated-tail", good.substr(0, good.size() - 5)},
      {"entity", "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"x\">]>" + good.substr(good.find("<SysCfg"))},
      {"bomb", "<!DOCTYPE r [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><SysCfgCore_Results>&b;</SysCfgCore_Results>"},
      {"unknown-version", xmlOf(kExpertA + std::string("<ItemsByExpert>") + bagXml("A", "x", "m") + "</ItemsByExpert>", "00020000")},
      {"bad-version", xmlOf(kExpertA, "zz")},
      {"absurd-tag", xmlOf("<ItemsByExpert><PropertyBag><Property tag=\"FFFFFFFFFFFFFFFF\" type=\"6\">v</Property>"
                           "</PropertyBag></ItemsByExpert>")},
      {"absurd-type", xmlOf("<ItemsByExpert><PropertyBag><Property tag=\"1\" type=\"99\">v</Property></PropertyBag>"
                            "</ItemsByExpert>")},
      {"absurd-number", xmlOf("<ItemsByExpert><PropertyBag><Property tag=\"1\" type=\"2\">99999999999999999999</Property>"
                              "</PropertyBag></ItemsByExpert>")},
      {"bad-timestamp", xmlOf("<ItemsByExpert><PropertyBag><Property tag=\"1051000\" type=\"7\">1 2</Property>"
                              "</PropertyBag></ItemsByExpert>")},
      {"not-xml", std::string("\x00\xff\xfe garbage", 12)},
  };
  // A new provider per case, so no map cached from an earlier case can answer.
  for (const Case& c : cases) {
    SysFrameworkFilename provider(nullptr);
    CqvSystemUrl target(qv::dsc::WideString(fileUrl(put(c.name, c.text)).c_str()));
    Collection found;
    EXPECT_EQ(raised([&] { return provider.SearchForItemsAndProperties(target, Names(), ztSysFilterMode_MatchAll, nullptr, found); }),
              kUnreachable) << c.name;
  }
  SysFrameworkFilename provider(nullptr);
  Collection found;
  // A path that does not exist fails at open.
  CqvSystemUrl missing(qv::dsc::WideString(L"qvsysfile:/no/such.xml"));
  EXPECT_EQ(raised([&] {
              return provider.SearchForItemsAndProperties(missing, Names(), ztSysFilterMode_MatchAll, nullptr, found);
            }),
            kUnreachable);
  CqvSystemUrl ok(qv::dsc::WideString(fileUrl(put("good.xml", good)).c_str()));
  // The same provider then loads a good file, so the earlier failure left nothing cached that
  // blocks it.
  EXPECT_EQ(provider.SearchForItemsAndProperties(ok, Names(), ztSysFilterMode_MatchAll, nullptr, found), S_OK);
}

// Files that are not regular files (a FIFO without a writer, a directory, a
// device) are refused at once, not waited on.
TEST(ResultFile, NonRegularFilesAreUnreachableWithoutBlocking) {
  fs::create_directories(kDir);
  const fs::path fifo = kDir / "fifo.xml";
  // Removes a FIFO left by an earlier run so mkfifo can create it again.
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO without a writer, a directory and a character device; each must be refused by its type,
  // not read.
  for (const fs::path& p : {fifo, kDir, fs::path("/dev/zero")}) {
    // Runs the load on its own thread, so a blocking open or read shows up as a timeout instead of
    // hanging the test.
    auto load = std::async(std::launch::async, [&] {
      SysFrameworkFilename provider(nullptr);
      CqvSystemUrl target(qv::dsc::WideString(fileUrl(p).c_str()));
      Collection found;
      return raised([&] {
        return provider.SearchForItemsAndProperties(target, Names(), ztSysFilterMode_MatchAll, nullptr, found);
      });
    });
    if (load.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << p << ": the load blocks";
      // A writer that comes and goes ends the blocked open and read.
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    // get waits for the thread; if it blocked, the writer opened above lets it finish.
    EXPECT_EQ(load.get(), kUnreachable) << p;
  }
}
