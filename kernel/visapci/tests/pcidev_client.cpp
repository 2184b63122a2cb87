// pcidev_client: a raw command client of VisaPciKern's device commands that
// tests drive line by line on its standard input; each command answers one
// line.
//
//   lib | socket                    open the library and its socket
//   cmd N REQHEX REPLYSIZE          command N; answers "cmd <status> <reply hex>"
//   text STRING                     a NUL-terminated copy of the rest of the
//                                   line: "text <address> <length>"
//   queue CAPACITY                  a notice queue: "queue <boundary hex>"
//   notice TIMEOUT                  its next record: "notice <status> <hex>"
//   peek ADDRESS N                  N bytes of this process: "peek <hex>"
//   exit
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "qv/kernel/visapci/pciKernCommands.h"
#include "qv/pal/user/palLib.h"
#include "qv/pal/user/palMsgQ.h"

namespace {

std::string devHex(const void* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    const auto* p = static_cast<const uint8_t*>(data);
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s.empty() ? "-" : s;
}

std::vector<uint8_t> devBytes(const std::string& s) {
    std::vector<uint8_t> v;
    for (size_t i = 0; s != "-" && i + 1 < s.size(); i += 2)
        v.push_back(uint8_t(strtoul(s.substr(i, 2).c_str(), nullptr, 16)));
    return v;
}

}  // namespace

int main() {
    iLib* lib = nullptr;
    iLibSocket* socket = nullptr;
    iMsgQRead* queue = nullptr;
    std::list<std::string> texts;
    std::string line;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op;
        in >> op;
        int32_t st = 0;
        if (op == "lib") {
            iLib::tParamLoad p;
            p.url = PCI_KERN_URL;
            lib = libLoad(p, &st);
            printf("lib %d\n", st);
        } else if (op == "socket") {
            socket = lib ? lib->createSocketByName(PCI_KERN_NAME, nullptr, 0, &st) : nullptr;
            printf("socket %d\n", socket ? st : -1);
        } else if (op == "cmd") {
            uint32_t command = 0, replySize = 0;
            std::string request;
            in >> command >> request >> replySize;
            std::vector<uint8_t> req = devBytes(request), reply(replySize, 0);
            uint32_t used = 0;
            if (socket)
                (*socket)(req.empty() ? nullptr : req.data(), uint32_t(req.size()), reply.data(), replySize, &used,
                          command, 0, &st);
            printf("cmd %d %s\n", socket ? st : -1, devHex(reply.data(), reply.size()).c_str());
        } else if (op == "text") {
            texts.push_back(line.size() > 5 ? line.substr(5) : "");
            printf("text %llu %zu\n",
                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(texts.back().c_str())),
                   texts.back().size());
        } else if (op == "queue") {
            tMsgQReadFactory::tParam p;
            in >> p.capacity;
            queue = tMsgQReadFactory::create(p, &st);
            tMsgQBoundaryHandle h{};
            if (queue) h = queue->getBoundaryHandle(&st);
            printf("queue %d %s\n", queue ? st : -1, devHex(&h, sizeof h).c_str());
        } else if (op == "notice") {
            uint32_t timeout = 0;
            in >> timeout;
            uint8_t record[64] = {};
            uint32_t got = 0;
            if (queue) queue->read(record, sizeof record, timeout, tMsgQStatusSetting(1), &got, &st);
            printf("notice %d %s\n", queue ? st : -1, devHex(record, got).c_str());
        } else if (op == "peek") {
            unsigned long long address = 0;
            size_t n = 0;
            in >> address >> n;
            printf("peek %s\n", devHex(reinterpret_cast<const void*>(uintptr_t(address)), n).c_str());
        } else if (op == "exit") {
            return 0;
        } else {
            printf("unknown\n");
        }
    }
    return 0;
}
