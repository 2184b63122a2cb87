// visapci_e2e_client: a command client of VisaPciKern as the PXI plug-in
// uses it, with a message queue of its own for interrupt notices. One
// command a line on its standard input, one answer line each:
//
//   lib                                  -> "lib <status>" (library and socket)
//   find                                 -> "find <status> <location codes...>"
//   open BUS DEVICE FUNCTION             -> "open <status> <handle> <vendor> <device id>"
//   read HANDLE SPACE OFFSET WIDTH       -> "read <status> <hex value>" (command 56)
//   write HANDLE SPACE OFFSET WIDTH HEX  -> "write <status>" (command 57)
//   install HANDLE COOKIE PAIRS          -> "install <status> <existed>" (command 50, this
//                                           process's queue)
//   add HANDLE INDEX MINE ; SQUELCH      -> "add <status>" (command 24; the texts
//                                           separated by " ; ")
//   notice                               -> "notice <value> <pair index>" (the queue's
//                                           next notice, waited for at most 10 s) or
//                                           "notice none <status>"
//   close HANDLE                         -> "close <status>"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "qv/kernel/visapci/pciKernCommands.h"
#include "qv/pal/user/palLib.h"
#include "qv/pal/user/palMsgQ.h"

namespace {

iLib* gLib = nullptr;
iLibSocket* gSocket = nullptr;
iMsgQRead* gQueue = nullptr;

// One command: the socket-level status, or -1 without a socket.
int32_t send(uint32_t command, const void* request, uint32_t size, void* reply, uint32_t replySize) {
    if (!gSocket) return -1;
    uint32_t used = 0;
    int32_t st = 0;
    (*gSocket)(const_cast<void*>(request), size, reply, replySize, &used, command, 0, &st);
    return st;
}

// The command's own status after a refused socket call is the socket's.
int32_t either(int32_t socketStatus, int32_t replyStatus) { return socketStatus ? socketStatus : replyStatus; }

void find() {
    tPciFindResourcesRequest r = {0, 16, 0};
    uint8_t reply[8 + 16 * 4] = {};
    int32_t st = send(kPciCmdInstrFindResources, &r, sizeof r, reply, sizeof reply);
    tPciFindResourceData head;
    memcpy(&head, reply, sizeof head);
    printf("find %d", either(st, head.status));
    for (uint32_t i = 0; !st && i < head.count && i < 16; ++i) {
        uint32_t code;
        memcpy(&code, reply + 8 + 4 * i, 4);
        printf(" %u", code);
    }
    printf("\n");
}

void open(std::istringstream& in) {
    unsigned bus = 0, device = 0, function = 0;
    in >> bus >> device >> function;
    tPciOpenDeviceRequest r = {uint16_t(bus), uint16_t(device), uint16_t(function)};
    tPciOpenDeviceReply reply = {};
    int32_t st = send(kPciCmdInstrOpenDevice, &r, sizeof r, &reply, sizeof reply);
    printf("open %d %u %x %x\n", either(st, reply.status), reply.handle, reply.info.vendorId, reply.info.deviceId);
}

tPciInstrReadRequest access(std::istringstream& in) {
    tPciInstrReadRequest r = {};
    unsigned long long offset = 0;
    in >> r.handle >> r.space >> offset >> r.width;
    r.offset = offset;
    r.count = 1;
    r.increment = 1;
    return r;
}

void read(std::istringstream& in) {
    tPciInstrReadRequest r = access(in);
    tPciDataReply reply = {};
    int32_t st = send(kPciCmdInstrRead, &r, sizeof r, &reply, sizeof reply);
    uint64_t v = 0;
    memcpy(&v, reply.data, 8);
    printf("read %d %llx\n", either(st, reply.status), static_cast<unsigned long long>(v));
}

void write(std::istringstream& in) {
    tPciInstrWriteRequest r = {};
    r.access = access(in);
    std::string hex;
    in >> hex;
    uint64_t v = strtoull(hex.c_str(), nullptr, 16);
    memcpy(r.data, &v, 8);
    tPciStatusReply reply = {};
    int32_t st = send(kPciCmdInstrWrite, &r, sizeof r, &reply, sizeof reply);
    printf("write %d\n", either(st, reply.status));
}

void install(std::istringstream& in) {
    tPciInstallInterruptRequest r = {};
    unsigned long long cookie = 0;
    in >> r.handle >> cookie >> r.pairCount;
    r.cookie = cookie;
    int32_t st = 0;
    if (!gQueue) {
        tMsgQReadFactory::tParam p;
        p.capacity = 4096;
        gQueue = tMsgQReadFactory::create(p, &st);
    }
    if (gQueue) r.queue = gQueue->getBoundaryHandle(&st);
    tPciInstallInterruptReply reply = {};
    if (!st) st = send(kPciCmdInstallInterruptHandler, &r, sizeof r, &reply, sizeof reply);
    printf("install %d %u\n", either(st, reply.status), reply.existed);
}

void add(std::istringstream& in) {
    tPciAddSequencesRequest r = {};
    in >> r.handle >> r.pairIndex;
    std::string rest;
    std::getline(in, rest);
    size_t split = rest.find(" ; ");
    std::string mine = split == std::string::npos ? rest : rest.substr(0, split);
    std::string squelch = split == std::string::npos ? "" : rest.substr(split + 3);
    mine.erase(0, mine.find_first_not_of(' '));
    r.isThisMine = uint64_t(uintptr_t(mine.c_str()));
    r.isThisMineLength = uint32_t(mine.size());
    r.howToSquelch = uint64_t(uintptr_t(squelch.c_str()));
    r.howToSquelchLength = uint32_t(squelch.size());
    tPciStatusReply reply = {};
    int32_t st = send(kPciCmdAddSequencesToInterruptHandler, &r, sizeof r, &reply, sizeof reply);
    printf("add %d\n", either(st, reply.status));
}

void notice() {
    struct {
        uint64_t value;
        uint64_t index;
    } n = {};
    uint32_t got = 0;
    int32_t st = 0;
    if (gQueue) gQueue->read(&n, sizeof n, 10000, tMsgQStatusSetting(0), &got, &st);
    if (got == sizeof n)
        printf("notice %llx %llu\n", static_cast<unsigned long long>(n.value),
               static_cast<unsigned long long>(n.index));
    else
        printf("notice none %d\n", st);
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op;
        in >> op;
        int32_t st = 0;
        if (op == "lib") {
            iLib::tParamLoad p;
            p.url = PCI_KERN_URL;
            gLib = libLoad(p, &st);
            gSocket = gLib ? gLib->createSocketByName(PCI_KERN_NAME, nullptr, 0, &st) : nullptr;
            printf("lib %d\n", gSocket ? st : -1);
        } else if (op == "find") {
            find();
        } else if (op == "open") {
            open(in);
        } else if (op == "read") {
            read(in);
        } else if (op == "write") {
            write(in);
        } else if (op == "install") {
            install(in);
        } else if (op == "add") {
            add(in);
        } else if (op == "notice") {
            notice();
        } else if (op == "close") {
            tPciHandleRequest r = {0};
            in >> r.handle;
            tPciStatusReply reply = {};
            int32_t s = send(kPciCmdInstrCloseDevice, &r, sizeof r, &reply, sizeof reply);
            printf("close %d\n", either(s, reply.status));
        } else {
            printf("unknown %s\n", op.c_str());
        }
    }
    return 0;
}
