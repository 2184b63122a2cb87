// A command socket that records what the plug-in sends and answers from a
// script: installed as the plug-in's socket, so the command client runs in
// this process without the kernel extension.
#pragma once

#include <qv/pal/palLib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "PciKern.h"

namespace pxiplugintest {

struct tSentCommand {
    uint32_t command = 0;
    std::vector<uint8_t> request;
    uint32_t replySize = 0;
};

class RecordingSocket : public iLibSocket {
public:
    // Fills the reply of one command; sets the transport status (0 preset).
    // Without an answer the reply is left as the client preset it.
    std::function<void(const tSentCommand&, void* reply, int32_t* status)> answer;
    std::vector<tSentCommand> sent;

    void operator()(void* input, uint32_t inputSize, void* output, uint32_t outputSize, uint32_t* outputUsed,
                    uint32_t command, uint32_t, int32_t* status) override {
        tSentCommand c;
        c.command = command;
        if (input != nullptr) c.request.assign(static_cast<uint8_t*>(input), static_cast<uint8_t*>(input) + inputSize);
        c.replySize = outputSize;
        sent.push_back(c);
        if (outputUsed != nullptr) *outputUsed = outputSize;
        if (answer) answer(sent.back(), output, status);
    }
    std::vector<uint32_t> commands() const {
        std::vector<uint32_t> n;
        for (const auto& c : sent) n.push_back(c.command);
        return n;
    }
    template <class T>
    static T request(const tSentCommand& c) {
        T r{};
        std::memcpy(&r, c.request.data(), c.request.size() < sizeof r ? c.request.size() : sizeof r);
        return r;
    }
};

// Installs a recording socket as the plug-in's command socket for the life
// of the object (no kernel library behind it).
struct ScopedRecordingSocket {
    RecordingSocket socket;
    iLibSocket* saved = g_pPciSocket;
    ScopedRecordingSocket() { g_pPciSocket = &socket; }
    ~ScopedRecordingSocket() { g_pPciSocket = saved; }
};

}  // namespace pxiplugintest
