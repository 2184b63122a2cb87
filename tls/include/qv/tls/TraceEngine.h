// The interface between the trace client and the trace engine, a library
// outside the system loaded by name ("qv_traceengine"), which exports
//   void* GetInterface(std::uint32_t version, qv::dsc::StatusChain* status);
// returning ITraceEngine2 for version 2000 or ITraceEngineConfiguration for
// 1000 (the caller takes its own reference) and setting a non-negative status
// on success. Blocks are made and owned by the engine and lent to the client
// one line at a time; the engine must serve several threads at once.
#pragma once

#include <cstdint>

#include "qv/foundation/AbsTime.h"
#include "qv/tls/StatusChain.h"
#include "qv/foundation/String.h"

namespace qv::traceengine {

constexpr std::uint32_t kTraceEngineConfigurationVersion = 1000;
constexpr std::uint32_t kTraceEngine2Version = 2000;

class LoggingBlock;

class ILoggingBlockFactory {
public:
    virtual LoggingBlock* makeBlock() = 0;
    // Takes a block back.
    virtual void takeBlockBack(LoggingBlock* block) = 0;

protected:
    ~ILoggingBlockFactory() = default;
};

class LoggingBlock {
public:
    static constexpr std::int32_t kDataSize = 512;

    explicit LoggingBlock(ILoggingBlockFactory& factory) : factory_(factory) {}
    virtual ~LoggingBlock() = default;
    LoggingBlock(const LoggingBlock&) = delete;
    LoggingBlock& operator=(const LoggingBlock&) = delete;

    void reset();
    void returnToFactory() { factory_.takeBlockBack(this); }
    // Accepts 1 or 2 (anything else sets the status to -1); returns the type.
    std::int32_t blockType(std::int32_t type, qv::dsc::StatusChain& status);
    std::int32_t blockType() const { return blockType_; }
    // Copies what is left to read, at most count bytes; returns the count.
    std::int32_t read(void* destination, std::int32_t count);
    // Appends when the bytes fit the rest of the data area, else status -1.
    void write(const void* bytes, std::int32_t count, qv::dsc::StatusChain& status);
    // The text and its NUL.
    void write(const char* text, qv::dsc::StatusChain& status);
    std::int32_t writeOffset(std::int32_t value, qv::dsc::StatusChain& status);
    std::int32_t writeOffset() const { return writeOffset_; }
    std::int32_t readOffset(std::int32_t value, qv::dsc::StatusChain& status);
    std::int32_t readOffset() const { return readOffset_; }
    void stampCurrentTime();
    const qv::dsc::AbsTime& timestamp() const { return timestamp_; }
    const unsigned char* data() const { return data_; }

private:
    std::int32_t writeOffset_ = 0;
    std::int32_t readOffset_ = 0;
    // High word with only its top bit set: not stamped.
    qv::dsc::AbsTime timestamp_ = qv::dsc::AbsTime::FromParts(INT64_MIN, 0);
    std::int32_t blockType_ = 1;
    unsigned char data_[kDataSize] = {};
    ILoggingBlockFactory& factory_;
    bool flag_ = false;
};

class ITraceEngine2 {
public:
    virtual void AddRef() = 0;
    virtual void Release() = 0;
    // Takes the block.
    virtual void submitBlock(LoggingBlock* block) = 0;
    // Null when none is available.
    virtual LoggingBlock* getEmptyBlock() = 0;
    virtual bool showTagNames() = 0;
    virtual void getConfigurationDirectory(qv::dsc::WideString& directory) = 0;
    virtual void noBlockAvailable() = 0;
    virtual void CloseTraceLogFileAfterEachWrite(bool close) = 0;

protected:
    ~ITraceEngine2() = default;
};

class ITraceEngineConfiguration {
public:
    virtual void AddRef() = 0;
    virtual void Release() = 0;
    // Called once after loading.
    virtual void configure() = 0;

protected:
    ~ITraceEngineConfiguration() = default;
};

using GetInterfaceFunction = void* (*)(std::uint32_t version, qv::dsc::StatusChain* status);

} // namespace qv::traceengine
