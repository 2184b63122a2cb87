// Runs the shim's loading sequence in a process of its own, so each test
// case starts unloaded with its own library search path; prints one
// "key=value" line per step.
#define CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

#include "qv/shared/http/qvcurl.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

// Reports which of the two libraries appear in this process's memory map, as "ssl,curl" with 1 or
// 0 for each.
std::string mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  bool ssl = false, curl = false;
  while (std::getline(maps, line)) {
    ssl = ssl || line.find("libsslbootstrap.so") != std::string::npos;
    curl = curl || line.find("libqvcurl.so") != std::string::npos;
  }
  return std::to_string(ssl) + "," + std::to_string(curl);
}

// Prints pointers as handle or null, so the output compares as fixed text.
const char* ptr(const void* p) { return p ? "handle" : "null"; }

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "sequence";
  if (scenario == "race") {
    CURL* a = nullptr;
    CURL* b = nullptr;
    // Two threads make the first call at once; both must get a handle from a single load.
    std::thread ta([&] { a = curl_easy_init(); });
    std::thread tb([&] { b = curl_easy_init(); });
    ta.join();
    tb.join();
    std::printf("race=%s,%s\n", ptr(a), ptr(b));
    return 0;
  }
  // Called before anything has loaded: it must answer with its fallback and not load the library,
  // which the maps check two lines on confirms.
  std::printf("setopt_before=%d\n", curl_easy_setopt(nullptr, CURLOPT_VERBOSE, 1L));
  std::printf("table_before=%s\n", ptr(qvcurl::getQVCURLFuncTable()));
  std::printf("mapped_before=%s\n", mapped().c_str());
  std::printf("easy_init=%s\n", ptr(curl_easy_init()));
  std::printf("global_init=%d\n", curl_global_init(CURL_GLOBAL_ALL));
  std::printf("easy_init_again=%s\n", ptr(curl_easy_init()));
  std::printf("global_init_again=%d\n", curl_global_init(CURL_GLOBAL_ALL));
  // Never loads; after a failed load it returns its fallback.
  std::printf("formadd=%d\n", curl_formadd(nullptr, nullptr, CURLFORM_END));
  std::printf("multi_init=%s\n", ptr(curl_multi_init()));
  std::printf("mapped=%s\n", mapped().c_str());
  return 0;
}
