// Property bags through the XML result format and item URIs through their
// parser: the work behind every remote search and every saved result file.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "qv/syscfg/Collection.h"
#include "qv/syscfg/PropertyBag.h"
#include "qv/syscfg/Serialize.h"
#include "qv/syscfg/UriManager.h"
#include "qv/syscfg/XmlResponse.h"

namespace {

using qv::dsc::WideString;

// A bag like an instrument's: an item URI, two experts' tags and a few
// typed properties.
IztSysPropertyBag4* makeBag(int i) {
  IztSysPropertyBag4* bag = nullptr;
  CztDynamicPropertyBag::Create(&bag);
  // The host cycles every 250 bags, so bags 0 and 250 share an item name; only the timestamp at
  // 410 still tells them apart.
  const std::wstring item = L"TCPIP0::192.168.0." + std::to_wstring(i % 250) + L"::inst0::INSTR";
  bag->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 1);
  bag->SetStringProperty(ztSysAttrTag_DriverExpertName0, L"qv-visa");
  bag->SetStringProperty(ztSysAttrTag_DriverItemName0, item.c_str());
  // The alias holds '&', '<' and '>', so writing must escape XML and parsing must undo it.
  bag->SetStringProperty(ztSysAttrTag_DriverUserAlias0, L"scope & <probe>");
  bag->SetIntegerProperty(ztSysAttrTag_DriverWeight0, 10);
  bag->SetStringProperty(0x1004000, L"Velcor Instruments");
  bag->SetUnsignedIntegerProperty(0x1003000, 0x1234);
  bag->SetStringProperty(0x1006000, L"MSO-5104");
  bag->SetBooleanProperty(0x1001000, 1);
  bag->SetDoubleProperty(0x1002000, 2.5);
  ztSysAttrTimestampUTC t = TimestampFromParts(3786825600LL + i, 0);
  bag->SetTimestampPropertyUTC(0x1051000, &t);
  CztUriManager::CreateItemURI(Lumwick::CqvSystemUrl(), bag);
  return bag;
}

// Builds one full result document: the opening tags, one element per bag appended by the helper,
// then the closing tags. The document is converted to UTF-8 bytes and returned in a std::string.
std::string document(const std::vector<IztSysPropertyBag4*>& bags) {
  WideString doc(L"<SysCfgCore_Results hr='0' version='00010001'><PropertyBags>");
  CztSerializeHelper h(doc);
  for (auto* b : bags) h.AddPropertyBagXML(b, 0, nullptr, false);
  doc += L"</PropertyBags></SysCfgCore_Results>";
  qv::dsc::Utf8String u = CztSerializeHelper::FormBytes(doc);
  // The explicit length copies every byte of the UTF-8 buffer instead of stopping at the first
  // zero byte.
  return std::string(reinterpret_cast<const char*>(u.c_str()), u.length());
}

// Parses doc into a new collection and returns its bag count, or 0 when the parse does not return
// S_OK.
std::size_t parseAll(const std::string& doc) {
  CQVComObject<PropertyBagCollection>* c = nullptr;
  PropertyBagCollection::Create(nullptr, &c);
  std::size_t n = 0;
  {
    // Matches the version attribute written into the document at 417.
    XmlResponseParser p{WideString(L"00010001")};
    p.SetTargetCollection(c);
    p.SetCollectionElementName("PropertyBags");
    if (p.ParseXmlResponse(doc.data(), doc.size()) == S_OK) n = c->size();
  }
  static_cast<IztSysPropertyBagCollection4*>(c)->Release();
  return n;
}

// 1,000 bags written as one result document and read back into a collection.
void BM_BagsToXmlAndBack(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<IztSysPropertyBag4*> bags;
  for (int i = 0; i < count; ++i) bags.push_back(makeBag(i));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Every iteration both writes and parses. doc_bytes keeps the size of the last document, which
    // is the same in every iteration.
    const std::string doc = document(bags);
    bytes = doc.size();
    if (parseAll(doc) != static_cast<std::size_t>(count)) state.SkipWithError("bags lost");
  }
  state.counters["doc_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * count);
  // The bags from makeBag are released only after timing ends.
  for (auto* b : bags) b->Release();
}
BENCHMARK(BM_BagsToXmlAndBack)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_WriteXml(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<IztSysPropertyBag4*> bags;
  for (int i = 0; i < count; ++i) bags.push_back(makeBag(i));
  // Only the writing is timed; DoNotOptimize keeps the result from being discarded.
  for (auto _ : state) benchmark::DoNotOptimize(document(bags));
  state.SetItemsProcessed(state.iterations() * count);
  for (auto* b : bags) b->Release();
}
BENCHMARK(BM_WriteXml)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ParseXml(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<IztSysPropertyBag4*> bags;
  for (int i = 0; i < count; ++i) bags.push_back(makeBag(i));
  // The document is built once, outside the loop, so only parsing is timed; bytes_per_second is
  // based on its size.
  const std::string doc = document(bags);
  for (auto _ : state) benchmark::DoNotOptimize(parseAll(doc));
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
  for (auto* b : bags) b->Release();
}
BENCHMARK(BM_ParseXml)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Each iteration parses the same text into a fresh target and fresh name lists.
void BM_ParseItemUri(benchmark::State& state, const wchar_t* text) {
  const WideString uri(text);
  for (auto _ : state) {
    Lumwick::CqvSystemUrl target;
    CztUriManager::Names experts, items;
    benchmark::DoNotOptimize(CztUriManager::ParseURI(uri, target, experts, &items, false));
  }
  state.SetItemsProcessed(state.iterations());
}
// A local target with two experts and %2C and %2F escapes inside a name, which the parser has to
// decode into a comma and a slash.
BENCHMARK_CAPTURE(BM_ParseItemUri, local_two_experts,
                  L"//localhost/qvsyscfg,qv-visa/a%2Cb%2Fc,TCPIP0::192.168.0.7::inst0::INSTR");
// An http target with an explicit port.
BENCHMARK_CAPTURE(BM_ParseItemUri, http_target, L"http://myhost.invalid:8080/qv-visa/GPIB0::5::INSTR");

}  // namespace

BENCHMARK_MAIN();
