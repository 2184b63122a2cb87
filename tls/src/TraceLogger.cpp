#include "TraceLogger.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qv/foundation/osdep/Path.h"
#include "qv/foundation/osdep/Thread.h"

namespace qv::traceengine {

using qv::dsc::LibraryInterface;
using qv::dsc::NarrowString;
using qv::dsc::StatusChain;
using qv::dsc::WideString;

namespace {

const char kEngineName[] = "qv_traceengine";
// Lines of the configuration file are read 1022 characters at a time.
constexpr int kConfigLineMax = 1022;

template <class I>
void LoadSharedLibrary(const WideString& name, const qv::dsc::GetInterfaceFuncNoThrow<I>& getter,
                       LibraryInterface<I>& holder)
{
    qv::dsc::osdep::SharedLibrary library(name, true);
    qv::dsc::SmartPtr<I> iface = getter(library);
    if (iface) {
        // The copy keeps the library loaded while the interface lives.
        LibraryInterface<I> found;
        found.library = std::make_unique<qv::dsc::osdep::SharedLibrary>(library);
        found.iface = iface;
        holder = found;
    }
}

template <class I>
void LoadTraceEngineImpl(const char* name, std::uint32_t version, LibraryInterface<I>& holder, StatusChain& status)
{
    status.reset();
    qv::dsc::GetInterfaceFuncNoThrow<I> getter(version, status, L"GetInterface");
    const WideString wide(name);
    if (!qv::dsc::osdep::path::IsPathAbsolute(wide.c_str()))
        LoadSharedLibrary(qv::dsc::osdep::path::Join(WideString(L"/Library/Frameworks/"), wide), getter, holder);
    if (status.isError()) {
        status.reset();
        LoadSharedLibrary(wide, getter, holder);
    }
}

} // namespace

const char* MyTraceLogger::pUnknownTagString_ = "<unknown tag>";

int TraceTag::Initialize(const char* tagName, std::int32_t tagId, bool tagEnabled)
{
    id = tagId;
    enabled = tagEnabled;
    if (tagName == nullptr)
        return -1;
    std::memset(name, 0, sizeof name);
    const std::size_t n = std::strlen(tagName);
    if (n < sizeof name)
        std::memcpy(name, tagName, n);
    return 0;
}

void LoadTraceEngine(LibraryInterface<ITraceEngine2>& engine, bool loadConfiguration, StatusChain& status)
{
    if (loadConfiguration) {
        StatusChain configStatus;
        configStatus.clear();
        LibraryInterface<ITraceEngineConfiguration> config;
        LoadTraceEngineImpl(kEngineName, kTraceEngineConfigurationVersion, config, configStatus);
        if (!configStatus.isError() && config.iface)
            config.iface->configure();
    }
    LoadTraceEngineImpl(kEngineName, kTraceEngine2Version, engine, status);
}

MyTraceLogger::MyTraceLogger(const char* loggerName, bool loadConfiguration) : name(loggerName)
{
    StatusChain status;
    status.clear();
    LoadTraceEngine(engine, loadConfiguration, status);
    if (!status.isError() && engine.iface)
        Initialize();
}

MyTraceLogger::~MyTraceLogger()
{
    enabled = false;
    if (tags != nullptr) {
        for (int i = 0; i < kTagCount; ++i)
            delete tags[i];
        delete[] tags;
    }
    engine.iface.release();
    engine.library.reset();
}

void MyTraceLogger::Initialize()
{
    const NarrowString fileName = name + ".cfg";
    showTagNames = engine.iface->showTagNames();
    tags = new TraceTag*[kTagCount]();
    WideString directory;
    engine.iface->getConfigurationDirectory(directory);
    const NarrowString path = qv::dsc::osdep::path::Join(NarrowString(directory), fileName);
    if (std::FILE* f = std::fopen(path.c_str(), "re")) {
        char line[1024];
        for (;;) {
            std::memset(line, 0, sizeof line);
            if (std::fgets(line, kConfigLineMax + 1, f) == nullptr)
                break;
            applyConfigurationLine(line);
        }
        std::fclose(f);
    }
    enabled = true;
}

// "name : number : value". Each word is scanned into a buffer as long as the
// line itself, so no word can overrun it; names over 127 characters then
// reach the tag, which stores them empty.
void MyTraceLogger::applyConfigurationLine(const char* line)
{
    char word[1024], value[1024];
    int number = 0;
    const int fields = std::sscanf(line, "%1023s : %d : %1023s", word, &number, value);
    if (fields < 2 || number < 0 || number >= kTagCount)
        return;
    if (fields == 3 && std::strcmp(word, "Output_File") == 0)
        return;
    auto* tag = new TraceTag;
    tag->Initialize(word, number, fields == 3 && std::strcmp(value, "yes") == 0);
    delete tags[number];
    tags[number] = tag;
}

TraceTag* MyTraceLogger::findTraceTag(int tag) const
{
    if (tags == nullptr || tag < 0 || tag >= kTagCount)
        return nullptr;
    return tags[tag];
}

bool MyTraceLogger::XTraceTagIsEnabled(int tag) const
{
    if (!enabled)
        return false;
    const TraceTag* t = findTraceTag(tag);
    return t != nullptr && t->enabled;
}

const char* MyTraceLogger::XGetTraceTagName(int tag) const
{
    const TraceTag* t = enabled ? findTraceTag(tag) : nullptr;
    return t != nullptr ? t->name : pUnknownTagString_;
}

void MyTraceLogger::DumpTraceTagTable() const
{
    if (!enabled)
        return;
    for (int i = 0; i < kTagCount; ++i)
        if (const TraceTag* t = tags[i])
            std::printf("%4d) %s : %s\n", i, t->enabled ? "yes" : "no ", t->name);
}

void MyTraceLogger::CloseTraceLogFileAfterEachWrite(bool close)
{
    if (enabled)
        engine.iface->CloseTraceLogFileAfterEachWrite(close);
}

// "t=<thread> | [ERROR | ]<logger> | [<tag name> | ]<function> | <message>",
// at most 511 characters.
void MyTraceLogger::formatAndSend(const char* before, const char* after, const char* function, const char* format,
                                  va_list args)
{
    char message[kLineSize];
    std::vsnprintf(message, sizeof message, format, args);
    message[kLineSize - 1] = '\0';
    const NarrowString thread(qv::dsc::osdep::ThreadID::getCallingID().getDisplayStringHex());
    char line[kLineSize];
    // Lines longer than a block are cut on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
    std::snprintf(line, sizeof line, "t=%s | %s%s%s | %s%s%s | %s", thread.c_str(), before != nullptr ? before : "",
                  before != nullptr ? " | " : "", name.c_str(), after != nullptr ? after : "",
                  after != nullptr ? " | " : "", function != nullptr ? function : "", message);
#pragma GCC diagnostic pop
    line[kLineSize - 1] = '\0';
    sendLine(line);
}

void MyTraceLogger::XTraceLog(int tag, const char* function, const char* format, ...)
{
    if (!XTraceTagIsEnabled(tag))
        return;
    va_list args;
    va_start(args, format);
    formatAndSend(nullptr, showTagNames ? XGetTraceTagName(tag) : nullptr, function, format, args);
    va_end(args);
}

void MyTraceLogger::XTraceError(const char* function, const char* format, ...)
{
    if (!enabled)
        return;
    va_list args;
    va_start(args, format);
    formatAndSend("ERROR", nullptr, function, format, args);
    va_end(args);
}

void MyTraceLogger::sendLine(const char* line)
{
    LoggingBlock* block = engine.iface->getEmptyBlock();
    if (block == nullptr) {
        engine.iface->noBlockAvailable();
        return;
    }
    // The line and its NUL, cut (never split) to the space left in the block.
    std::size_t length = std::strlen(line) + 1;
    const std::size_t space = static_cast<std::size_t>(LoggingBlock::kDataSize - block->writeOffset());
    char cut[LoggingBlock::kDataSize];
    if (length > space) {
        length = space;
        if (length > 0) {
            std::memcpy(cut, line, length - 1);
            cut[length - 1] = '\0';
            line = cut;
        }
    }
    block->stampCurrentTime();
    StatusChain status;
    status.clear();
    block->write(line, static_cast<std::int32_t>(length), status);
    engine.iface->submitBlock(block);
}

TraceTagEE::TraceTagEE(int tag, const char* function) : function_(function), tag_(tag)
{
    if (function_ != nullptr && sslbootstrap::g_pGLogger != nullptr &&
        sslbootstrap::g_pGLogger->XTraceTagIsEnabled(tag_))
        sslbootstrap::g_pGLogger->XTraceLog(tag_, function_, "In");
}

TraceTagEE::~TraceTagEE()
{
    if (function_ != nullptr && sslbootstrap::g_pGLogger != nullptr &&
        sslbootstrap::g_pGLogger->XTraceTagIsEnabled(tag_))
        sslbootstrap::g_pGLogger->XTraceLog(tag_, function_, "Out");
}

} // namespace qv::traceengine
