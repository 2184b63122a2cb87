#include "qv/tls/StatusChain.h"

#include <new>

#include "qv/foundation/Allocator.h"
#include "qv/foundation/Serialize.h"
#include "qv/foundation/Throw.h"

namespace qv::dsc {

namespace {

constexpr std::uint32_t kMaxHistory = 0x0FFFFFFF;

WideString* newMessage(const WideString& text)
{
    void* p = DLLMalloc(sizeof(WideString));
    try {
        return ::new (p) WideString(text);
    } catch (...) {
        DLLFree(p);
        throw;
    }
}

void writeU32(std::uint32_t v, unsigned char*& cursor, const unsigned char* end)
{
    detail::serialWrite(v, cursor, end);
}

std::uint32_t readU32(const unsigned char*& cursor, const unsigned char* end)
{
    std::uint32_t v = 0;
    detail::serialRead(v, cursor, end);
    return v;
}

} // namespace

void StatusChain::Element::clearMessage()
{
    if (message != nullptr) {
        message->~WideString();
        DLLFree(message);
        message = nullptr;
    }
}

void StatusChain::Element::createMessage(const wchar_t* text)
{
    WideString* m = newMessage(text != nullptr ? WideString(text) : WideString());
    clearMessage();
    message = m;
}

void StatusChain::Element::copy(const Element& other)
{
    WideString* m = other.message != nullptr ? newMessage(*other.message) : nullptr;
    clearMessage();
    message = m;
    code = other.code;
}

std::uint32_t StatusChain::Element::serializationSize() const
{
    return 4 + (message != nullptr ? std::max<std::uint32_t>(message->serializationSize(), 4) : 4);
}

void StatusChain::Element::serialize(unsigned char*& cursor, const unsigned char* end) const
{
    detail::serialWrite(code, cursor, end);
    if (message != nullptr)
        message->serialize(cursor, end);
    else
        writeU32(0, cursor, end);
}

void StatusChain::Element::deserialize(const unsigned char*& cursor, const unsigned char* end)
{
    detail::serialRead(code, cursor, end);
    const unsigned char* countAt = cursor;
    if (readU32(cursor, end) == 0) {
        clearMessage();
        return;
    }
    cursor = countAt;
    if (message == nullptr)
        createMessage(nullptr);
    message->deserialize(cursor, end);
}

StatusChain::StatusChain() { current_.code = kUnset; }

StatusChain::~StatusChain() { cleanupHistory(); }

StatusChain::StatusChain(const StatusChain& other) { copy(other); }

StatusChain& StatusChain::operator=(const StatusChain& other)
{
    if (this != &other)
        copy(other);
    return *this;
}

void StatusChain::clear()
{
    cleanupHistory();
    current_.clearMessage();
    current_.code = 0;
}

void StatusChain::reset()
{
    clear();
    current_.code = kUnset;
}

void StatusChain::set(std::int32_t code)
{
    current_.code = code;
    current_.clearMessage();
}

void StatusChain::copy(const StatusChain& other)
{
    if (this == &other)
        return;
    Vector<Element>* h = nullptr;
    if (other.history_ != nullptr) {
        void* p = DLLMalloc(sizeof(Vector<Element>));
        try {
            h = ::new (p) Vector<Element>(*other.history_);
        } catch (...) {
            DLLFree(p);
            throw;
        }
    }
    try {
        current_.copy(other.current_);
    } catch (...) {
        if (h != nullptr) {
            h->~Vector<Element>();
            DLLFree(h);
        }
        throw;
    }
    cleanupHistory();
    history_ = h;
}

void StatusChain::merge(const StatusChain& other)
{
    const std::int32_t mine = current_.code, theirs = other.current_.code;
    if (mine == theirs)
        return;
    if (mine == kUnset || theirs < 0 || (mine >= 0 && theirs != 0))
        copy(other);
}

void StatusChain::pushCurrent()
{
    createHistoryIfNeeded();
    history_->push_back(current_);
}

void StatusChain::createHistoryIfNeeded()
{
    if (history_ == nullptr)
        history_ = ::new (DLLMalloc(sizeof(Vector<Element>))) Vector<Element>();
}

void StatusChain::cleanupHistory()
{
    if (history_ != nullptr) {
        history_->~Vector<Element>();
        DLLFree(history_);
        history_ = nullptr;
    }
}

std::uint32_t StatusChain::serializationSize() const
{
    std::uint32_t size = current_.serializationSize() + 4;
    if (history_ != nullptr) {
        // The sum stops growing at the element that would overflow it.
        for (const Element& e : *history_) {
            const std::uint32_t s = e.serializationSize();
            if (size > UINT32_MAX - s)
                break;
            size += s;
        }
    }
    return size;
}

void StatusChain::serialize(unsigned char*& cursor, const unsigned char* end) const
{
    current_.serialize(cursor, end);
    if (history_ == nullptr || history_->empty()) {
        writeU32(0, cursor, end);
        return;
    }
    std::uint64_t need = 4;
    for (const Element& e : *history_)
        need += e.serializationSize();
    if (cursor > end || static_cast<std::uint64_t>(end - cursor) < need)
        detail::throwBufferOverflow(__FILE__, __LINE__);
    writeU32(history_->size(), cursor, end);
    for (const Element& e : *history_)
        e.serialize(cursor, end);
}

void StatusChain::deserialize(const unsigned char*& cursor, const unsigned char* end)
{
    current_.deserialize(cursor, end);
    const std::uint32_t count = readU32(cursor, end);
    if (count == 0) {
        cleanupHistory();
        return;
    }
    if (count > static_cast<std::uint64_t>(end - cursor))
        detail::throwDeserializationError(__FILE__, __LINE__);
    if (count > kMaxHistory)
        detail::throwOutOfRange(__FILE__, __LINE__);
    Vector<Element> read;
    for (std::uint32_t i = 0; i < count; ++i) {
        Element e;
        e.deserialize(cursor, end);
        read.push_back(e);
    }
    createHistoryIfNeeded();
    history_->swap(read);
}

} // namespace qv::dsc
