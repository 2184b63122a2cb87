// The va_list forms of libcurl's variadic functions, under the names the HTTP
// client shim resolves ("qvcurl_" + libcurl's name). The standard functions
// come from libcurl itself, a dependency of this library.
//
// A process that links the shim exports functions named like libcurl's; a
// call from here through the global symbol scope could land in the shim and
// loop back. So libcurl's variadic functions are taken from libcurl's own
// handle, never by plain symbol reference.
#define CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

#include <dlfcn.h>

#include <cstdarg>
#include <cstdint>
#include <new>
#include <vector>

namespace {

using EasySetopt = CURLcode (*)(CURL*, CURLoption, ...);
using EasyGetinfo = CURLcode (*)(CURL*, CURLINFO, ...);
using Formadd = CURLFORMcode (*)(curl_httppost**, curl_httppost**, ...);
using MultiSetopt = CURLMcode (*)(CURLM*, CURLMoption, ...);
using ShareSetopt = CURLSHcode (*)(CURLSH*, CURLSHoption, ...);

struct Libcurl {
  EasySetopt easySetopt = nullptr;
  EasyGetinfo easyGetinfo = nullptr;
  Formadd formadd = nullptr;
  MultiSetopt multiSetopt = nullptr;
  ShareSetopt shareSetopt = nullptr;

  Libcurl() {
    // Already mapped as our dependency: this only takes a reference.
    void* h = ::dlopen(QVCURL_LIBCURL_SONAME, RTLD_NOW | RTLD_NOLOAD);
    if (!h) return;
    easySetopt = reinterpret_cast<EasySetopt>(::dlsym(h, "curl_easy_setopt"));
    easyGetinfo = reinterpret_cast<EasyGetinfo>(::dlsym(h, "curl_easy_getinfo"));
    formadd = reinterpret_cast<Formadd>(::dlsym(h, "curl_formadd"));
    multiSetopt = reinterpret_cast<MultiSetopt>(::dlsym(h, "curl_multi_setopt"));
    shareSetopt = reinterpret_cast<ShareSetopt>(::dlsym(h, "curl_share_setopt"));
  }
};

const Libcurl& libcurl() {
  static const Libcurl lib;
  return lib;
}

// Option numbers carry their argument type in steps of 10000.
enum class ArgKind { Long, Pointer, Function, OffT };

ArgKind kindOf(long option) {
  switch (option / 10000) {
    case 0: return ArgKind::Long;
    case 2: return ArgKind::Function;
    case 3: return ArgKind::OffT;
    default: return ArgKind::Pointer;  // object, string, list, blob
  }
}

template <class Fn, class Handle, class Option>
auto setoptFromList(Fn fn, Handle* handle, Option option, va_list args) {
  switch (kindOf(static_cast<long>(option))) {
    case ArgKind::Long: return fn(handle, option, va_arg(args, long));
    case ArgKind::Function: return fn(handle, option, va_arg(args, void (*)()));
    case ArgKind::OffT: return fn(handle, option, va_arg(args, curl_off_t));
    case ArgKind::Pointer: break;
  }
  return fn(handle, option, va_arg(args, void*));
}

bool formValueIsLength(int option) {
  return option == CURLFORM_NAMELENGTH || option == CURLFORM_CONTENTSLENGTH ||
         option == CURLFORM_BUFFERLENGTH;
}

}  // namespace

extern "C" {

QV_EXPORT CURLcode qvcurl_easy_setopt(CURL* handle, CURLoption option, va_list args) {
  auto fn = libcurl().easySetopt;
  return fn ? setoptFromList(fn, handle, option, args) : CURLE_FAILED_INIT;
}

QV_EXPORT CURLcode qvcurl_easy_getinfo(CURL* handle, CURLINFO info, va_list args) {
  auto fn = libcurl().easyGetinfo;
  // Every info takes one pointer to the result.
  return fn ? fn(handle, info, va_arg(args, void*)) : CURLE_FAILED_INIT;
}

QV_EXPORT CURLMcode qvcurl_multi_setopt(CURLM* multi, CURLMoption option, va_list args) {
  auto fn = libcurl().multiSetopt;
  return fn ? setoptFromList(fn, multi, option, args) : CURLM_INTERNAL_ERROR;
}

QV_EXPORT CURLSHcode qvcurl_share_setopt(CURLSH* share, CURLSHoption option, va_list args) {
  auto fn = libcurl().shareSetopt;
  if (!fn) return CURLSHE_NOT_BUILT_IN;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE: return fn(share, option, va_arg(args, int));
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC: return fn(share, option, va_arg(args, void (*)()));
    default: return fn(share, option, va_arg(args, void*));
  }
}

// libcurl reads every form option the same way from a CURLFORM_ARRAY as
// from its argument list, so the list is rewritten into one array. An array
// inside the list is spliced in, since libcurl refuses nested arrays.
QV_EXPORT CURLFORMcode qvcurl_formadd(curl_httppost** first, curl_httppost** last, va_list args) {
  auto fn = libcurl().formadd;
  if (!fn) return CURL_FORMADD_INCOMPLETE;
  std::vector<curl_forms> forms;
  try {
    for (;;) {
      const int option = va_arg(args, int);
      if (option == CURLFORM_END) break;
      if (option == CURLFORM_ARRAY) {
        const auto* inner = va_arg(args, const curl_forms*);
        if (!inner) return CURL_FORMADD_NULL;
        for (; inner->option != CURLFORM_END; ++inner) forms.push_back(*inner);
        continue;
      }
      curl_forms f{static_cast<CURLformoption>(option), nullptr};
      if (option == CURLFORM_CONTENTLEN) {
        f.value = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(va_arg(args, curl_off_t)));
      } else if (formValueIsLength(option)) {
        f.value = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(va_arg(args, long)));
      } else if (option <= CURLFORM_NOTHING || option >= CURLFORM_LASTENTRY ||
                 option == CURLFORM_OBSOLETE || option == CURLFORM_OBSOLETE2) {
        // Unknown: its argument count is unknown too; libcurl stops here.
        forms.push_back(f);
        break;
      } else {
        f.value = va_arg(args, const char*);
      }
      forms.push_back(f);
    }
    forms.push_back(curl_forms{CURLFORM_END, nullptr});
  } catch (const std::bad_alloc&) {
    return CURL_FORMADD_MEMORY;
  }
  return fn(first, last, CURLFORM_ARRAY, forms.data(), CURLFORM_END);
}

}  // extern "C"
