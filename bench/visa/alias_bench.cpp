// Lookups by alias with 10 and with 1,000 aliases in visaconf.ini: viParseRsrc
// and viOpen + viClose of BENCH0::1::INSTR through the last alias of the
// file. What a lookup costs should not grow with the file.
#include "bench_env.h"

#include <fstream>
#include <string>

namespace {

// visaconf.ini with `count` aliases; the last one, "dev<count-1>", names
// the benchmark's resource.
std::string writeAliases(int count) {
  std::string conf = "[ALIASES]\nNumAliases=" + std::to_string(count) + "\n";
  for (int i = 0; i < count; ++i) {
    const std::string rsrc = i == count - 1 ? visabench::kResource : "BENCH0::" + std::to_string(100 + i) + "::INSTR";
    conf += "Alias" + std::to_string(i) + "=\"'dev" + std::to_string(i) + "','" + rsrc + "'\"\n";
  }
  std::ofstream("/Library/Preferences/QVvisa/visaconf.ini", std::ios::trunc) << conf;
  return "dev" + std::to_string(count - 1);
}

void BM_ParseAlias(benchmark::State &state) {
  const std::string alias = writeAliases(static_cast<int>(state.range(0)));
  const ViSession rm = visabench::resourceManager();
  for (auto _ : state) {
    ViUInt16 type = 0, num = 0;
    if (viParseRsrc(rm, alias.c_str(), &type, &num) != VI_SUCCESS) return state.SkipWithError("viParseRsrc failed");
  }
}
BENCHMARK(BM_ParseAlias)->Arg(10)->Arg(1000);

void BM_OpenAlias(benchmark::State &state) {
  const std::string alias = writeAliases(static_cast<int>(state.range(0)));
  const ViSession rm = visabench::resourceManager();
  for (auto _ : state) {
    ViSession vi = VI_NULL;
    if (viOpen(rm, alias.c_str(), VI_NULL, VI_NULL, &vi) != VI_SUCCESS || viClose(vi) != VI_SUCCESS)
      return state.SkipWithError("viOpen/viClose failed");
  }
}
BENCHMARK(BM_OpenAlias)->Arg(10)->Arg(1000);

const visabench::Ratio kParse("viParseRsrc by alias 1000 / 10", "BM_ParseAlias/1000", "BM_ParseAlias/10");
const visabench::Ratio kOpen("viOpen+viClose by alias 1000 / 10", "BM_OpenAlias/1000", "BM_OpenAlias/10");

}  // namespace
