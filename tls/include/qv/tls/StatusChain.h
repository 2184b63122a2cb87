// qv::dsc::StatusChain: the TLS bootstrap's outcome carrier. A signed 32-bit
// code (negative error, 0 success, positive warning; 0x80004005 means "no
// outcome yet"), an optional message and an optional history of earlier
// codes. Operations handed a chain that already holds an error do nothing, so
// a sequence of steps stops at its first failure.
#pragma once

#include <cstdint>

#include "qv/foundation/String.h"
#include "qv/foundation/Vector.h"

namespace qv::dsc {

class StatusChain {
public:
    static constexpr std::int32_t kUnset = static_cast<std::int32_t>(0x80004005u);
    // An exported function the library does not have.
    static constexpr std::int32_t kMissingExport = static_cast<std::int32_t>(0x8ABC7021u);

    struct Element {
        std::int32_t code = 0;
        WideString* message = nullptr; // DLLMalloc storage; null: no message

        Element() = default;
        Element(const Element& other) { copy(other); }
        Element& operator=(const Element& other)
        {
            if (this != &other)
                copy(other);
            return *this;
        }
        ~Element() { clearMessage(); }

        void clearMessage();
        // A message holding a copy of text (null: an empty message).
        void createMessage(const wchar_t* text);
        void copy(const Element& other);
        std::uint32_t serializationSize() const;
        void serialize(unsigned char*& cursor, const unsigned char* end) const;
        void deserialize(const unsigned char*& cursor, const unsigned char* end);
    };

    StatusChain();
    ~StatusChain();
    StatusChain(const StatusChain& other);
    StatusChain& operator=(const StatusChain& other);

    std::int32_t code() const { return current_.code; }
    bool isError() const { return current_.code < 0; }
    const WideString* message() const { return current_.message; }
    Element& current() { return current_; }
    const Vector<Element>* history() const { return history_; }

    // Code 0, no message, no history.
    void clear();
    // kUnset, no message, no history.
    void reset();
    // Stores the code and drops the message; the history stays.
    void set(std::int32_t code);
    void copy(const StatusChain& other);
    // An error survives later warnings and successes, a later error replaces
    // an earlier one, a warning replaces a success, anything replaces kUnset.
    void merge(const StatusChain& other);
    void pushCurrent();
    void createHistoryIfNeeded();
    void cleanupHistory();

    std::uint32_t serializationSize() const;
    // Little-endian: code, message (count + UTF-8), history count, elements.
    // BufferOverflow when it does not fit.
    void serialize(unsigned char*& cursor, const unsigned char* end) const;
    // DeserializationError past the end or for a history count beyond the
    // bytes left; OutOfRange above 0x0FFFFFFF elements.
    void deserialize(const unsigned char*& cursor, const unsigned char* end);

private:
    Element current_;
    Vector<Element>* history_ = nullptr;
};

} // namespace qv::dsc
