// Double of the trace engine. Every line a client submits is appended, one
// per row, to the file named by QV_TRACEENGINE_LOG (an O_APPEND write per
// line, so lines of several threads and processes stay whole); so are the
// engine's other calls, as "#noblock", "#configure" and "#close <0|1>".
//
// Behaviour from the environment, read at each call:
//   QV_TRACEENGINE_CFGDIR    the configuration directory it names (default
//                            /Library/Preferences/Corvane/trace);
//   QV_TRACEENGINE_TAGNAMES  "0": lines carry no tag names;
//   QV_TRACEENGINE_NO_BLOCKS no block is ever available;
//   QV_TRACEENGINE_REFUSE    every interface version is refused;
//   QV_TRACEENGINE_UNSET     an interface comes back with the status unset.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qv/tls/TraceEngine.h"

namespace {

using qv::traceengine::LoggingBlock;

bool flag(const char* name)
{
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

void record(const std::string& text)
{
    const char* path = std::getenv("QV_TRACEENGINE_LOG");
    if (path == nullptr || *path == '\0')
        return;
    const std::string row = text + "\n";
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (::write(fd, row.data(), row.size()) < 0) {
    }
    ::close(fd);
}

class Engine final : public qv::traceengine::ITraceEngine2,
                     public qv::traceengine::ITraceEngineConfiguration,
                     public qv::traceengine::ILoggingBlockFactory {
public:
    // One static engine; references need no counting.
    void AddRef() override {}
    void Release() override {}

    void submitBlock(LoggingBlock* block) override
    {
        char text[LoggingBlock::kDataSize + 1] = {};
        block->read(text, block->writeOffset());
        record(text);
        block->returnToFactory();
    }
    LoggingBlock* getEmptyBlock() override { return flag("QV_TRACEENGINE_NO_BLOCKS") ? nullptr : makeBlock(); }
    bool showTagNames() override
    {
        const char* v = std::getenv("QV_TRACEENGINE_TAGNAMES");
        return v == nullptr || std::strcmp(v, "0") != 0;
    }
    void getConfigurationDirectory(qv::dsc::WideString& directory) override
    {
        const char* v = std::getenv("QV_TRACEENGINE_CFGDIR");
        directory = qv::dsc::WideString(qv::dsc::NarrowString(v != nullptr ? v : "/Library/Preferences/Corvane/trace"));
    }
    void noBlockAvailable() override { record("#noblock"); }
    void CloseTraceLogFileAfterEachWrite(bool close) override { record(close ? "#close 1" : "#close 0"); }
    void configure() override { record("#configure"); }

    LoggingBlock* makeBlock() override { return new LoggingBlock(*this); }
    void takeBlockBack(LoggingBlock* block) override { delete block; }
};

// Static storage: a reload of the library makes a fresh one, nothing leaks.
Engine g_engine;
Engine& engine() { return g_engine; }

} // namespace

extern "C" QV_EXPORT void* GetInterface(std::uint32_t version, qv::dsc::StatusChain* status)
{
    if (flag("QV_TRACEENGINE_UNSET"))
        return static_cast<qv::traceengine::ITraceEngine2*>(&engine());
    if (!flag("QV_TRACEENGINE_REFUSE")) {
        if (version == qv::traceengine::kTraceEngine2Version) {
            status->set(0);
            return static_cast<qv::traceengine::ITraceEngine2*>(&engine());
        }
        if (version == qv::traceengine::kTraceEngineConfigurationVersion) {
            status->set(0);
            return static_cast<qv::traceengine::ITraceEngineConfiguration*>(&engine());
        }
    }
    status->set(-1);
    return nullptr;
}
