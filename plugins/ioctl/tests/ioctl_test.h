// The plug-in loaded into this process, which plays the environment.
#pragma once

#include <dlfcn.h>

#include <cstdint>

#include <qv/testing/doubles/questra/questra_host.h>

namespace ioctltest {

// The plug-in's five exported entry points, opened RTLD_LOCAL so its symbols stay out of the
// global namespace.
struct Plugin {
  using Names = int32_t (*)(uint32_t, void *, uint64_t *, UHandle *, void *, int32_t);
  using Menu = int32_t (*)(uint32_t, void *, void *, void *, void *, int32_t, UHandle *);
  using Release = int32_t (*)(uint32_t);
  using Info = int32_t (*)(uint32_t, void *, void *, void *, int32_t);

  // When dlopen fails, handle and every function pointer stay null; the fixture asserts on handle
  // before anything is called.
  Plugin() {
    handle = dlopen(IOCTL_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    // A missing export leaves only that pointer null, which handle alone does not reveal.
    names = reinterpret_cast<Names>(dlsym(handle, "GetIOControlNames"));
    menu = reinterpret_cast<Menu>(dlsym(handle, "GetIOControlRtClickMenuItems"));
    releaseList = reinterpret_cast<Release>(dlsym(handle, "ReleasingIOControlNameList"));
    releaseApp = reinterpret_cast<Release>(dlsym(handle, "ReleasingAppRef"));
    info = reinterpret_cast<Info>(dlsym(handle, "GetInfo"));
  }
  void *handle = nullptr;
  Names names = nullptr;
  Menu menu = nullptr;
  Release releaseList = nullptr;
  Release releaseApp = nullptr;
  Info info = nullptr;
};

}  // namespace ioctltest
