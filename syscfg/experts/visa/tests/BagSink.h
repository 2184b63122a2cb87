// Helpers of the tests and benchmarks that drive the expert without the
// framework: a bag collection that only keeps what the expert adds, the
// names of an enumerator, and a loopback port that refuses connections.
#pragma once

#include <qv/syscfg/ComTypes.h>
#include <qv/syscfg/SysString.h>

#include "../../../tests/drain_strings.h"

#include <arpa/inet.h>
#include <cwchar>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace visaexpert {

// Keeps every bag that AddPropertyBag receives, taking a reference that the destructor gives back.
// AddRef and Release of the collection itself only return 1, so it lives on the stack. Copying is
// deleted so no bag is released twice, and every other method returns E_NOTIMPL.
struct Collection : IztSysPropertyBagCollection {
    Collection() = default;
    Collection(const Collection&) = delete;
    Collection& operator=(const Collection&) = delete;
    std::vector<IztSysPropertyBag*> bags;
    ~Collection() {
        for (auto* b : bags) b->Release();
    }
    HRESULT QueryInterface(const IID&, void**) override { return E_NOTIMPL; }
    std::uint32_t AddRef() override { return 1; }
    std::uint32_t Release() override { return 1; }
    HRESULT FindPropertyBag(IztSysPropertyBag*, int*, IztSysPropertyBag**) override { return E_NOTIMPL; }
    HRESULT FindPropertyBagForURI(const wchar_t*, int*, IztSysPropertyBag**) override { return E_NOTIMPL; }
    HRESULT AddPropertyBag(IztSysPropertyBag* bag) override {
        bag->AddRef();
        bags.push_back(bag);
        return S_OK;
    }
    HRESULT MergePropertyBags(IztSysPropertyBag*, IztSysPropertyBag*, int) override { return E_NOTIMPL; }
    HRESULT RemovePropertyBag(IztSysPropertyBag*) override { return E_NOTIMPL; }
    HRESULT RemoveExpertsFromPropertyBag(IztSysPropertyBag*, unsigned, const wchar_t* const*, int*) override {
        return E_NOTIMPL;
    }
    HRESULT SetExpertMatchingPolicy(ztSysExpertMatchingPolicy) override { return E_NOTIMPL; }
    HRESULT FilterItemsAndProperties(ztSysFilterMode, IztSysPropertyBag*, IztSysEnumPropertyBag**) override {
        return E_NOTIMPL;
    }
    HRESULT MergePropertyBagsWithMode(IztSysPropertyBag*, IztSysPropertyBag*, ztSysMergeOverwriteMode, int) override {
        return E_NOTIMPL;
    }
    // Returns the first bag whose DriverItemName0 equals name without regard to letter case, or
    // null when none does; a bag without that property is skipped.
    IztSysPropertyBag* find(const std::wstring& name) const {
        for (auto* b : bags) {
            CqvBStr s;
            if (SUCCEEDED(b->GetStringProperty(ztSysAttrTag_DriverItemName0, &s)) && s &&
                wcscasecmp(s, name.c_str()) == 0)
                return b;
        }
        return nullptr;
    }
};

// A loopback port that was free a moment ago: nothing listens there.
inline std::uint16_t refusedPort() {
    // sin_port is zeroed, so the bind lets the kernel pick a free port, which getsockname reads
    // back. Closing without ever listening frees the port, so a connect there is refused until
    // something else takes it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

}  // namespace visaexpert
