/*
 * Builds a saved result document in memory as UTF-8, then puts it on disk through a temporary
 * file, fsync and rename. WriteResultDocument nests XML element writers: the root carries hr and
 * the version, then each non-null expert description, then one PropertyBag element per bag from
 * the enumerator inside ItemsByExpert. SaveResultDocument builds the whole text before it creates
 * any file, so a failure while building leaves nothing on disk. It turns thrown HRESULTs,
 * allocation failures and other exceptions into return codes.
 */
#include "qv/syscfg/providers/file/ResultDocument.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "qv/foundation/osdep/Path.h"
#include "qv/syscfg/ComObject.h"
#include "qv/syscfg/Serialize.h"

using qv::dsc::NarrowString;
using qv::dsc::Utf8String;
using qv::dsc::WideString;

Utf8String WriteResultDocument(HRESULT hr, const std::list<IztSysExpertInfo*>& experts, IztSysEnumPropertyBag* bags) {
  Utf8String out(nullptr, WideString(L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));
  {
    CztXmlElementWriter root(&out, L"SysCfgCore_Results");
    char code[16];
    // hr is printed as eight uppercase hexadecimal digits; for example, 0 gives "00000000".
    std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(hr));
    root.AddAttribute("hr", WideString(NarrowString(code)));
    root.AddAttribute("version", WideString(L"00010001"));
    root.AddContent(L"\n");
    for (IztSysExpertInfo* e : experts) {
      if (!e) continue;
      CztSerializeHelper::AddExpertInfoXML(root, e);
      root.AddContent(L"\n");
    }
    CztXmlElementWriter items(root, L"ItemsByExpert");
    items.AddContent(L"\n");
    if (bags) {
      bags->Reset();
      IztSysPropertyBag* bag = nullptr;
      // Next hands over one reference per bag. Rel releases it when the iteration ends, and also
      // when serialization throws.
      while (bags->Next(1, &bag, nullptr) == S_OK) {
        struct Rel {
          IztSysPropertyBag*& b;
          ~Rel() { QvSafeRelease(b); }
        } rel{bag};
        {
          // The element is scoped so that it is finished before the newline that follows it is
          // added.
          CztXmlElementWriter element(items, L"PropertyBag");
          CztSerializeHelper::AddPropertyBagXML(element, bag, 0, nullptr, nullptr, true);
        }
        items.AddContent(L"\n");
      }
    }
  }
  out += Utf8String(nullptr, WideString(L"\n"));
  return out;
}

HRESULT SaveResultDocument(const WideString& path, HRESULT hr, const std::list<IztSysExpertInfo*>& experts,
                           IztSysEnumPropertyBag* bags) {
  try {
    const Utf8String doc = WriteResultDocument(hr, experts, bags);
    const NarrowString target(path);
    const std::string temp = std::string(target.c_str()) + ".XXXXXX";
    std::string name = temp;
    // The temporary file sits beside the target, so the rename stays within one folder and
    // replaces the target in one step.
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return E_FAIL;
    const unsigned char* p = doc.c_str();
    std::size_t left = doc.length();
    bool ok = true;
    while (ok && left) {
      const ssize_t n = ::write(fd, p, left);
      // An interrupted write is retried. A zero or failed write ends the loop with ok false.
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) {
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }
    // mkstemp makes 0600; a saved configuration is as readable as any file
    // its owner writes.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ok = ok && ::fchmod(fd, 0666 & ~mask) == 0 && ::fsync(fd) == 0;
    // The descriptor is closed even when an earlier step failed. A close error also fails the
    // save.
    ok = ::close(fd) == 0 && ok;
    // On any failure the temporary file is removed and the target is left as it was.
    if (!ok || ::rename(name.c_str(), target.c_str()) != 0) {
      ::unlink(name.c_str());
      return E_FAIL;
    }
    return S_OK;
  } catch (HRESULT e) {
    return e;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}
